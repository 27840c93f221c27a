#include "receiver/service/over_capacity.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using clock_type = capacity_bursts::clock;
using std::chrono::milliseconds;

// What happens at a time: a client refused, or a turn of the accept loop with or without room.
struct event {
  int at_ms;
  enum { refused, turn_full, turn_room } what;
  // For a refusal: whether it has a line of its own. For a turn: the line due, if any.
  bool line = false;
  std::uint64_t more = 0;
  std::uint64_t seconds = 0;
  bool still_full = false;
};

TEST(CapacityBursts, ABurstHasOneLineAtOnceAndOneThatCountsTheRest) {
  struct scenario {
    const char* what;
    std::vector<event> events;
  };
  const std::vector<scenario> scenarios = {
      {"a lone refusal: its line, and none after",
       {{0, event::refused, true}, {100, event::turn_full}, {1200, event::turn_room}}},
      {"a burst ends once a slot is free and the refusals have stopped for a second",
       {{0, event::refused, true},
        {10, event::refused},
        {20, event::refused},
        {30, event::turn_room},  // room, but refusals were just now
        {900, event::turn_full},
        {1100, event::turn_full},  // quiet, but still full
        {1500, event::turn_room, true, 2, 1, false},
        {1600, event::refused, true}}},  // a new burst
      {"a burst that goes on is summed up every minute",
       {{0, event::refused, true},
        {30000, event::refused},
        {59000, event::refused},
        {59999, event::turn_full},
        {60000, event::turn_full, true, 2, 29, true},
        {61000, event::refused},
        {120000, event::turn_full, true, 1, 1, true},
        {121500, event::turn_room},  // the end: nothing since the last summary
        {121600, event::refused, true}}},
      {"a minute with no refusal but the first has nothing to sum up",
       {{0, event::refused, true}, {60000, event::turn_full}, {61000, event::turn_room}}},
  };
  for (const scenario& s : scenarios) {
    capacity_bursts bursts;
    const clock_type::time_point start = clock_type::now();
    int turn = 0;
    for (const event& e : s.events) {
      const clock_type::time_point now = start + milliseconds(e.at_ms);
      if (e.what == event::refused) {
        EXPECT_EQ(bursts.refused(now), e.line) << s.what << ", at " << e.at_ms;
        continue;
      }
      ++turn;
      const auto due = bursts.due(e.what == event::turn_room, now);
      ASSERT_EQ(due.has_value(), e.line) << s.what << ", turn " << turn;
      if (!due) continue;
      EXPECT_EQ(due->more, e.more) << s.what;
      EXPECT_EQ(due->seconds, e.seconds) << s.what;
      EXPECT_EQ(due->still_full, e.still_full) << s.what;
    }
  }
}

TEST(CapacityBursts, TheAcceptLoopWakesWhenALineMayBeDueAndNotBefore) {
  capacity_bursts bursts;
  const clock_type::time_point start = clock_type::now();
  EXPECT_EQ(bursts.next_check(start), std::nullopt);
  bursts.refused(start);
  bursts.refused(start + milliseconds(200));
  EXPECT_EQ(bursts.next_check(start + milliseconds(300)), start + milliseconds(1200));
  // Once the quiet second is over, only a freed slot (which wakes the loop by itself) or the
  // minute's summary can end it: no busy waiting while the receiver stays full.
  EXPECT_EQ(bursts.next_check(start + milliseconds(1300)), start + BURST_REPORT);
  ASSERT_TRUE(bursts.end());
  EXPECT_EQ(bursts.next_check(start + milliseconds(1300)), std::nullopt);
  EXPECT_EQ(bursts.end(), std::nullopt);
}

}  // namespace
