#include "receiver/clients.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "temp_dir.h"

namespace {

client_rules parsed(const std::string& text) {
  client_rules rules;
  std::string error;
  EXPECT_TRUE(parse_client_rules(text, "clients", rules, error)) << error;
  return rules;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : "|") + name;
  return text;
}

TEST(client_rules, reads_rules_by_address_and_by_certificate_with_comments_and_blank_lines) {
  client_rules rules = parsed(
      "# who may write where\n"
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

TEST(client_rules, a_bad_rule_is_named_by_its_file_and_line_and_why) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "clients: no rules: every client would be refused"},
      {"# only a comment\n\n", "clients: no rules: every client would be refused"},
      {"10.0.0.0/8 a\n10.0.0.300 b\n", "clients:2: not an IPv4 address or ADDR/BITS, nor cert"},
      {"10.0.0.0/33 a\n", "clients:1: not an IPv4 address or ADDR/BITS, nor cert"},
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
  };
  for (const auto& c : cases) {
    client_rules rules;
    std::string error;
    EXPECT_FALSE(parse_client_rules(c.text, "clients", rules, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(client_rules, loads_a_file_or_says_why_it_cannot) {
  temp_dir scratch;
  const std::string path = (scratch.path() / "clients").string();
  std::ofstream(path) << "127.0.0.0/8 local\n";
  client_rules rules;
  std::string error;
  ASSERT_TRUE(load_client_rules(path, rules, error)) << error;
  EXPECT_EQ(rules.file, path);
  ASSERT_EQ(rules.rules.size(), 1u);

  EXPECT_FALSE(load_client_rules(path + ".missing", rules, error));
  EXPECT_EQ(error, "cannot read " + path + ".missing: No such file or directory");
  EXPECT_FALSE(load_client_rules(scratch.path().string(), rules, error));
  EXPECT_EQ(error, "cannot read " + scratch.path().string() + ": Is a directory");
}

TEST(client_rules, the_first_rule_that_matches_gives_the_folder_with_the_values_filled_in) {
  const client_rules rules = parsed(
      "10.1.2.3 one\n"
      "10.1.0.0/16 north/{addr}\n"
      "cert shop-?? shops/{cert}\n"
      "cert *.example.org machines/{cert}/from-{addr}\n"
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
      {{"10.2.0.1", 0x0A020001, "shop-123"}, 5, "any-certificate", ""},
      {{"10.2.0.1", 0x0A020001, "pc.example.org"}, 4, "machines/pc.example.org/from-10.2.0.1",
       ""},
      {{"2001:db8::7", std::nullopt, "pc.example.org"}, 4,
       "machines/pc.example.org/from-2001:db8::7", ""},
      // Names no certificate authority should issue, but none may lead anywhere else.
      {{"10.2.0.1", 0x0A020001, "../x.example.org"}, 4, "",
       "certificate name '../x.example.org' is no safe folder name: a slash in it"},
      {{"10.2.0.1", 0x0A020001, "shop-.."}, 3, "shops/shop-..", ""},  // a name, not a dot name
      {{"10.2.0.1", 0x0A020001, ".kelt-recv.example.org"}, 4, "",
       "certificate name '.kelt-recv.example.org' is no safe folder name: the receiver's own "
       "name"},
      {{"10.2.0.1", 0x0A020001, std::string(300, 'x') + ".example.org"}, 4, "",
       "certificate name '" + std::string(200, 'x') +
           "...' is no safe folder name: over 255 bytes"},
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

TEST(client_rules, a_value_that_completes_a_reserved_or_overlong_name_is_refused) {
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

TEST(client_rules, certificate_names_match_patterns_of_star_and_question_mark) {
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

}  // namespace
