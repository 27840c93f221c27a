/*
 * Pins which number parse_port reads from a text, and that a text not starting as a number yields
 * the caller's fallback, here 7.
 */
#include "front/port.h"

#include <gtest/gtest.h>

namespace {

struct port_case {
  const char* text;
  unsigned expected;
};

TEST(ParsePort, KeepsTheLowSixteenBitsOfTheScannedValue) {
  // The result wraps modulo 65536: 70000 - 65536 is 4464, and -70000 + 2 * 65536 is 61072.
  const port_case cases[] = {
      {"900", 900},    {"  \t900", 900},  {"+900", 900},
      {"-1", 65535},   {"65535", 65535},  {"65536", 0},
      {"70000", 4464}, {"-70000", 61072}, {"99999999999999999999", 65535},
      {"900abc", 900}, {"0009", 9},       {"-0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text, 7), c.expected) << c.text;
}

TEST(ParsePort, TextWithoutDigitsGivesTheFallback) {
  for (const char* text : {"", "abc", "-", "+", " ", "- 5", "x900"})
    EXPECT_EQ(parse_port(text, 7), 7u) << '"' << text << '"';
}

}  // namespace
