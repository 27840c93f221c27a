// The roster: the clients expected, each with how often it must upload. A client on it without
// a clean run within its period is missing. Read from a file of its own (--roster), one client
// a line: `NAME [PERIOD]`, NAME as the clients table names it, PERIOD a number and m, h, d or w
// (or hourly, daily, weekly; daily when left out), and `#` comments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::int64_t DEFAULT_ROSTER_PERIOD = 86400;  // seconds: daily

struct roster_entry {
  std::string name;
  std::int64_t period = DEFAULT_ROSTER_PERIOD;  // seconds
};

struct client_roster {
  std::string file;
  std::vector<roster_entry> clients;  // in the file's order, each name once
};

// Reads a roster from `text`, the contents of `file`. False, with `error` "FILE:LINE: why", at the
// first bad line or a name given twice. An empty roster is allowed: nobody is expected.
bool parse_roster(std::string_view text, const std::string& file, client_roster& roster,
                  std::string& error);
// Reads the roster file at `path`; false, with `error` set, when it cannot be read or is bad.
bool load_roster(const std::string& path, client_roster& roster, std::string& error);
