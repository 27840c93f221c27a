// The set of names the entries of one directory take on the server: exact bytes, through growth.
#include "transfer/name_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

bool add(name_set* set, const std::string& name) {
  return name_set_add(set, name.data(), name.size());
}

TEST(NameSet, HoldsEachNameOnceAsItsExactBytes) {
  name_set set;
  EXPECT_TRUE(add(&set, "??????.txt"));
  EXPECT_FALSE(add(&set, "??????.txt"));
  // Case, a prefix, a longer name and the empty name are all other names.
  for (const char* other : {"??????.TXT", "??????.tx", "??????.txt2", "", "\x82t\x82.txt"})
    EXPECT_TRUE(add(&set, other)) << other;
  EXPECT_FALSE(add(&set, ""));
  EXPECT_FALSE(add(&set, "\x82t\x82.txt"));
  EXPECT_EQ(set.count, 6u);
}

// Enough names to grow the table many times, each found again afterwards and no other taken
// for one of them.
TEST(NameSet, KeepsEveryNameThroughGrowth) {
  name_set set;
  const int count = 100000;
  for (int i = 0; i < count; ++i) ASSERT_TRUE(add(&set, "file" + std::to_string(i) + ".txt")) << i;
  for (int i = 0; i < count; ++i) ASSERT_FALSE(add(&set, "file" + std::to_string(i) + ".txt")) << i;
  for (int i = count; i < count + 100; ++i)
    EXPECT_TRUE(add(&set, "file" + std::to_string(i) + ".txt"));
  EXPECT_EQ(set.count, static_cast<std::size_t>(count + 100));
  EXPECT_LE(2 * set.count, set.slots.size());
}

}  // namespace
