// Names that the conversion for the wire turns into another path. The Windows build's best fit
// makes '/' of a fullwidth solidus and of a division slash, '\' of a fullwidth reverse solidus
// and '.' of a fullwidth full stop: such an entry would land on the server in another folder,
// over another file, or be refused. It is reported and neither sent nor walked, beside the real
// names it mimics, which go as always. The POSIX build puts '?' for these characters in code page
// 437, and in code page 932, where a name's byte 0x5C may also end a character of two bytes, only
// a backslash of its own counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e.h"

namespace {

const char* const BECOMES_OTHER_PATH = ": name becomes a different path on the server.";

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(LookAlike, ANameThatBecomesAnotherPathIsReportedAndTheRealOnesGo) {
  struct entry {
    const char* path;        // relative to the tree, '/' between its folders
    const char* look_alike;  // the entry with the look-alike character, or null for a real name
    const char* on_posix;    // its name on the wire from the POSIX build (code page 437)
  };
  const entry entries[] = {
      {"a/b.txt", nullptr, nullptr},
      {"a\uff0fb.txt", "a\uff0fb.txt", "a?b.txt"},  // fullwidth solidus
      {"c/d.txt", nullptr, nullptr},
      {"c\u2215d.txt", "c\u2215d.txt", "c?d.txt"},  // division slash
      {"e/f.txt", nullptr, nullptr},
      {"e\uff3cf.txt", "e\uff3cf.txt", "e?f.txt"},  // fullwidth reverse solidus
      {"g/h/i.txt", nullptr, nullptr},
      {"g\uff0fh/i.txt", "g\uff0fh", "g?h/i.txt"},
      {"j/k/l.txt", nullptr, nullptr},
      {"j\u2215k/l.txt", "j\u2215k", "j?k/l.txt"},
      {"m/n/o.txt", nullptr, nullptr},
      {"m\uff3cn/o.txt", "m\uff3cn", "m?n/o.txt"},
      {"p.txt", nullptr, nullptr},
      {"\uff0e/p.txt", "\uff0e", "?/p.txt"},                 // fullwidth full stop
      {"\uff0e\uff0e/q.txt", "\uff0e\uff0e", "\?\?/q.txt"},  // two of them
      {"files/\uff0e", "files/\uff0e", "files/?"},           // as file names
      {"files/\uff0e\uff0e", "files/\uff0e\uff0e", "files/\?\?"},
  };
  temp_dir tree;
  std::map<std::string, std::string> sent;
  std::vector<std::string> reported;
  bool windows = g_client == client_kind::WINDOWS;
  for (const entry& e : entries) {
    std::string content = std::string("bytes of ") + e.path;
    tree.file(e.path, content);
    if (e.look_alike != nullptr && windows) {
      reported.push_back(client_path(tree.root() + "/" + e.look_alike) + BECOMES_OTHER_PATH);
    } else {
      std::string wire = wire_path(tree.root() + "/" + (e.on_posix ? e.on_posix : e.path));
      sent["\\" + wire] = content;
    }
  }
  // The Windows build prints its lines in the ANSI code page, which shows each of these
  // characters by the same best fit.
  const std::pair<std::string, std::string> printed[] = {
      {"\uff0f", "/"}, {"\u2215", "/"}, {"\uff3c", "\\"}, {"\uff0e", "."}};
  for (std::string& line : reported) {
    for (const auto& [character, shown] : printed) {
      for (std::size_t at; (at = line.find(character)) != std::string::npos;)
        line.replace(at, character.size(), shown);
    }
  }
  script_server server;
  client_result result = upload(server, tree.root());
  const auto& requests = server.finish();
  EXPECT_EQ(sorted(result.lines()), sorted(reported));
  EXPECT_EQ(result.exit_status, windows ? 1 : 0);
  EXPECT_EQ(contents_by_name(requests), sent);
  EXPECT_EQ(conversation(requests).size(), sent.size() * 4) << "each file once: NIDE";
}

// Code page 932, the OEM code page of a Japanese locale: "表" is 0x95 0x5C, whose 0x5C is the
// second byte of the character, while "¥" becomes 0x5C itself, a backslash on the wire.
TEST(LookAlike, InATwoByteCodePageOnlyABackslashOfItsOwnCounts) {
  if (g_client != client_kind::NATIVE) GTEST_SKIP() << "the POSIX build's code page by locale";
  temp_dir tree;
  tree.file("\u8868.txt", "table");
  std::string yen = tree.file("\u00a5.txt", "yen");
  script_server server;
  client_result result = upload(server, tree.root(), "*.*", {}, {"LC_ALL=ja_JP.UTF-8"});
  const auto& requests = server.finish();
  EXPECT_EQ(result.output, yen + BECOMES_OTHER_PATH + "\n");
  EXPECT_EQ(result.exit_status, 1);
  std::map<std::string, std::string> expected = {
      {"\\" + wire_path(tree.root()) + "\\\x95\\.txt", "table"}};
  EXPECT_EQ(contents_by_name(requests), expected);
}

}  // namespace
