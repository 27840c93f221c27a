#include "receiver/conversation/name_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

TEST(NameSet, TellsANameDoneBeforeFromANewOne) {
  name_set done;
  EXPECT_TRUE(done.insert("a/b.txt"));
  EXPECT_TRUE(done.insert("a/c.txt"));
  EXPECT_TRUE(done.insert(""));
  EXPECT_FALSE(done.insert("a/b.txt"));
  EXPECT_FALSE(done.insert(""));
  for (int i = 0; i < 10000; ++i) EXPECT_TRUE(done.insert("f" + std::to_string(i)));
  for (int i = 0; i < 10000; ++i) EXPECT_FALSE(done.insert("f" + std::to_string(i)));
}

// Names a client picked so that their plain hashes share the low bits that would pick a slot:
// each insert still looks at a slot or two, not at every name before it.
TEST(NameSet, NamesChosenToCollideDoNotMakeInsertsSlow) {
  std::vector<std::string> chosen;
  for (unsigned n = 0; chosen.size() < 1024; ++n) {
    std::string name = "x/" + std::to_string(n);
    if ((std::hash<std::string_view>{}(name)&0xFFF) == 0) chosen.push_back(std::move(name));
  }
  name_set done;
  for (const std::string& name : chosen) EXPECT_TRUE(done.insert(name));
  for (const std::string& name : chosen) EXPECT_FALSE(done.insert(name));
  // About 2,048 with the keys spread; half a million had they stayed on one run of slots.
  EXPECT_LT(done.probes(), 4 * 2 * chosen.size());
}

}  // namespace
