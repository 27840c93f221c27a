/*
 * Reads a small text file whole into a string and cuts such text into numbered lines, either as
 * name and value pairs or as blank-separated words. Reading and parsing are separate steps: a
 * caller fills the string first, then hands it to one of the two parsers, which do no I/O. The
 * pair parser stops at the first malformed line, while the word parser has no failure of its own.
 * Its words are views, so the string must outlive them unchanged.
 */
#include "receiver/service/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "receiver/base/text.h"
#include "receiver/base/unique_fd.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Lower-case letters, digits and dashes, beginning with a letter: the long options' names.
bool is_name(std::string_view name) {
  if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

config_parse parse_config_text(std::string_view text) {
  config_parse result;
  // A file last saved by a Windows editor may begin with a byte order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  int number = 0;
  while (!text.empty()) {
    // Counted before any line is skipped, so comments and blank lines keep later numbers true to
    // the file.
    ++number;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves `end` at npos, where `end + 1` would wrap to 0, remove
    // nothing and loop for ever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Drops the entries gathered so far, so a failed parse never yields half the settings.
    auto fail = [&](const std::string& why) {
      result.entries.clear();
      result.error = std::to_string(number) + ": " + why;
      return result;
    };
    if (line.find('\0') != std::string_view::npos) return fail("a NUL byte");
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the line, so `a = b=c` gives the value `b=c`; a later '#' stays in the
    // value too.
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail("not NAME = VALUE");
    std::string_view name = trimmed(line.substr(0, equals));
    std::string_view value = trimmed(line.substr(equals + 1));
    if (!is_name(name)) return fail("not a setting name: '" + std::string(name) + "'");
    if (value.empty()) return fail(std::string(name) + ": no value");
    result.entries.push_back({std::string(name), std::string(value), number});
  }
  return result;
}

bool read_config_file(const std::string& path, std::string& text, std::string& error) {
  // Never waiting in the open: a FIFO put in the file's place would stop the accept loop.
  const unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    error = "cannot open " + path + ": " + error_text(errno);
    return false;
  }
  struct stat status {};
  // Checks the open descriptor, not the path, so the file tested is the one read.
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
  text.clear();
  char chunk[8192];
  for (;;) {
    ssize_t count = read(fd.get(), chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      error = "cannot read " + path + ": " + error_text(errno);
      return false;
    }
    if (count == 0) break;
    text.append(chunk, static_cast<std::size_t>(count));
    // Exactly the limit passes. On this or a read failure `text` keeps a partial file.
    if (text.size() > CONFIG_FILE_MAX) {
      error = path + ": larger than " + std::to_string(CONFIG_FILE_MAX) + " bytes";
      return false;
    }
  }
  return true;
}

std::vector<word_line> word_lines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::vector<word_line> lines;
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    word_line words{++number, {}};
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && is_space(line[i])) ++i;
      // In `a#b c #d` the words are `a#b` and `c`.
      if (i == line.size() || line[i] == '#') break;
      std::size_t stop = i;
      while (stop < line.size() && !is_space(line[stop])) ++stop;
      words.words.push_back(line.substr(i, stop - i));
      i = stop;
    }
    if (!words.words.empty()) lines.push_back(std::move(words));
  }
  return lines;
}
