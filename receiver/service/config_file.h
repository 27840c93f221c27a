// The receiver's settings file: the long options as `name = value` lines. A line whose first
// character other than a blank is '#' is a comment, and so is a blank line; an option that may be
// given more than once takes a line per value. Only the form of each line is checked here; what
// the names and values mean is the command line's business (options.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct config_entry {
  std::string name;   // the long option without its dashes
  std::string value;  // with the blanks around it taken off
  int line = 0;       // counted from 1
};

struct config_parse {
  std::vector<config_entry> entries;  // in the order of the file
  std::string error;                  // "LINE: why" for the first line that is not well formed
};

// The entries of a settings file's text.
config_parse parse_config_text(std::string_view text);

// The settings file is read whole; a larger one is refused.
inline constexpr std::size_t CONFIG_FILE_MAX = 1 << 20;

// A file of one entry a line (the rules file, the roster): each line that has words, with its
// number (from 1) and its words, blank-separated, up to a word that begins with '#'. A byte
// order mark first, as a Windows editor saves the file, is skipped.
struct word_line {
  int number = 0;
  std::vector<std::string_view> words;  // into the text
};
std::vector<word_line> word_lines(std::string_view text);

// Reads the file at `path` into `text`; false, with the reason in `error`, when it cannot.
bool read_config_file(const std::string& path, std::string& text, std::string& error);
