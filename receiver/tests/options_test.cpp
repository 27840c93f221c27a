/*
 * Checks how command-line words become the receiver's options, and how a clients file and a config
 * file feed into them. The tests build an argument vector through one helper, then look at the
 * resulting action first, since the option values matter only when it is run, and at the exact
 * error text when it is fail. Address blocks are tested directly through their own parser, by the
 * text they print and the addresses they contain. Tests that need files write them below a
 * temporary directory of their own, so they share no state.
 */
#include "receiver/service/options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receiver/service/clients.h"
#include "tests/support/temp_dir.h"

namespace {

// The words are taken by value because argv points into their buffers, which have to stay alive
// and writable until parse_options returns. The program name goes in before any pointer is taken,
// as inserting at the front moves the strings. The closing null pointer is not counted in argc, as
// in main.
options_result parse(std::vector<std::string> words) {
  words.insert(words.begin(), "kelt-recv");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return parse_options(static_cast<int>(words.size()), argv.data());
}

TEST(ParseOptions, HasTheDocumentedDefaults) {
  options_result result = parse({});
  // An assertion that stops the test, because the options below mean something only after a
  // successful parse. With no words given, argv holds just the program name.
  ASSERT_EQ(result.action, options_action::run);
  EXPECT_EQ(result.options.listen, "127.0.0.1");
  EXPECT_EQ(result.options.port, 9000);
  EXPECT_EQ(result.options.root, "./received");
  EXPECT_EQ(result.options.max_clients, 1024);
  EXPECT_EQ(result.options.idle_timeout, 30);
  EXPECT_EQ(result.options.codepage, 437);
  EXPECT_FALSE(result.options.discard);
  EXPECT_FALSE(result.options.summary);
}

TEST(ParseOptions, ReadsEveryOptionInLongAndShortForm) {
  // The port is joined with an equals sign while the other values are separate words, so both long
  // spellings are covered; 0 is the lowest port accepted.
  options_result result =
      parse({"--listen", "127.0.0.2", "--port=0", "--root", "/r", "--max-clients", "3",
             "--idle-timeout", "5", "--codepage", "850", "--discard", "--summary"});
  ASSERT_EQ(result.action, options_action::run) << result.error;
  EXPECT_EQ(result.options.listen, "127.0.0.2");
  EXPECT_EQ(result.options.port, 0);
  EXPECT_EQ(result.options.root, "/r");
  EXPECT_EQ(result.options.max_clients, 3);
  EXPECT_EQ(result.options.idle_timeout, 5);
  EXPECT_EQ(result.options.codepage, 850);
  EXPECT_TRUE(result.options.discard);
  EXPECT_TRUE(result.options.summary);

  // Here -p65535 has its value attached, the short counterpart of --port=0, and it is the highest
  // port accepted.
  options_result short_form =
      parse({"-l", "0.0.0.0", "-p65535", "-r", "x", "-m", "1", "-t", "1", "-c", "65001"});
  ASSERT_EQ(short_form.action, options_action::run) << short_form.error;
  EXPECT_EQ(short_form.options.port, 65535);
  EXPECT_EQ(short_form.options.codepage, 65001);

  EXPECT_EQ(parse({"--help"}).action, options_action::help);
  EXPECT_EQ(parse({"-V"}).action, options_action::version);
}

// Each expected error is the whole message, and it names the option as it was typed: -p with -1 is
// reported under -p, not --port. The empty and half-numeric values show that a number must fill
// the entire word, so 80x is not read as 80.
TEST(ParseOptions, FailsWithOneLineOnABadOptionOrValue) {
  struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"--port", "abc"}, "kelt-recv: --port: not a port number: 'abc'"},
      {{"--port", "65536"}, "kelt-recv: --port: not a port number: '65536'"},
      {{"-p", "-1"}, "kelt-recv: -p: not a port number: '-1'"},
      {{"--port", "80x"}, "kelt-recv: --port: not a port number: '80x'"},
      {{"--port", ""}, "kelt-recv: --port: not a port number: ''"},
      {{"--max-clients", "0"},
       "kelt-recv: --max-clients: not a client count from 1 to 100000: '0'"},
      {{"--idle-timeout", "0"}, "kelt-recv: --idle-timeout: not a number of seconds from 1: '0'"},
      {{"--codepage", "cp437"}, "kelt-recv: --codepage: not a code page number: 'cp437'"},
      {{"--listen", "localhost"}, "kelt-recv: --listen: not an IPv4 address: 'localhost'"},
      {{"--root", ""}, "kelt-recv: --root: empty directory name"},
      {{"--log-format", "JSON"}, "kelt-recv: --log-format: not text or json: 'JSON'"},
      {{"--port"}, "kelt-recv: option --port needs a value"},
      {{"--bogus"}, "kelt-recv: unknown option --bogus"},
      {{"-x"}, "kelt-recv: unknown option -x"},
      {{"stray"}, "kelt-recv: unexpected argument 'stray'"},
  };
  for (const auto& c : cases) {
    options_result result = parse(c.words);
    EXPECT_EQ(result.action, options_action::fail) << c.error;
    EXPECT_EQ(result.error, c.error);
  }
}

// The blocks of --allow and --proxy-protocol: what each holds and how the settings line shows it,
// the edges /0 (every address) and /32 (exactly one) included.
TEST(ParseAddressBlock, ReadsABlockAndShowsItAsAddrBits) {
  // Gives the address in host byte order, the form the block is asked about. It uses EXPECT
  // because a fatal assertion cannot be used in a function that returns a value.
  auto address = [](const char* text) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, text, &parsed), 1) << text;
    return ntohl(parsed.s_addr);
  };
  struct {
    std::string text;
    std::string shown;
    std::vector<const char*> inside;
    std::vector<const char*> outside;
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8", {"10.0.0.0", "10.255.255.255"}, {"9.255.255.255", "11.0.0.0"}},
      {"0.0.0.0/0", "0.0.0.0/0", {"0.0.0.0", "127.0.0.1", "255.255.255.255"}, {}},
      {"192.168.1.7/0", "0.0.0.0/0", {"0.0.0.0", "255.255.255.255"}, {}},
      {"192.168.1.7/32", "192.168.1.7/32", {"192.168.1.7"}, {"192.168.1.6", "192.168.1.8"}},
      {"192.168.1.7", "192.168.1.7/32", {"192.168.1.7"}, {"192.168.1.6", "192.168.1.8"}},
      {"127.0.0.2/31", "127.0.0.2/31", {"127.0.0.2", "127.0.0.3"}, {"127.0.0.1", "127.0.0.4"}},
      {"200.1.2.3/1", "128.0.0.0/1", {"128.0.0.0", "255.255.255.255"}, {"127.255.255.255"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    address_block block;
    ASSERT_TRUE(parse_address_block(c.text, block));
    EXPECT_EQ(address_block_text(block), c.shown);
    for (const char* in : c.inside) EXPECT_TRUE(block.contains(address(in))) << in;
    for (const char* out : c.outside) EXPECT_FALSE(block.contains(address(out))) << out;
  }
  // A prefix has to be plain digits from 0 to 32, so a sign is refused even in +8, and so are an
  // empty prefix and a second slash.
  for (const char* bad :
       {"1.2.3.4/33", "1.2.3.4/", "1.2.3.4/-1", "1.2.3.4/+8", "1.2.3/8", "/8", "1.2.3.4/8/8"}) {
    address_block block;
    EXPECT_FALSE(parse_address_block(bad, block)) << bad;
  }
}

// The options carry the rules of the file they name, loaded with them.
TEST(ParseOptions, LoadsTheRulesFileItNames) {
  EXPECT_EQ(parse({}).options.clients, nullptr);
  temp_dir scratch;
  const std::string path = (scratch.path() / "clients").string();
  write_file(path, "10.0.0.0/8 ten\ncert shop-* shops/{cert}\n");
  options_result result = parse({"--clients", path});
  ASSERT_EQ(result.action, options_action::run) << result.error;
  EXPECT_EQ(result.options.clients_file, path);
  // Stops here on null, since the next lines dereference the pointer.
  ASSERT_NE(result.options.clients, nullptr);
  EXPECT_EQ(result.options.clients->file, path);
  EXPECT_EQ(result.options.clients->rules.size(), 2u);
  // The leading space ties the match to the start of a key, so that a longer key ending in the
  // same word cannot satisfy it.
  EXPECT_NE(settings_line(result.options).find(" clients=" + path), std::string::npos);

  // The first line is still good, so the reported position, 2, shows that the error points at the
  // offending line rather than at the file as a whole.
  write_file(path, "10.0.0.0/8 ten\n10.0.0.0/8 /abs\n");
  EXPECT_EQ(parse({"--clients", path}).error,
            "kelt-recv: " + path + ":2: an absolute folder; a folder lies below the root");
  EXPECT_EQ(parse({"--clients", ""}).error, "kelt-recv: --clients: empty file name");
}

// A setting of the file that the command line replaces is named in the settings line, so that a
// unit or a script overriding the file does not do so in silence.
TEST(ParseOptions, NamesTheSettingsTheCommandLineOverrides) {
  temp_dir scratch;
  const std::string path = (scratch.path() / "kelt-recv.conf").string();
  write_file(path, "root = /srv/kelt\nallow = 10.0.0.0/8\nallow = 10.1.0.0/16\nsync = yes\n");
  options_result result = parse({"--config", path, "--allow", "127.0.0.1", "--root", "/r"});
  ASSERT_EQ(result.action, options_action::run) << result.error;
  EXPECT_EQ(result.options.root, "/r");
  EXPECT_TRUE(result.options.sync);
  // The file sets allow twice, yet it is listed once, and root comes first although --allow
  // precedes --root on the command line. The setting sync is absent because only the file gives
  // it.
  EXPECT_EQ(result.options.overridden, (std::vector<std::string>{"root", "allow"}));
  EXPECT_TRUE(settings_line(result.options)
                  .ends_with(" config=" + path + " command-line-overrides=root,allow"))
      << settings_line(result.options);
  // An option the file does not set overrides nothing.
  options_result alone = parse({"--config", path, "--port", "1"});
  // The file sets root, allow and sync but no port, so --port replaces nothing and the settings
  // line leaves the key out altogether.
  EXPECT_TRUE(alone.options.overridden.empty());
  EXPECT_EQ(settings_line(alone.options).find("command-line-overrides"), std::string::npos);
}

}  // namespace
