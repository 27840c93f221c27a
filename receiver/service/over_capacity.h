// Clients closed at once because every slot is taken, reported a burst at a time rather than a
// line each: a fleet that starts at once can bring hundreds in a second. A burst begins with a
// refusal while none is open, and that refusal has its line at once; the rest are counted, and
// one line says how many more there were when the burst ends (a slot is free again and no client
// has been refused for BURST_QUIET), or every BURST_REPORT while it goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

inline constexpr std::chrono::milliseconds BURST_QUIET{1000};
inline constexpr std::chrono::seconds BURST_REPORT{60};

class capacity_bursts {
 public:
  using clock = std::chrono::steady_clock;

  // What a burst's line tells: the clients refused since its first (or its last line), over
  // how many seconds, and whether the burst goes on.
  struct summary {
    std::uint64_t more = 0;
    std::uint64_t seconds = 0;  // from the first of them to the last, rounded up, at least 1
    bool still_full = false;
  };

  // A client refused at `now`: true when it begins a burst, and so has a line of its own.
  bool refused(clock::time_point now);
  // The line that ends the burst (`room`: a slot is free now), or sums it up while it goes on,
  // when one is due at `now`.
  std::optional<summary> due(bool room, clock::time_point now);
  // The line of the burst open, if it has one, as the receiver stops.
  std::optional<summary> end();
  // When due() may next have a line, as of `now`: the accept loop wakes then (and whenever a
  // slot is freed). Nullopt without a burst.
  std::optional<clock::time_point> next_check(clock::time_point now) const;

 private:
  std::optional<summary> take(bool ended, clock::time_point now);

  bool open_ = false;
  std::uint64_t more_ = 0;
  clock::time_point since_;  // the burst's first refusal, or its last line
  clock::time_point last_;   // the last refusal
  clock::time_point report_at_;
};
