// Whole lines on standard output and standard error, one at a time from any thread, flushed at
// once: scripts and tests read them while the receiver runs.
#pragma once

#include <cstdio>
#include <string_view>

void print_line(std::FILE* stream, std::string_view line);
