#include "receiver/conversation/name_map.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MapName, TurnsClientNamesIntoPathsBelowTheRoot) {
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
      // Near the reserved name, but not it in any case.
      {".kelt-rec", ".kelt-rec"},
      {"a.kelt-recv", "a.kelt-recv"},
      {".kelt_recv\\ .kelt-recv", ".kelt_recv/ .kelt-recv"},
      {".kel\xC3\xBE-recv", ".kel\xC3\xBE-recv"},
  };
  for (const auto& c : cases) {
    mapped_name mapped = map_name(c.name);
    EXPECT_EQ(mapped.refusal, "") << c.name;
    EXPECT_EQ(mapped.display, c.path) << c.name;
  }
}

TEST(MapName, RefusesNamesThatCouldLeaveTheRootOrNameNothing) {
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
      // The reserved name in any letter case, and with what a root that ignores case drops.
      {".KELT-RECV\\x", "reserved name"},
      {".Kelt-Recv", "reserved name"},
      {"in\\.kElT-rEcV-1-2.tmp", "reserved name"},
      {".kelt-recv.", "reserved name"},
      {".kelt-recv ", "reserved name"},
      {".KELT-RECV. . ", "reserved name"},
      {".\u212Aelt-recv", "reserved name"},   // the Kelvin sign
      {".kelt\u00AD-recv", "reserved name"},  // a soft hyphen, invisible
      {"\u200B.kelt-recv", "reserved name"},  // a zero-width space
  };
  for (const auto& c : cases) {
    mapped_name mapped = map_name(c.name);
    EXPECT_EQ(mapped.refusal, c.reason) << c.name;
    EXPECT_TRUE(mapped.components.empty()) << c.name;
  }
}

TEST(MapName, ShowsRefusedNamesOnOneLine) {
  mapped_name mapped = map_name("bad\nname\x01");
  EXPECT_EQ(mapped.display, "bad\\x0Aname\\x01");
  mapped_name long_name = map_name(std::string(5000, 'a'));
  EXPECT_LT(long_name.display.size(), 300u);
}

// An accepted name is stored as it came; what would make its line read otherwise is escaped.
TEST(MapName, StoresBidirectionalControlsAndShowsThemEscaped) {
  mapped_name mapped = map_name("in\\invoice\u202Etxt.exe");
  ASSERT_EQ(mapped.refusal, "");
  EXPECT_EQ(mapped.components.back(), "invoice\u202Etxt.exe");
  EXPECT_EQ(mapped.display, "in/invoice\\u202Etxt.exe");
}

TEST(Printable, EscapesControlsBidirectionalControlsAndWhatIsNoUtf8) {
  struct {
    std::string text;
    std::string ascii;  // with ascii_only
    std::string utf8;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"tab\there\x7F", "tab\\x09here\\x7F", "tab\\x09here\\x7F"},
      {"caf\xC3\xA9", "caf\\xC3\\xA9", "caf\xC3\xA9"},
      {"\u0085", "\\xC2\\x85", "\\u0085"},  // NEL, a C1 control
      {"a\u202Eb\u2066c\u200F", "a\\xE2\\x80\\xAEb\\xE2\\x81\\xA6c\\xE2\\x80\\x8F",
       "a\\u202Eb\\u2066c\\u200F"},
      {"line\u2028break", "line\\xE2\\x80\\xA8break", "line\\u2028break"},
      {"\xF0\x9F\x98\x80", "\\xF0\\x9F\\x98\\x80", "\xF0\x9F\x98\x80"},
      {"bad\xFF\xC3", "bad\\xFF\\xC3", "bad\\xFF\\xC3"},
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.text, true), c.ascii) << c.text;
    EXPECT_EQ(printable(c.text, false), c.utf8) << c.text;
  }
}

TEST(OemDecoder, DecodesTheClientsCodePageBeforeSplitting) {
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

TEST(OemDecoder, RefusesBytesThatAreNoTextInTheCodePage) {
  oem_decoder utf8(65001);
  ASSERT_TRUE(utf8.valid());
  EXPECT_EQ(map_oem_name(utf8, "\xC3\xA9").display, "\xC3\xA9");
  mapped_name mapped = map_oem_name(utf8, "a\xFF");
  EXPECT_EQ(mapped.refusal, "not valid in code page 65001");
  EXPECT_EQ(mapped.display, "a\\xFF");
  EXPECT_TRUE(mapped.components.empty());
}

// UTF-8 exactly as Unicode defines it, at the edges of every range.
TEST(OemDecoder, TakesUtf8Strictly) {
  oem_decoder utf8(65001);
  const std::string well_formed[] = {
      "\x7F",              // U+007F
      "\xC2\xA0",          // U+00A0
      "\xDF\xBF",          // U+07FF
      "\xE0\xA0\x80",      // U+0800
      "\xED\x9F\xBF",      // U+D7FF, below the surrogates
      "\xEE\x80\x80",      // U+E000, above them
      "\xEF\xBF\xBF",      // U+FFFF
      "\xF0\x90\x80\x80",  // U+10000
      "\xF4\x8F\xBF\xBF",  // U+10FFFF, the last
  };
  for (const std::string& text : well_formed)
    EXPECT_EQ(utf8.decode("a" + text), "a" + text) << printable(text, true);
  const std::string ill_formed[] = {
      "\xF4\x90\x80\x80",          // U+110000, above the last
      "\xF7\xBF\xBF\xBF",          // a four-byte form beyond it
      "\xF8\x88\x80\x80\x80",      // a five-byte form
      "\xFC\x84\x80\x80\x80\x80",  // a six-byte form
      "\xC0\xAF",                  // '/' in two bytes (overlong)
      "\xC1\xBF",                  // overlong
      "\xE0\x80\xAF",              // '/' in three bytes
      "\xE0\x9F\xBF",              // U+07FF in three bytes
      "\xF0\x80\x80\xAF",          // '/' in four bytes
      "\xF0\x8F\xBF\xBF",          // U+FFFF in four bytes
      "\xED\xA0\x80",              // U+D800, a surrogate
      "\xED\xBF\xBF",              // U+DFFF
      "\xED\xA0\xBD\xED\xB8\x80",  // a surrogate pair written as two characters
      "\x80",                      // a continuation alone
      "\xC3",                      // cut short
      "\xE2\x82",                  // cut short
      "\xE2\x28\xA1",              // a continuation missing
      "\xFE",
      "\xFF",
  };
  for (const std::string& text : ill_formed) {
    EXPECT_EQ(utf8.decode("a" + text + "b"), std::nullopt) << printable(text, true);
    mapped_name mapped = map_oem_name(utf8, "in\\" + text);
    EXPECT_EQ(mapped.refusal, "not valid in code page 65001") << printable(text, true);
  }
}

TEST(OemDecoder, IsInvalidForAnUnknownCodePage) { EXPECT_FALSE(oem_decoder(99999).valid()); }

}  // namespace
