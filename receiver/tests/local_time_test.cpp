/*
 * Checks that announced_time turns the separate date and time fields of a file_info into a time_t
 * by the local time zone, and gives an empty optional for fields that name no real moment. A table
 * of accepted moments runs under several zones, and one of rejected fields under UTC. The zone is
 * not an argument of the call, so a time_zone object has to exist before it.
 */
#include "receiver/conversation/local_time.h"

#include <gtest/gtest.h>

#include "time_zone.h"

namespace {

// The leading 0 fills the one field that is neither date nor time.
file_info at(int year, int month, int day, int hour, int minute, int second) {
  return file_info{0, year, month, day, hour, minute, second};
}

TEST(AnnouncedTime, ReadsTheFieldsAsLocalTimeOfTheReceiver) {
  struct {
    const char* zone;
    file_info info;
    std::time_t expected;
  } cases[] = {
      {"UTC0", at(2021, 6, 15, 10, 20, 30), 1623752430},
      {"America/New_York", at(2021, 6, 15, 10, 20, 30), 1623752430 + 4 * 3600},  // summer
      {"America/New_York", at(2021, 1, 15, 10, 20, 30), 1610706030 + 5 * 3600},  // winter
      {"UTC0", at(2024, 2, 29, 23, 59, 58), 1709251198},
      {"UTC0", at(1900, 1, 1, 0, 0, 0), -2208988800},  // what a client sends without a status
  };
  // New York is four hours behind UTC in June and five in January, so the same clock reading is a
  // later moment there and 4 * 3600 or 5 * 3600 seconds are added.
  for (const auto& c : cases) {
    time_zone zone(c.zone);
    std::optional<std::time_t> moment = announced_time(c.info);
    ASSERT_TRUE(moment) << c.zone << " " << c.info.year;
    EXPECT_EQ(*moment, c.expected) << c.zone << " " << c.info.year << "-" << c.info.month;
  }
}

// February 29 fails here for 2021 but passes above for 2024, so the day is checked against month
// and year. Second 60 is refused too, and 1899 lies just below the earliest accepted year.
TEST(AnnouncedTime, RejectsFieldsThatAreNoDateAndTime) {
  time_zone zone("UTC0");
  const file_info cases[] = {
      at(2021, 0, 1, 0, 0, 0),   at(2021, 13, 1, 0, 0, 0), at(2021, 2, 29, 0, 0, 0),
      at(2021, 4, 31, 0, 0, 0),  at(2021, 1, 0, 0, 0, 0),  at(2021, 1, 1, 24, 0, 0),
      at(2021, 1, 1, 0, 60, 0),  at(2021, 1, 1, 0, 0, 60), at(2021, 1, 1, -1, 0, 0),
      at(1899, 12, 31, 0, 0, 0), at(10000, 1, 1, 0, 0, 0),
  };
  for (const file_info& info : cases)
    EXPECT_FALSE(announced_time(info)) << info.year << "-" << info.month << "-" << info.day << " "
                                       << info.hour << ":" << info.minute << ":" << info.second;
}

}  // namespace
