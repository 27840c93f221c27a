/*
 * Folds refusals into at most one open burst, held as a count and three times. refused() opens it
 * and counts what follows, due() and end() turn the count into a line through take(), and
 * next_check() says when to ask due() again.
 */
#include "receiver/service/over_capacity.h"

#include <algorithm>

bool capacity_bursts::refused(clock::time_point now) {
  last_ = now;
  if (open_) {
    if (more_++ == 0) since_ = now;
    return false;
  }
  open_ = true;
  more_ = 0;
  report_at_ = now + BURST_REPORT;
  return true;
}

std::optional<capacity_bursts::summary> capacity_bursts::due(bool room, clock::time_point now) {
  if (!open_) return std::nullopt;
  const bool ended = room && now - last_ >= BURST_QUIET;
  if (!ended && now < report_at_) return std::nullopt;
  return take(ended, now);
}

std::optional<capacity_bursts::summary> capacity_bursts::end() {
  if (!open_) return std::nullopt;
  return take(true, clock::now());
}

std::optional<capacity_bursts::summary> capacity_bursts::take(bool ended, clock::time_point now) {
  std::optional<summary> line;
  if (more_ > 0) {
    // Rounded up, then raised to 1: 2.3 seconds gives 3, and a single counted refusal, whose span
    // is 0, gives 1.
    const auto span = std::chrono::ceil<std::chrono::seconds>(last_ - since_).count();
    line = summary{more_, static_cast<std::uint64_t>(std::max<long>(span, 1)), !ended};
  }
  more_ = 0;
  report_at_ = now + BURST_REPORT;
  open_ = !ended;
  return line;
}

std::optional<capacity_bursts::clock::time_point> capacity_bursts::next_check(
    clock::time_point now) const {
  if (!open_) return std::nullopt;
  // Once the quiet time has passed, only a freed slot (which wakes the loop anyway) or the next
  // report can end it.
  const clock::time_point quiet = last_ + BURST_QUIET;
  // A `quiet` already past must not be returned, or a receiver still full would wake without
  // pause.
  return now < quiet ? std::min(quiet, report_at_) : report_at_;
}
