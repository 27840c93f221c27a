#include "front/window_setting.h"

#include <cstring>

#include "transport/window.h"

int parse_window(const char* text) {
  if (text == nullptr || *text == '\0') return 1;
  if (std::strcmp(text, "auto") == 0) return WINDOW_BY_LINK;
  int value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    // Leading zeros keep the value small; anything past the limit is refused at once.
    if (value > MAX_WINDOW) return -1;
  }
  return value < 1 ? -1 : value;
}
