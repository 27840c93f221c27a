// Whole lines on standard output and standard error, one at a time from any thread. Each is
// printed in the form chosen: prose, or one JSON object a line (log_line.h). A line printed with
// print_line is written at once, after every line held before it: scripts and tests read them
// while the receiver runs. The lines of files, many a second, are held with others
// (print_line_soon) and written together, LINE_DELAY after the first of them at the latest.
#pragma once

#include <chrono>
#include <cstdio>
#include <string_view>

#include "receiver/view/log_line.h"

enum class line_form { prose, json };

inline constexpr std::chrono::milliseconds LINE_DELAY{100};

// The form of the lines from now on; prose until it is set.
void set_line_form(line_form form);
line_form current_line_form();

// `line` in the form chosen.
void print_line(std::FILE* stream, const log_line& line);
// `line` in the form chosen, for standard output, written with the lines after it.
void print_line_soon(const log_line& line);
// `line` as it stands, in either form: the first line, which scripts wait for, and what a
// command prints before the receiver runs (--check, a bad command line).
void print_plain_line(std::FILE* stream, std::string_view line);
// Writes the lines held now.
void flush_lines();
