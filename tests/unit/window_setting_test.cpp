#include "front/window_setting.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseWindow, UnsetOrEmptyIsOneNumbersFromOneTo4096AreTakenAndAutoFollowsTheLink) {
  EXPECT_EQ(parse_window(nullptr), 1);
  EXPECT_EQ(parse_window(""), 1);
  const struct {
    const char* text;
    int window;
  } cases[] = {{"1", 1},
               {"8", 8},
               {"16", 16},
               {"64", 64},
               {"008", 8},
               {"0064", 64},
               {"65", 65},
               {"1000", 1000},
               {"4096", 4096},
               {"04096", 4096},
               {"auto", WINDOW_BY_LINK}};
  for (const auto& c : cases) EXPECT_EQ(parse_window(c.text), c.window) << c.text;
}

TEST(ParseWindow, AnythingElseIsRefused) {
  for (const char* text : {"0", "4097", "10000", "000", "-1", "+8", " 8", "8 ", "8x", "x", "1e1",
                           "0x10", "99999999999999999999", "4294967304", "AUTO", "auto ", "Auto"})
    EXPECT_EQ(parse_window(text), -1) << '"' << text << '"';
}

}  // namespace
