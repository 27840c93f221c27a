/*
 * Turns roster text into a list of clients, each with its period in seconds. Loading reads the
 * file and passes its text to the parser, which goes line by line, converts the period and
 * compares the name with those before it. Parsing ends at the first bad line and leaves the
 * entries before it in the roster, so the result counts only on true.
 */
#include "receiver/service/roster.h"

#include <charconv>
#include <unordered_map>

#include "receiver/base/text.h"
#include "receiver/service/config_file.h"

namespace {

// The period PERIOD in seconds; 0 when it is not one.
std::int64_t parse_period(std::string_view text) {
  if (text == "hourly") return 3600;
  if (text == "daily") return 86400;
  if (text == "weekly") return 7 * 86400;
  // A count needs at least one digit before its unit; this also keeps back() off an empty string.
  if (text.size() < 2) return 0;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    case 'w':
      unit = 7 * 86400;
      break;
    default:
      return 0;
  }
  text.remove_suffix(1);
  std::int64_t count = 0;
  auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), count);
  // Up to ten years, and nothing but digits before the unit.
  if (fault != std::errc() || end != text.data() + text.size() || text.front() == '-' ||
      count < 1 || count > 3650 * 86400 / unit)
    return 0;
  // The limit was divided by the unit first, so this product cannot overflow: for w, 315360000 /
  // 604800 is 521, so 521w gives 315100800 and 522w gives 0.
  return count * unit;
}

}  // namespace

bool parse_roster(std::string_view text, const std::string& file, client_roster& roster,
                  std::string& error) {
  roster.file = file;
  roster.clients.clear();
  std::unordered_map<std::string, int> lines;  // of each name
  for (const word_line& line : word_lines(text)) {
    const std::vector<std::string_view>& words = line.words;
    const int number = line.number;
    const std::string where = file + ":" + std::to_string(number) + ": ";
    if (words.size() > 2) {
      error = where + "a client is: NAME [PERIOD]";
      return false;
    }
    roster_entry entry{std::string(words[0])};
    if (!is_plain_text(entry.name)) {
      error = where + "the name is not plain UTF-8 text";
      return false;
    }
    if (words.size() == 2 && (entry.period = parse_period(words[1])) == 0) {
      error = where + "'" + printable(words[1], false) +
              "' is not a period: a number and m, h, d or w, or hourly, daily, weekly";
      return false;
    }
    if (auto [at, fresh] = lines.emplace(entry.name, number); !fresh) {
      error = where + printable(entry.name, false) + " is on the roster already (line " +
              std::to_string(at->second) + ")";
      return false;
    }
    roster.clients.push_back(std::move(entry));
  }
  return true;
}

bool load_roster(const std::string& path, client_roster& roster, std::string& error) {
  std::string text;
  return read_config_file(path, text, error) && parse_roster(text, path, roster, error);
}
