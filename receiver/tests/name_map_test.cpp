#include "receiver/name_map.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(map_name, turns_client_names_into_paths_below_the_root) {
  struct {
    std::string name;
    std::string path;
  } cases[] = {
      {"in\\\\data\\a.txt", "in/data/a.txt"},  // prefix + '\' + an absolute POSIX path
      {"\\data\\a.txt", "data/a.txt"},         // no prefix
      {"in\\C:\\data\\a.txt", "in/C/data/a.txt"},
      {"z:/x", "z/x"},
      {"a/./b//c\\.\\d", "a/b/c/d"},
      {"/tmp/abs.txt", "tmp/abs.txt"},
      {"..a\\b..\\...\\.hidden", "..a/b../.../.hidden"},
      {"C:foo", "C:foo"},  // not a drive component, an ordinary name
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      {std::string(255, 'n'), std::string(255, 'n')},
  };
  for (const auto& c : cases) {
    mapped_name mapped = map_name(c.name);
    EXPECT_EQ(mapped.refusal, "") << c.name;
    EXPECT_EQ(mapped.display, c.path) << c.name;
  }
}

TEST(map_name, refuses_names_that_could_leave_the_root_or_name_nothing) {
  struct {
    std::string name;
    std::string reason;
  } cases[] = {
      {"..\\escape.txt", "parent directory in name"},
      {"in\\..\\..\\escape.txt", "parent directory in name"},
      {"a/..\\../b", "parent directory in name"},
      {"C:\\..\\x", "parent directory in name"},
      {"..", "parent directory in name"},
      {"", "empty name"},
      {"\\", "empty name"},
      {".\\./\\", "empty name"},
      {"a\x01"
       "b",
       "control character in name"},
      {"tab\there", "control character in name"},
      {"del\x7f", "control character in name"},
      {std::string("a\0b", 3), "control character in name"},
      {"c1\xC2\x85", "control character in name"},
      {std::string(256, 'n'), "name component too long"},
      {std::string(5000, 'a'), "name too long"},
      {"dir\\.kelt-recv-1-2.tmp", "reserved name"},
  };
  for (const auto& c : cases) {
    mapped_name mapped = map_name(c.name);
    EXPECT_EQ(mapped.refusal, c.reason) << c.name;
    EXPECT_TRUE(mapped.components.empty()) << c.name;
  }
}

TEST(map_name, shows_refused_names_on_one_line) {
  mapped_name mapped = map_name("bad\nname\x01");
  EXPECT_EQ(mapped.display, "bad\\x0Aname\\x01");
  mapped_name long_name = map_name(std::string(5000, 'a'));
  EXPECT_LT(long_name.display.size(), 300u);
}

TEST(oem_decoder, decodes_the_clients_code_page_before_splitting) {
  oem_decoder cp437(437);
  ASSERT_TRUE(cp437.valid());
  EXPECT_EQ(map_oem_name(cp437, "in\\caf\x82.txt").display, "in/caf\xC3\xA9.txt");
  EXPECT_EQ(map_oem_name(cp437,
                         "a\x05"
                         "b")
                .refusal,
            "control character in name");

  oem_decoder cp850(850);
  EXPECT_EQ(map_oem_name(cp850, "\x9D").display, "\xC3\x98");  // 0x9D is a currency sign in 437

  // In code page 932 a second byte can be 0x5C, the backslash: 0x95 0x5C is one character.
  oem_decoder cp932(932);
  ASSERT_TRUE(cp932.valid());
  mapped_name mapped = map_oem_name(cp932, "d\\\x95\x5C");
  EXPECT_EQ(mapped.refusal, "");
  EXPECT_EQ(mapped.display, "d/\xE8\xA1\xA8");
}

TEST(oem_decoder, refuses_bytes_that_are_no_text_in_the_code_page) {
  oem_decoder utf8(65001);
  ASSERT_TRUE(utf8.valid());
  EXPECT_EQ(map_oem_name(utf8, "\xC3\xA9").display, "\xC3\xA9");
  mapped_name mapped = map_oem_name(utf8, "a\xFF");
  EXPECT_EQ(mapped.refusal, "not valid in code page 65001");
  EXPECT_EQ(mapped.display, "a\\xFF");
  EXPECT_TRUE(mapped.components.empty());
}

TEST(oem_decoder, is_invalid_for_an_unknown_code_page) { EXPECT_FALSE(oem_decoder(99999).valid()); }

}  // namespace
