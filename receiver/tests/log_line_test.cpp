/*
 * Checks how a log_line becomes JSON: the order of its fields, the UTC time stamp, and the
 * escaping of text from clients. Whether a line keeps its fields depends on a form set for the
 * whole process, so the fixture chooses JSON around its tests, and the last test runs without it
 * to see the prose form.
 */
#include "receiver/view/log_line.h"

#include <gtest/gtest.h>

#include "receiver/view/output.h"
#include "time_zone.h"

namespace {

// The lines keep their fields only while the JSON form is chosen.
class LogLineTest : public ::testing::Test {
 protected:
  void SetUp() override { set_line_form(line_form::json); }
  // The form outlives the test. Left at JSON, it would make ProseLinesKeepNoFields fail when that
  // runs later in the same process.
  void TearDown() override { set_line_form(line_form::prose); }
};

TEST_F(LogLineTest, AJsonLineHasItsTimeEventFieldsInOrderAndMessage) {
  time_zone far_east("Pacific/Kiritimati");  // the time is UTC all the same
  log_line line("refused", "refused a\"b\\c\x01: why");
  line.add("connection", std::uint64_t{7})
      .add("name", "a\"b\\c\x01")
      .add_flag("again", true)
      .add_flag("unflushed", false);
  // The second number is nanoseconds: 5000 of them are 5 microseconds, printed as .000005. The
  // byte 0x01 first becomes the four characters \x01, whose backslash JSON then doubles, while the
  // quote and the backslash of the name are escaped once, by JSON.
  EXPECT_EQ(json_line(line, {1798947851, 5000}),
            "{\"time\":\"2027-01-03T03:44:11.000005Z\",\"event\":\"refused\",\"connection\":7,"
            "\"name\":\"a\\\"b\\\\c\\\\x01\",\"again\":true,\"unflushed\":false,"
            "\"message\":\"refused a\\\"b\\\\c\\\\x01: why\"}");
}

TEST_F(LogLineTest, TextsAreValidUtf8JsonWhateverBytesTheyHold) {
  // The text with a zero byte is built with its length, as a plain literal would end at that byte.
  struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\\\\xFF\""},      // no UTF-8: the prose lines' escape, then JSON's
      {"rtl\u202E", "\"rtl\\\\u202E\""},  // invisible
      {"tab\tnew\nline", "\"tab\\\\x09new\\\\x0Aline\""},
      {std::string("nul\0", 4), "\"nul\\\\x00\""},
  };
  for (const auto& c : cases) {
    log_line line("stored", "");
    line.add("name", c.text);
    const std::string json = json_line(line, {0, 0});
    // The commas on both sides pin the whole value; one follows because the message comes after
    // the added fields.
    const std::string expected = ",\"name\":" + c.json + ",";
    EXPECT_NE(json.find(expected), std::string::npos) << json;
  }
  EXPECT_EQ(json_string("a\"\\\x1f"), "\"a\\\"\\\\\\u001F\"");
}

TEST(LogLine, ProseLinesKeepNoFields) {
  log_line line("stored", "stored a (1 bytes)");
  line.add("name", "a").add("bytes", std::uint64_t{1});
  EXPECT_TRUE(line.fields().empty());
}

}  // namespace
