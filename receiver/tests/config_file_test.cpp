// The settings file: the form of its lines, and how its options and the command line's meet.
#include "receiver/service/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "receiver/service/options.h"
#include "tests/support/temp_dir.h"

namespace {

// Checks how settings text is split into entries and how those entries merge with command-line
// words into one set of options. The first test calls the line parser directly and flattens its
// entries into one string, so that a single comparison covers line numbers, names, values and
// order. The later tests go through parse_options with a real file on disk, mostly by way of the
// fixture, which writes the text and builds an argv that names it. Errors are compared down to the
// program name, path and line number, so a change of wording there breaks these tests.
std::string entries_text(const config_parse& parsed) {
  std::string text;
  for (const config_entry& entry : parsed.entries)
    text += std::to_string(entry.line) + ":" + entry.name + "=" + entry.value + ";";
  return text;
}

TEST(ConfigFile, ReadsNameValueLinesAndFindsTheFirstBadOne) {
  // A row with an error expects no entries, even where good lines come before the bad one: "sync =
  // yes" followed by an empty allow yields only "2: allow: no value". The NUL row gives its
  // length, 20, because building the string from the literal alone would stop at the NUL and drop
  // the fault under test.
  struct {
    const char* what;
    std::string text;
    std::string entries;  // LINE:NAME=VALUE; each
    std::string error;
  } cases[] = {
      {"empty", "", "", ""},
      {"one line without its end", "port = 9000", "1:port=9000;", ""},
      {"blanks around name and value, none needed", "\tport=9000  \n  root =  /srv/in box \n",
       "1:port=9000;2:root=/srv/in box;", ""},
      {"comments and blank lines", "# settings\n\n   # indented\nsync = yes\n \t\n", "4:sync=yes;",
       ""},
      {"CRLF line ends", "port = 1\r\nallow = 10.0.0.0/8\r\n", "1:port=1;2:allow=10.0.0.0/8;", ""},
      {"a byte order mark first, as in the clients file", "\xEF\xBB\xBFport = 1\n", "1:port=1;",
       ""},
      {"a repeated name is the options' business", "allow = a\nallow = b\n", "1:allow=a;2:allow=b;",
       ""},
      {"the first '=' splits", "root = /a=b\n", "1:root=/a=b;", ""},
      {"a '#' inside a value is part of it", "root = /srv/#1\n", "1:root=/srv/#1;", ""},
      {"no '='", "port 9000\n", "", "1: not NAME = VALUE"},
      {"no value", "sync = yes\nallow =   \n", "", "2: allow: no value"},
      {"no name", " = 5\n", "", "1: not a setting name: ''"},
      {"an option's dashes", "--port = 5\n", "", "1: not a setting name: '--port'"},
      {"upper case", "Port = 5\n", "", "1: not a setting name: 'Port'"},
      {"a blank inside the name", "max clients = 5\n", "", "1: not a setting name: 'max clients'"},
      {"a NUL byte", std::string("port = 9\nroot = a\0b\n", 20), "", "2: a NUL byte"},
      {"the first fault wins", "x\ny\n", "", "1: not NAME = VALUE"},
  };
  for (const auto& c : cases) {
    config_parse parsed = parse_config_text(c.text);
    EXPECT_EQ(entries_text(parsed), c.entries) << c.what;
    EXPECT_EQ(parsed.error, c.error) << c.what;
  }
}

// Each test gets a fixture object of its own, and so its own scratch directory; within one test,
// each call of parse writes the same path again.
class SettingsFileTest : public ::testing::Test {
 protected:
  // The options of `words` (after the program name) with the settings file holding `text`.
  options_result parse(const std::string& text, std::vector<std::string> words) {
    write_file(file(), text);
    // The program name must come first, as parse_options gets the words in the form main does. The
    // test's own words follow --config, so the overrides are seen after the file is named.
    words.insert(words.begin(), {"kelt-recv", "--config", file().string()});
    std::vector<char*> argv;
    // The pointers lead into the strings of `words`, so that vector must not grow or change from
    // here until parse_options returns.
    for (std::string& word : words) argv.push_back(word.data());
    // The closing null is in argv but not in the count passed on, as with main's arguments.
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(words.size()), argv.data());
  }
  std::filesystem::path file() const { return scratch_.path() / "kelt-recv.conf"; }

  temp_dir scratch_;
};

TEST_F(SettingsFileTest, TheCommandLineReplacesWhatTheFileSays) {
  const std::string text =
      "listen = 127.0.0.2\nport = 9100\nmax-clients = 8\nsync = yes\nsummary = no\n"
      "allow = 10.0.0.0/8\nallow = 192.168.1.7\nproxy-protocol = 10.9.9.9\n"
      "max-file-size = 2M\ndrain-timeout = 5\nmetrics = 9101\n";
  options_result file_only = parse(text, {});
  ASSERT_EQ(file_only.action, options_action::run) << file_only.error;
  const receiver_options& from_file = file_only.options;
  EXPECT_EQ(from_file.listen, "127.0.0.2");
  EXPECT_EQ(from_file.port, 9100);
  EXPECT_EQ(from_file.max_clients, 8);
  EXPECT_TRUE(from_file.sync);
  EXPECT_FALSE(from_file.summary);
  ASSERT_EQ(from_file.allow.size(), 2u);
  // An address without a bit count becomes a block of one address, hence the /32 that the file
  // does not have.
  EXPECT_EQ(address_block_text(from_file.allow[1]), "192.168.1.7/32");
  EXPECT_EQ(from_file.proxies.size(), 1u);
  // The suffix M counts in units of 1,048,576, so 2M is 2,097,152 bytes.
  EXPECT_EQ(from_file.max_file_size, 2u << 20);
  EXPECT_EQ(from_file.drain_timeout, 5);
  // One metrics line sets two fields: the switch that turns metrics on and the port.
  EXPECT_TRUE(from_file.metrics);
  EXPECT_EQ(from_file.metrics_port, 9101);
  EXPECT_EQ(from_file.config, file().string());

  // One --allow replaces both of the file's; what the command line does not name stays.
  options_result both = parse(text, {"-p", "0", "--allow", "127.0.0.1", "--drain-timeout=0"});
  ASSERT_EQ(both.action, options_action::run) << both.error;
  EXPECT_EQ(both.options.port, 0);
  ASSERT_EQ(both.options.allow.size(), 1u);
  EXPECT_EQ(address_block_text(both.options.allow[0]), "127.0.0.1/32");
  EXPECT_EQ(both.options.proxies.size(), 1u);
  EXPECT_EQ(both.options.drain_timeout, 0);
  EXPECT_EQ(both.options.listen, "127.0.0.2");
  EXPECT_EQ(both.options.max_clients, 8);

  // A value the command line replaces is not looked at, as though its line were not there.
  EXPECT_EQ(parse("port = x\n", {"--port", "1"}).action, options_action::run);
  EXPECT_EQ(parse("sync = no\n", {"--sync"}).options.sync, true);
}

TEST_F(SettingsFileTest, ABadLineFailsWithTheFileAndLineItIsOn) {
  const std::string at = file().string() + ":";
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"port = 9000\nport = 9001\n", at + "2: port: given again (first on line 1)"},
      {"\n\nport = 65536\n", at + "3: port: not a port number: '65536'"},
      {"sync = on\n", at + "1: sync: not yes or no: 'on'"},
      {"discard = true\n", at + "1: discard: not yes or no: 'true'"},
      {"allow = 10.0.0.0/33\n", at + "1: allow: not an IPv4 address or ADDR/BITS: '10.0.0.0/33'"},
      {"colour = blue\n", at + "1: unknown setting 'colour'"},
      {"config = /etc/other.conf\n", at + "1: unknown setting 'config'"},
      {"help = yes\n", at + "1: unknown setting 'help'"},
      {"p = 1\n", at + "1: unknown setting 'p'"},
      {"drain-timeout = -1\n", at + "1: drain-timeout: not a number of seconds: '-1'"},
      {"idle-timeout = 30 # the default\n",
       at + "1: idle-timeout: not a number of seconds from 1: '30 # the default'"},
      {"port\n", at + "1: not NAME = VALUE"},
  };
  for (const auto& c : cases) {
    options_result result = parse(c.text, {});
    EXPECT_EQ(result.action, options_action::fail) << c.text;
    EXPECT_EQ(result.error, "kelt-recv: " + c.error) << c.text;
  }
}

TEST_F(SettingsFileTest, AFileThatCannotBeReadFails) {
  std::vector<std::string> missing = {"kelt-recv", "--config",
                                      (scratch_.path() / "none.conf").string()};
  std::vector<std::string> directory = {"kelt-recv", "--config", scratch_.path().string()};
  // The list holds pointers so that the vectors are not copied and the strings stay writable for
  // argv.
  for (std::vector<std::string>* words : {&missing, &directory}) {
    std::vector<char*> argv;
    for (std::string& word : *words) argv.push_back(word.data());
    argv.push_back(nullptr);
    options_result result = parse_options(static_cast<int>(words->size()), argv.data());
    EXPECT_EQ(result.action, options_action::fail);
    EXPECT_TRUE(result.error.starts_with("kelt-recv: ")) << result.error;
    // Word 2 is the path given to --config, which the message must name so that the user can tell
    // which file failed.
    EXPECT_NE(result.error.find((*words)[2]), std::string::npos) << result.error;
  }
  // The text is one long comment line, valid in form, so its size, one byte over the limit, is the
  // only reason to fail.
  options_result huge = parse(std::string(CONFIG_FILE_MAX + 1, '#'), {});
  EXPECT_EQ(huge.action, options_action::fail);
  EXPECT_NE(huge.error.find("larger than"), std::string::npos) << huge.error;
}

// The settings file and the clients file alike: each must be a regular file of at most 1 MiB,
// and is opened without waiting, so that a FIFO or a link to a device put in its place fails the
// start (or the reload, which reads them the same way) at once.
namespace fs = std::filesystem;

TEST_F(SettingsFileTest, EitherFileMustBeARegularFileOfAtMost1MiBAndIsNeverWaitedFor) {
  const fs::path fifo = scratch_.path() / "fifo";
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test here instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = scratch_.path() / "zero";
  // /dev/zero has no end, so a reader that followed the link and read until end of file would
  // never finish.
  fs::create_symlink("/dev/zero", zero);
  const fs::path huge = scratch_.path() / "huge";
  write_file(huge, std::string(CONFIG_FILE_MAX + 1, '#'));
  for (const char* option : {"--config", "--clients"}) {
    for (const fs::path& path : {fifo, zero, huge}) {
      std::vector<std::string> words = {"kelt-recv", "--root", scratch_.path().string(), option,
                                        path.string()};
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      options_result result = parse_options(static_cast<int>(words.size()), argv.data());
      EXPECT_EQ(result.action, options_action::fail) << option << " " << path;
      // The reason is checked as well as the failure: the huge file is a regular one and must fail
      // on its size, while the FIFO and the link must fail on their kind.
      EXPECT_NE(result.error.find(path == huge ? "larger than" : "not a regular file"),
                std::string::npos)
          << result.error;
    }
  }
}

}  // namespace
