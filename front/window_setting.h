// Reading KELT_WINDOW, the one setting kelt takes from its environment.
#pragma once

// The number of requests kelt may keep unanswered on its connection: 1 (each reply awaited, as
// without the setting) when `text` is null or empty, else `text` as a decimal number from 1 to
// MAX_WINDOW, digits only. -1 for anything else.
int parse_window(const char* text);
