// The last-write time a client announces is a broken-down local date and time; the receiver
// reads it as its own local time.
#pragma once

#include <ctime>
#include <optional>

#include "receiver/conversation/request.h"

// The moment `info` names, or nullopt when its fields are no date and time (month 13, 30
// February, a year before 1900 or after 9999, ...).
std::optional<std::time_t> announced_time(const file_info& info);
