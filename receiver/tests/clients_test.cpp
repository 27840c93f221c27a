#include "receiver/service/clients.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "receiver/base/text.h"
#include "receiver/conversation/name_map.h"
#include "relayed_header.h"
#include "stored_files.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/receiver_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"

namespace fs = std::filesystem;

namespace {

// A gtest ASSERT cannot be used in a function that returns a value, so a failed parse is recorded
// with its message and the caller still gets whatever rules were filled in. Callers that index the
// rules therefore assert their number first.
client_rules parsed(const std::string& text) {
  client_rules rules;
  std::string error;
  EXPECT_TRUE(parse_client_rules(text, "clients", rules, error)) << error;
  return rules;
}

// The bar shows where one name ends, which a slash would hide: "admin//./tools" must come out as
// admin|tools, while a kept empty name in the middle would give admin||tools. An empty name at the
// very front would not show, because the bar is added once there is text.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : "|") + name;
  return text;
}

TEST(ClientRules, ReadsRulesByAddressAndByCertificateWithCommentsAndBlankLines) {
  client_rules rules = parsed(
      "\xEF\xBB\xBF# who may write where, saved by a Windows editor\n"
      "\n"
      "10.1.0.0/16   branches/north   # the northern shops\n"
      "  192.168.7.9 admin//./tools/\r\n"
      "cert shop-*\tshops/{cert}\n"
      "cert ?x  by-addr/{addr}-{cert}\n");
  EXPECT_EQ(rules.file, "clients");
  ASSERT_EQ(rules.rules.size(), 4u);
  const client_rule& north = rules.rules[0];
  EXPECT_FALSE(north.by_certificate);
  EXPECT_EQ(address_block_text(north.block), "10.1.0.0/16");
  EXPECT_EQ(joined(north.folder), "branches|north");
  EXPECT_EQ(north.line, 3);
  EXPECT_EQ(joined(rules.rules[1].folder), "admin|tools");  // empty and . names dropped
  EXPECT_EQ(address_block_text(rules.rules[1].block), "192.168.7.9/32");
  EXPECT_TRUE(rules.rules[2].by_certificate);
  EXPECT_EQ(rules.rules[2].pattern, "shop-*");
  EXPECT_EQ(joined(rules.rules[2].folder), "shops|{cert}");
  EXPECT_EQ(rules.rules[3].line, 6);
  EXPECT_EQ(joined(rules.rules[3].folder), "by-addr|{addr}-{cert}");
}

TEST(ClientRules, ABadRuleIsNamedByItsFileAndLineAndWhy) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "clients: no rules: every client would be refused"},
      {"# only a comment\n\n", "clients: no rules: every client would be refused"},
      {"10.0.0.0/8 a\n10.0.0.300 b\n",
       "clients:2: '10.0.0.300' is not an IPv4 address or ADDR/BITS, nor cert"},
      {"10.0.0.0/33 a\n", "clients:1: '10.0.0.0/33' is not an IPv4 address or ADDR/BITS, nor cert"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "10.0.0.1 a\n",  // one byte order mark is passed over
       "clients:1: '\\uFEFF10.0.0.1' is not an IPv4 address or ADDR/BITS, nor cert"},
      {"10.0.0.1\n", "clients:1: a rule by address is: ADDR[/BITS] FOLDER"},
      {"10.0.0.1 a b\n", "clients:1: a rule by address is: ADDR[/BITS] FOLDER"},
      {"cert shop-1\n", "clients:1: a rule by certificate is: cert NAME FOLDER"},
      {"cert a b c\n", "clients:1: a rule by certificate is: cert NAME FOLDER"},
      {"10.0.0.1 /srv/kelt\n", "clients:1: an absolute folder; a folder lies below the root"},
      {"10.0.0.1 a/../b\n", "clients:1: '..' in the folder"},
      {"10.0.0.1 ..\n", "clients:1: '..' in the folder"},
      {"10.0.0.1 a\\b\n", "clients:1: a backslash in the folder; folders are separated by /"},
      {"10.0.0.1 a\x01z\n", "clients:1: a control character in the folder"},
      {"10.0.0.1 ./\n", "clients:1: the folder is the root itself; name a folder below it"},
      {"10.0.0.1 .kelt-recv\n",
       "clients:1: a folder name beginning with .kelt-recv, the receiver's own"},
      {"10.0.0.1 .KeLT-Recv/x\n",
       "clients:1: a folder name beginning with .kelt-recv, the receiver's own"},
      {"10.0.0.1 a/.kelt-recv-1.tmp\n",
       "clients:1: a folder name beginning with .kelt-recv, the receiver's own"},
      {"10.0.0.1 " + std::string(256, 'n') + "\n", "clients:1: a folder name over 255 bytes"},
      {"10.0.0.1 by/{cert}\n",
       "clients:1: {cert} in a rule by address, whose clients may have none"},
      {"cert x by/{name}\n", "clients:1: a brace that is not part of {addr} or {cert}"},
      {"cert x by/{addr\n", "clients:1: a brace that is not part of {addr} or {cert}"},
      {"cert x by/addr}\n", "clients:1: a brace that is not part of {addr} or {cert}"},
      {"cert a\x7f b\n", "clients:1: a control character in the certificate name"},
      {"certs x y\n", "clients:1: a rule by address is: ADDR[/BITS] FOLDER"},
      {"certs x\n", "clients:1: 'certs' is not an IPv4 address or ADDR/BITS, nor cert"},
  };
  for (const auto& c : cases) {
    client_rules rules;
    std::string error;
    EXPECT_FALSE(parse_client_rules(c.text, "clients", rules, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(ClientRules, LoadsAFileOrSaysWhyItCannot) {
  temp_dir scratch;
  const std::string path = (scratch.path() / "clients").string();
  std::ofstream(path) << "127.0.0.0/8 local\n";
  client_rules rules;
  std::string error;
  ASSERT_TRUE(load_client_rules(path, rules, error)) << error;
  EXPECT_EQ(rules.file, path);
  ASSERT_EQ(rules.rules.size(), 1u);

  EXPECT_FALSE(load_client_rules(path + ".missing", rules, error));
  EXPECT_EQ(error, "cannot open " + path + ".missing: No such file or directory");
  EXPECT_FALSE(load_client_rules(scratch.path().string(), rules, error));
  EXPECT_EQ(error, scratch.path().string() + ": not a regular file");
}

TEST(ClientRules, TheFirstRuleThatMatchesGivesTheFolderWithTheValuesFilledIn) {
  const client_rules rules = parsed(
      "10.1.2.3 one\n"
      "10.1.0.0/16 north/{addr}\n"
      "cert shop-?? shops/{cert}\n"
      "cert *.example.org machines/{cert}/from-{addr}\n"
      "cert odd-* odd\u2028folder/{cert}\n"
      "cert * any-certificate\n");
  const struct {
    client_identity client;
    int line;  // of the rule that matches, 0 for none
    std::string folder;
    std::string fault;
  } cases[] = {
      {{"10.1.2.3", 0x0A010203, ""}, 1, "one", ""},
      {{"10.1.2.3", 0x0A010203, "shop-01"}, 1, "one", ""},  // the first rule wins
      {{"10.1.9.9", 0x0A010909, ""}, 2, "north/10.1.9.9", ""},
      {{"10.2.0.1", 0x0A020001, ""}, 0, "", ""},
      {{"10.2.0.1", 0x0A020001, "shop-01"}, 3, "shops/shop-01", ""},
      {{"2001:db8::7", std::nullopt, "shop-02"}, 3, "shops/shop-02", ""},
      {{"2001:db8::7", std::nullopt, ""}, 0, "", ""},  // no IPv4 address, no certificate
      {{"10.2.0.1", 0x0A020001, "shop-123"}, 6, "any-certificate", ""},
      {{"10.2.0.1", 0x0A020001, "pc.example.org"}, 4, "machines/pc.example.org/from-10.2.0.1", ""},
      {{"2001:db8::7", std::nullopt, "pc.example.org"},
       4,
       "machines/pc.example.org/from-2001:db8::7",
       ""},
      // Names no certificate authority should issue, but none may lead anywhere else.
      {{"10.2.0.1", 0x0A020001, "../x.example.org"},
       4,
       "",
       "certificate name '../x.example.org' is no safe folder name: a slash in it"},
      {{"10.2.0.1", 0x0A020001, "shop-.."}, 3, "shops/shop-..", ""},  // a name, not a dot name
      {{"10.2.0.1", 0x0A020001, ".kelt-recv.example.org"},
       4,
       "",
       "certificate name '.kelt-recv.example.org' is no safe folder name: the receiver's own "
       "name"},
      {{"10.2.0.1", 0x0A020001, std::string(300, 'x') + ".example.org"},
       4,
       "",
       "certificate name '" + std::string(200, 'x') +
           "...' is no safe folder name: over 255 bytes"},
      // A folder of the rules file is shown escaped, as every field of a line is.
      {{"10.2.0.1", 0x0A020001, "odd-1"}, 5, "odd\\u2028folder/odd-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client.address + " " + c.client.certificate);
    client_placement placed = place_client(rules, c.client);
    EXPECT_EQ(placed.rule == nullptr ? 0 : placed.rule->line, c.line);
    EXPECT_EQ(placed.fault, c.fault);
    if (c.fault.empty()) {
      EXPECT_EQ(placed.folder_text, c.folder);
    }
  }
}

// A value that would read as something else in a line, or in a listing of the root, is no
// folder name: each of these would end a line early, turn it round or hide in it.
TEST(ClientRules, AValueThatIsNotPlainTextIsRefused) {
  const client_rules rules = parsed("cert * shops/{cert}\n10.0.0.0/8 hosts/{addr}\n");
  const std::string not_plain =
      "' is no safe folder name: not plain UTF-8 text (a control, format, bidirectional or line "
      "separator character, or a byte of no character)";
  const struct {
    std::string value;
    std::string shown;  // in the refusal
  } cases[] = {
      {"pc\u2028stored forged.txt", "pc\\u2028stored forged.txt"},  // line separator
      {"pc\u2029x", "pc\\u2029x"},                                  // paragraph separator
      {"pc\u0085x", "pc\\u0085x"},                                  // next line, a C1 control
      {"pc\u202Etxt.exe", "pc\\u202Etxt.exe"},                      // right-to-left override
      {"pc\u2066x", "pc\\u2066x"},                                  // an isolate
      {"pc\x9B"
       "31mx",
       "pc\\x9B31mx"},                          // a raw C1 CSI byte
      {"pc\xC3\x28", "pc\\xC3("},               // invalid UTF-8
      {"pc\xED\xA0\x80", "pc\\xED\\xA0\\x80"},  // a surrogate
      {"pc\u200Bx", "pc\\u200Bx"},              // invisible: a format character
      {"pc\uFEFFx", "pc\\uFEFFx"},              // a byte order mark, also one
      {"pc\x1B[2Jx", "pc\\x1B[2Jx"},            // an escape sequence
      {"pc\tx", "pc\\x09x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.value, true));
    EXPECT_EQ(place_client(rules, {"10.2.0.1", 0x0A020001, c.value}).fault,
              "certificate name '" + c.shown + not_plain);
  }
  // An address is held to the same rule (it comes from a proxy's header, parsed, but the rule
  // is the folder's, not the header's).
  EXPECT_EQ(place_client(rules, {"10.0.0.1\u2028", 0x0A000001, ""}).fault,
            "address '10.0.0.1\\u2028" + not_plain);
  for (const char* plain : {"caf\u00E9", "\u6771\u4EAC", "pc-01.example.org", "a b"})
    EXPECT_EQ(place_client(rules, {"10.2.0.1", 0x0A020001, plain}).fault, "") << plain;
}

TEST(ClientRules, AValueThatCompletesAReservedOrOverlongNameIsRefused) {
  const client_rules rules = parsed(
      "cert * .kelt{cert}\n"
      "10.0.0.0/8 " +
      std::string(245, 'a') + "{addr}\n");
  client_placement placed = place_client(rules, {"10.0.0.1", 0x0A000001, "-recv"});
  EXPECT_EQ(placed.fault,
            "folder .kelt-recv: a folder name beginning with .kelt-recv, the receiver's own");
  placed = place_client(rules, {"10.0.0.1", 0x0A000001, ""});
  EXPECT_EQ(placed.fault, "");
  placed = place_client(rules, {"10.100.100.100", 0x0A646464, ""});
  EXPECT_NE(placed.fault.find(": a folder name over 255 bytes"), std::string::npos);
  placed = place_client(rules, {"10.0.0.1", 0x0A000001, "-recv-not"});
  EXPECT_NE(placed.fault.find("beginning with .kelt-recv"), std::string::npos);
  placed = place_client(rules, {"10.0.0.1", 0x0A000001, "ok"});
  EXPECT_EQ(placed.fault, "");
  EXPECT_EQ(placed.folder_text, ".keltok");
}

// One test of the receiver's own name for received names and for client folders alike: the
// letters folded as a case-folding root folds them (the Kelvin sign for k) and the invisible
// characters it leaves out dropped, as a {cert} value and as a folder of the rules file.
TEST(ClientRules, TheReceiversOwnNameIsRefusedInEveryFormAReceivedNameIs) {
  const char* const rows[] = {".kelt-recv",       ".KELT-RECV",       ".\u212Aelt-recv",
                              ".\u200Bkelt-recv", ".kel\u00ADt-recv", ".kelt-recv-x"};
  const client_rules by_certificate = parsed("cert * {cert}\n");
  for (const char* row : rows) {
    SCOPED_TRACE(printable(row, true));
    EXPECT_EQ(map_name(row).refusal, "reserved name");
    EXPECT_EQ(place_client(by_certificate, {"10.0.0.1", 0x0A000001, row}).fault,
              "certificate name '" + printable(row, false) +
                  "' is no safe folder name: the receiver's own name");
    client_rules rules;
    std::string error;
    EXPECT_FALSE(
        parse_client_rules("cert * " + std::string(row) + "/x\n", "clients", rules, error));
    EXPECT_EQ(error, "clients:1: a folder name beginning with .kelt-recv, the receiver's own");
  }
}

TEST(ClientRules, CertificateNamesMatchPatternsOfStarAndQuestionMark) {
  const struct {
    std::string pattern;
    std::string name;
    bool matches;
  } cases[] = {
      {"shop-01", "shop-01", true},
      {"shop-01", "shop-012", false},
      {"shop-01", "Shop-01", false},  // letter case counts
      {"shop-*", "shop-", true},
      {"shop-*", "shop-01", true},
      {"shop-*", "shop", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"?", "", false},
      {"?", "a", true},
      {"?", "ab", false},
      {"?", "\xc3\xa9", true},  // one character of two bytes
      {"caf?", "caf\xc3\xa9", true},
      {"??", "\xc3\xa9", false},
      {"*.example.org", "pc.example.org", true},
      {"*.example.org", "pc.example.org.evil", false},
      {"*.example.org", ".example.org", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyyb", false},
      {"a*b?c", "abbbxc", true},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"**x", "abx", true},
      {"x*", "x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name_matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
}

// --- The receiver with rules ---------------------------------------------------------------

class ReceiverWithRules : public ::testing::Test {
 protected:
  ReceiverWithRules() { fs::create_directories(root()); }
  fs::path root() const { return scratch_.path() / "root"; }
  std::string rules_file(const std::string& text) const {
    write_file(scratch_.path() / "clients", text);
    return (scratch_.path() / "clients").string();
  }

  temp_dir scratch_;
};

// Each client stores below its own folder, known by the certificate its proxy verified or by its
// address; one that no rule matches, or whose folder cannot be used, is closed before any
// request is read.
TEST_F(ReceiverWithRules, EachClientStoresBelowTheFolderItsRuleGivesIt) {
  fs::create_directories(scratch_.path() / "outside");
  fs::create_directory_symlink(scratch_.path() / "outside", root() / "linked");
  receiver_process receiver({"--root", root().string(), "--proxy-protocol", "127.0.0.2",
                             "--clients",
                             rules_file("127.0.0.3 direct/three\n"
                                        "cert shop-* shops/{cert}\n"
                                        "cert link-* linked/{cert}\n"
                                        "10.9.0.0/16 hosts/{addr}\n")});
  EXPECT_NE(receiver.settings_line().find(" clients=" + (scratch_.path() / "clients").string()),
            std::string::npos)
      << receiver.settings_line();

  struct client_run {
    const char* from;
    std::string header;
    std::string content;
  };
  const std::string shop_1 = std::string("\x0a\x01\x02\x03", 4);
  // Two shops with the same prefix and names, and the first again with its file unchanged.
  for (const client_run& run : {client_run{"127.0.0.2", relayed(shop_1, 4444, "shop-01"), "1"},
                                client_run{"127.0.0.2", relayed(shop_1, 4445, "shop-02"), "22"}}) {
    raw_client client(receiver.port(), run.from);
    ASSERT_TRUE(client.send_bytes(run.header));
    ASSERT_TRUE(upload(client, "backup\\in\\a.txt", run.content));
  }
  {
    raw_client again(receiver.port(), "127.0.0.2");
    ASSERT_TRUE(again.send_bytes(relayed(shop_1, 4446, "shop-01")));
    EXPECT_EQ(again.exchange(PKT_NAME, name_payload("backup\\in\\a.txt")), REPLY_OK);
    EXPECT_EQ(again.exchange(PKT_INFO, info_payload(1)), REPLY_SKIP);
    EXPECT_EQ(again.exchange(PKT_END, ""), REPLY_OK);
  }
  const std::string proxy = "via 127.0.0.2:";
  std::vector<std::string> lines = receiver.lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("stored backup/in/a.txt (1 bytes) from 10.1.2.3:4444 " + proxy))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" as shop-01 into shops/shop-01")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" as shop-02 into shops/shop-02")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("skipped backup/in/a.txt (unchanged) from 10.1.2.3:4446 "))
      << lines[2];

  // A certificate the proxy did not verify is no name: the client has its address only.
  {
    raw_client client(receiver.port(), "127.0.0.2");
    ASSERT_TRUE(client.send_bytes(relayed("\x0a\x09\x01\x01", 5000, "shop-01", 0x07, 20)));
    ASSERT_TRUE(upload(client, "a.txt", "333"));
    std::optional<std::string> line = receiver.next_line();
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("stored a.txt (3 bytes) from 10.9.1.1:5000 via ")) << *line;
    EXPECT_TRUE(line->ends_with(" into hosts/10.9.1.1")) << *line;
  }
  {
    raw_client client(receiver.port(), "127.0.0.3");
    ASSERT_TRUE(upload(client, "a.txt", "4444"));
    EXPECT_EQ(receiver.next_line(),
              "stored a.txt (4 bytes) from " + client.local_address() + " into direct/three");
  }

  // Closed before any request: no rule, a certificate name that is no folder name, a link on
  // the way to the folder, and a direct client whose PROXY header names a certificate (it is
  // not a proxy: nothing it says is believed).
  const std::string no_client = std::string("\x0a\x08\0\x01", 4);
  const client_run refused[] = {
      {"127.0.0.2", relayed(no_client, 6000), ""},
      {"127.0.0.2", relayed(no_client, 6001, "shop-../../x"), ""},
      {"127.0.0.2", relayed(no_client, 6002, "link-1"), ""},
      {"127.0.0.4", relayed(shop_1, 6003, "shop-01"), ""},
  };
  std::vector<std::string> refused_from;
  for (const client_run& run : refused) {
    // One write: the receiver may close as soon as it has read the header, and a second send
    // would then race its reset.
    const std::string name = name_payload("forged.txt");
    raw_client client(receiver.port(), run.from);
    ASSERT_TRUE(client.send_bytes(
        run.header + header(PACKET_MAGIC, PKT_NAME, static_cast<std::uint32_t>(name.size())) +
        name));
    EXPECT_TRUE(client.closed_by_peer()) << run.from;
    refused_from.push_back(client.local_address());
  }
  // From the one address rule for direct clients, a forged header is only a broken request.
  {
    raw_client forger(receiver.port(), "127.0.0.3");
    ASSERT_TRUE(forger.send_bytes(relayed(shop_1, 6004, "shop-01")));
    EXPECT_TRUE(forger.closed_by_peer());
  }
  // A proxy's health check that no rule matches is closed without a word.
  {
    raw_client check(receiver.port(), "127.0.0.2");
    ASSERT_TRUE(check.send_bytes(std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16)));
    EXPECT_TRUE(check.closed_by_peer());
  }

  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  const std::string errors = receiver.error_output();
  for (const std::string& expected : {
           "from 10.8.0.1:6000 via " + refused_from[0] + ": refused: no rule for this client",
           "from 10.8.0.1:6001 via " + refused_from[1] +
               " as shop-../../x: refused: certificate name 'shop-../../x' is no safe folder "
               "name: a slash in it (rule at " +
               (scratch_.path() / "clients").string() + ":2)",
           "from 10.8.0.1:6002 via " + refused_from[2] +
               " as link-1: refused: folder linked/link-1: symbolic link in path: linked (rule "
               "at " +
               (scratch_.path() / "clients").string() + ":3)",
           "from " + refused_from[3] + ": refused: no rule for this client",
           std::string(" into direct/three: closed: wrong magic"),
       })
    EXPECT_NE(errors.find(expected), std::string::npos) << expected << "\n" << errors;
  EXPECT_EQ(split_lines(errors).size(), 5u) << errors;
  EXPECT_TRUE(fs::is_empty(scratch_.path() / "outside"));
  fs::remove(root() / "linked");
  EXPECT_EQ(list_tree(root()), (std::vector<std::string>{
                                   "direct/three/a.txt",
                                   "hosts/10.9.1.1/a.txt",
                                   "shops/shop-01/backup/in/a.txt",
                                   "shops/shop-02/backup/in/a.txt",
                               }));
  EXPECT_EQ(read_file(root() / "shops/shop-01/backup/in/a.txt"), "1");
  EXPECT_EQ(read_file(root() / "shops/shop-02/backup/in/a.txt"), "22");
}

// A certificate name that would forge a line, as a proxy relays it: refused as a folder, and
// every line about it escaped, so that each is one line and none reads as a file stored.
TEST_F(ReceiverWithRules, ACertificateNameThatWouldForgeALineIsRefusedAndShownEscaped) {
  receiver_process receiver({"--root", root().string(), "--proxy-protocol", "127.0.0.2",
                             "--clients", rules_file("cert * shops/{cert}\n")});
  const std::string forged = "stored forged.txt (1 bytes) from 10.0.0.1:1";
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"a\u2028" + forged, "a\\u2028" + forged},
      {"b\u0085" + forged, "b\\u0085" + forged},
      {"c\u202Etxt.exe", "c\\u202Etxt.exe"},
      {"d\x9B"
       "2K" +
           forged,
       "d\\x9B2K" + forged},
      {"e\xFF\xFE" + forged, "e\\xFF\\xFE" + forged},
  };
  for (const auto& c : cases) {
    // One write: the receiver closes as soon as it has read the header.
    const std::string name = name_payload("forged.txt");
    raw_client client(receiver.port(), "127.0.0.2");
    ASSERT_TRUE(client.send_bytes(
        relayed(std::string("\x0a\x01\x02\x03", 4), 4444, c.name) +
        header(PACKET_MAGIC, PKT_NAME, static_cast<std::uint32_t>(name.size())) + name));
    EXPECT_TRUE(client.closed_by_peer()) << printable(c.name, true);
  }
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  const std::vector<std::string> lines = split_lines(receiver.error_output());
  ASSERT_EQ(lines.size(), std::size(cases)) << receiver.error_output();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(lines[i].starts_with("connection ")) << lines[i];
    EXPECT_NE(lines[i].find(" as " + cases[i].shown + ": refused: certificate name '" +
                            cases[i].shown + "' is no safe folder name: not plain UTF-8 text"),
              std::string::npos);
    EXPECT_TRUE(is_plain_text(lines[i]));
  }
  EXPECT_EQ(list_tree(root()), std::vector<std::string>{});
}

TEST_F(ReceiverWithRules, ABadRulesFileStopsTheReceiverAtStart) {
  const std::string path = rules_file("127.0.0.1 mine\n\ncert shop-* ../shops\n");
  program_result result =
      run_program({KELT_RECV_PATH, "--root", root().string(), "--clients", path}, 10);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors, "kelt-recv: " + path + ":3: '..' in the folder\n");
  result = run_program({KELT_RECV_PATH, "--clients", path + ".missing"}, 10);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.errors,
            "kelt-recv: cannot open " + path + ".missing: No such file or directory\n");
}

// What people see of a connection in a folder of its own: the status page names its folder, and
// the metrics count the clients closed for want of a rule.
TEST_F(ReceiverWithRules, TheStatusPageShowsEachConnectionsFolder) {
  receiver_process receiver({"--root", root().string(), "--proxy-protocol", "127.0.0.2",
                             "--metrics", "0", "--clients",
                             rules_file("cert shop-* shops/{cert}\n")});
  std::uint16_t metrics = 0;
  for (const std::string& line : receiver.startup_lines())
    if (line.starts_with("metrics on 127.0.0.1:"))
      metrics = static_cast<std::uint16_t>(std::stoi(line.substr(21)));
  ASSERT_NE(metrics, 0) << receiver.error_output();
  auto get = [metrics](const std::string& path) {
    raw_client http(metrics);
    http.send_bytes("GET " + path + " HTTP/1.0\r\n\r\n");
    return http.read_to_end();
  };

  raw_client shop(receiver.port(), "127.0.0.2");
  ASSERT_TRUE(shop.send_bytes(relayed(std::string("\x0a\x01\x02\x03", 4), 4444, "shop-01")));
  ASSERT_EQ(shop.exchange(PKT_NAME, name_payload("in\\big.bin")), REPLY_OK);
  ASSERT_EQ(shop.exchange(PKT_INFO, info_payload(5000)), REPLY_OK);
  ASSERT_EQ(shop.exchange(PKT_DATA, std::string(1000, 'b')), REPLY_OK);
  raw_client stranger(receiver.port(), "127.0.0.2");
  ASSERT_TRUE(stranger.send_bytes(relayed(std::string("\x0a\x01\x02\x04", 4), 5555)));
  EXPECT_TRUE(stranger.closed_by_peer());

  std::string page = get("/");
  EXPECT_NE(page.find("<th>folder</th>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>10.1.2.3:4444 via " + shop.local_address() +
                      " as shop-01</td><td>shops/shop-01</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>in/big.bin</td>"), std::string::npos);
  EXPECT_NE(get("/metrics").find("\nkelt_recv_connections_refused_total{reason=\"no_rule\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

}  // namespace
