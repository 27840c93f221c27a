// Names ending in a dot or a space, which a plain Windows path drops ("trail.txt." would open
// "trail.txt", and "onlydot.txt." nothing): every entry goes as itself with its own bytes, beside
// a neighbour with the shorter name or alone, as a file or as a directory. Wine drops them as
// Windows does; on POSIX they are names like any other, and the native build runs the same case.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/e2e.h"

namespace {

// The bytes the server received for each name, the DATA of every file put after its NAME.
std::map<std::string, std::string> contents_by_name(const std::vector<recorded_request>& requests) {
  std::map<std::string, std::string> contents;
  std::string* current = nullptr;
  for (const auto& r : requests) {
    if (r.code == PKT_NAME && !r.payload.empty())
      current = &contents[std::string(r.payload.begin(), r.payload.end() - 1)];
    else if (r.code == PKT_DATA && current != nullptr)
      current->append(r.payload.begin(), r.payload.end());
  }
  return contents;
}

TEST(TrailingNames, EveryNameEndingInADotOrASpaceGoesAsItselfWithItsOwnBytes) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"trail.txt", "the plain neighbour"},
      {"trail.txt.", "the one with a dot"},
      {"space.txt", "plain"},
      {"space.txt ", "the one with a space"},
      {"onlydot.txt.", "no neighbour"},
      {"mixed. .", "dots and a space"},
      {"dir/inner.txt", "in dir"},
      {"dir./inner.txt", "in dir and a dot"},
      {"dir /inner.txt", "in dir and a space"},
      {"lone./deeper /end.", "below two such directories"},
      {".../x.txt", "in a directory of three dots"},
  };
  temp_dir tree;
  std::map<std::string, std::string> expected;
  for (const auto& [name, content] : files) {
    tree.file(name, content);
    expected[sent_name(tree.root() + "/" + name)] = content;
  }
  script_server server;
  client_result result = upload(server, tree.root());
  const auto& requests = server.finish();
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(contents_by_name(requests), expected);
  EXPECT_EQ(conversation(requests).size(), files.size() * 4) << "each file once: NIDE";
}

}  // namespace
