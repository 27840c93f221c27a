// kelt-recv --check: the settings read as the service would read them, and nothing more.
#pragma once

#include <string>
#include <vector>

#include "receiver/service/options.h"

struct settings_check {
  bool ok = false;
  std::vector<std::string> lines;  // what the receiver would run with, or the error
};

// Makes ready what the options name (the code page, the clients file loaded with them) without
// opening the root or binding a port, and says what the receiver would run with.
settings_check check_settings(const receiver_options& options);
