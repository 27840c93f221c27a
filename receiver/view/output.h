// Whole lines on standard output and standard error, one at a time from any thread. A line
// printed with print_line is written at once, after every line held before it: scripts and tests
// read them while the receiver runs. The lines of files, many a second, are held with others
// (print_line_soon) and written together, LINE_DELAY after the first of them at the latest.
#pragma once

#include <chrono>
#include <cstdio>
#include <string_view>

inline constexpr std::chrono::milliseconds LINE_DELAY{100};

void print_line(std::FILE* stream, std::string_view line);
// A line for standard output, written with the lines after it.
void print_line_soon(std::string_view line);
// Writes the lines held now.
void flush_lines();
