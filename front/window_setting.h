// Reading KELT_WINDOW, the one setting kelt takes from its environment.
#pragma once

// What `auto` gives: a window sized by the link.
constexpr int WINDOW_BY_LINK = 0;

// The number of requests kelt may keep unanswered on its connection: 1 (each reply awaited, as
// without the setting) when `text` is null or empty, `text` as a decimal number from 1 to
// MAX_WINDOW, digits only, or WINDOW_BY_LINK for "auto". -1 for anything else.
int parse_window(const char* text);
