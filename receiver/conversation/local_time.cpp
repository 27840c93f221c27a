#include "receiver/conversation/local_time.h"

namespace {

bool in_range(int value, int low, int high) { return value >= low && value <= high; }

}  // namespace

std::optional<std::time_t> announced_time(const file_info& info) {
  if (!in_range(info.year, 1900, 9999) || !in_range(info.month, 1, 12) ||
      !in_range(info.day, 1, 31) || !in_range(info.hour, 0, 23) || !in_range(info.minute, 0, 59) ||
      !in_range(info.second, 0, 59))
    return std::nullopt;

  std::tm local{};
  local.tm_year = info.year - 1900;
  local.tm_mon = info.month - 1;
  local.tm_mday = info.day;
  local.tm_hour = info.hour;
  local.tm_min = info.minute;
  local.tm_sec = info.second;
  local.tm_isdst = -1;  // whatever daylight-saving rule held at that date
  std::time_t moment = std::mktime(&local);
  // mktime carries a day past the month's end into the next month; such a date does not exist.
  // (A time in the hour skipped at the start of daylight-saving time moves by an hour, which is
  // the best reading of it.)
  if (local.tm_mon != info.month - 1 || local.tm_mday != info.day) return std::nullopt;
  return moment;
}
