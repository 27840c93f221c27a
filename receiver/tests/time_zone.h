// Runs a test in a given time zone and puts the previous one back afterwards.
#pragma once

#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

class time_zone {
 public:
  explicit time_zone(const char* zone) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~time_zone() {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  time_zone(const time_zone&) = delete;
  time_zone& operator=(const time_zone&) = delete;

 private:
  std::optional<std::string> saved_;
};
