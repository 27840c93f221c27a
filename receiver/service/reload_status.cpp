/*
 * Keeps the last failure as finished text, stamped with the local time when failed() runs, which
 * with() appends to a status after a semicolon.
 */
#include "receiver/service/reload_status.h"

#include <ctime>

void reload_status::failed(const std::string& why) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char when[32] = "";
  if (localtime_r(&now, &local) != nullptr) std::strftime(when, sizeof when, "%F %T", &local);
  failure_ = std::string("the reload at ") + when + " failed: " + why;
}

std::string reload_status::with(const std::string& status) const {
  return failure_.empty() ? status : status + "; " + failure_;
}
