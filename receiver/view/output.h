// Whole lines on standard output and standard error, one at a time from any thread, flushed at
// once: scripts and tests read them while the receiver runs. Each is printed in the form chosen:
// prose, or one JSON object a line (log_line.h).
#pragma once

#include <cstdio>
#include <string_view>

#include "receiver/view/log_line.h"

enum class line_form { prose, json };

// The form of the lines from now on; prose until it is set.
void set_line_form(line_form form);
line_form current_line_form();

// `line` in the form chosen.
void print_line(std::FILE* stream, const log_line& line);
// `line` as it stands, in either form: the first line, which scripts wait for, and what a
// command prints before the receiver runs (--check, a bad command line).
void print_plain_line(std::FILE* stream, std::string_view line);
