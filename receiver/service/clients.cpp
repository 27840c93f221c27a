#include "receiver/service/clients.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "receiver/base/text.h"
#include "receiver/base/unique_fd.h"
#include "receiver/conversation/name_map.h"
#include "receiver/service/config_file.h"

namespace {

constexpr std::string_view ADDR_PLACEHOLDER = "{addr}";
constexpr std::string_view CERT_PLACEHOLDER = "{cert}";

// Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
// pass for control characters.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Why the folder names in `folder` (placeholders in them or filled in) may not be used; nullptr
// when they may.
const char* folder_fault(const std::vector<std::string>& folder) {
  for (const std::string& name : folder) {
    if (name.size() > MAX_COMPONENT) return "a folder name over 255 bytes";
    // The name map's own test, which folds the letters and drops the invisible characters that a
    // case-folding root would.
    if (is_reserved(name)) return "a folder name beginning with .kelt-recv, the receiver's own";
  }
  return nullptr;
}

// Splits the FOLDER of a rule into its names, checking every one. Empty and "." names are
// dropped, as in a received name.
const char* split_folder(std::string_view text, bool by_certificate,
                         std::vector<std::string>& folder) {
  // front() needs a non-empty text, which holds because words_of() yields no empty word.
  if (text.front() == '/') return "an absolute folder; a folder lies below the root";
  for (char c : text) {
    if (c == '\\') return "a backslash in the folder; folders are separated by /";
    if (is_control(c)) return "a control character in the folder";
  }
  std::size_t start = 0;
  // The bound includes the size itself: "a/" gives "a" and then an empty name, which is dropped.
  // After the last name start is size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view name = text.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return "'..' in the folder";
    for (std::size_t i = 0; i < name.size(); ++i) {
      std::string_view rest = name.substr(i);
      // A placeholder is stepped over whole: this jump and the loop's own ++i land just behind its
      // closing brace, so only stray braces reach the last test.
      if (rest.starts_with(ADDR_PLACEHOLDER)) {
        i += ADDR_PLACEHOLDER.size() - 1;
      } else if (rest.starts_with(CERT_PLACEHOLDER)) {
        if (!by_certificate) return "{cert} in a rule by address, whose clients may have none";
        i += CERT_PLACEHOLDER.size() - 1;
      } else if (name[i] == '{' || name[i] == '}') {
        return "a brace that is not part of {addr} or {cert}";
      }
    }
    folder.emplace_back(name);
  }
  if (folder.empty()) return "the folder is the root itself; name a folder below it";
  return folder_fault(folder);
}

// The rule on one line; empty, or why it is bad.
std::string parse_rule(const std::vector<std::string_view>& words, client_rule& rule) {
  std::string_view folder;
  // The first word picks the form of the rule. There must be one, which the caller ensures by
  // skipping lines without words.
  if (words[0] == "cert") {
    if (words.size() != 3) return "a rule by certificate is: cert NAME FOLDER";
    rule.by_certificate = true;
    rule.pattern = words[1];
    for (char c : rule.pattern)
      if (is_control(c)) return "a control character in the certificate name";
    folder = words[2];
  } else {
    if (words.size() != 2) return "a rule by address is: ADDR[/BITS] FOLDER";
    if (!parse_address_block(std::string(words[0]), rule.block))
      return "'" + printable(words[0], false) + "' is not an IPv4 address or ADDR/BITS, nor cert";
    folder = words[1];
  }
  const char* fault = split_folder(folder, rule.by_certificate, rule.folder);
  return fault != nullptr ? fault : "";
}

// Why `value`, to be put in a folder's name, is not a safe single folder name; nullptr when it
// is.
const char* value_fault(std::string_view value) {
  if (value.empty()) return "empty";
  if (value == "." || value == "..") return "a dot name";
  for (char c : value)
    if (c == '/' || c == '\\') return "a slash in it";
  if (value.size() > MAX_COMPONENT) return "over 255 bytes";
  if (is_reserved(value)) return "the receiver's own name";
  // What it puts in a folder's name also goes into every line about the client.
  if (!is_plain_text(value))
    return "not plain UTF-8 text (a control, format, bidirectional or line separator character, "
           "or a byte of no character)";
  return nullptr;
}

// `name` with every `placeholder` replaced by `value`.
std::string fill_in(std::string name, std::string_view placeholder, std::string_view value) {
  // The search resumes behind the inserted value, so a value that spells out the same placeholder
  // is not filled in again and the loop ends.
  for (std::size_t at = name.find(placeholder); at != std::string::npos;
       at = name.find(placeholder, at + value.size()))
    name.replace(at, placeholder.size(), value);
  return name;
}

bool rule_matches(const client_rule& rule, const client_identity& client) {
  // The test for an empty certificate keeps the pattern * from matching clients that have none.
  // Likewise, a client without an IPv4 address matches no rule by address.
  if (rule.by_certificate)
    return !client.certificate.empty() && name_matches(rule.pattern, client.certificate);
  return client.ipv4 && rule.block.contains(*client.ipv4);
}

// Steps over one UTF-8 character by skipping the continuation bytes, 0x80 to 0xBF, behind its
// first byte: for "é", C3 A9, position 0 gives 2. The caller must pass a position inside the text.
std::size_t next_character(std::string_view text, std::size_t at) {
  ++at;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

bool parse_client_rules(std::string_view text, const std::string& file, client_rules& rules,
                        std::string& error) {
  rules.file = file;
  rules.rules.clear();
  for (const word_line& line : word_lines(text)) {
    const std::vector<std::string_view>& words = line.words;
    const int number = line.number;
    client_rule rule;
    rule.line = number;
    if (std::string fault = parse_rule(words, rule); !fault.empty()) {
      error = file + ":" + std::to_string(number) + ": " + fault;
      return false;
    }
    rules.rules.push_back(std::move(rule));
  }
  if (rules.rules.empty()) {
    error = file + ": no rules: every client would be refused";
    return false;
  }
  return true;
}

bool load_client_rules(const std::string& path, client_rules& rules, std::string& error) {
  // Read as the settings file is: a regular file, opened without waiting, of at most 1 MiB.
  std::string text;
  return read_config_file(path, text, error) && parse_client_rules(text, path, rules, error);
}

client_placement place_client(const client_rules& rules, const client_identity& client) {
  client_placement placed;
  for (const client_rule& rule : rules.rules) {
    if (!rule_matches(rule, client)) continue;
    placed.rule = &rule;
    for (const std::string& name : rule.folder) {
      std::string filled = name;
      if (filled.find(ADDR_PLACEHOLDER) != std::string::npos) {
        if (const char* fault = value_fault(client.address)) {
          placed.fault =
              "address '" + printable(client.address, false) + "' is no safe folder name: " + fault;
          return placed;
        }
        filled = fill_in(std::move(filled), ADDR_PLACEHOLDER, client.address);
      }
      if (filled.find(CERT_PLACEHOLDER) != std::string::npos) {
        if (const char* fault = value_fault(client.certificate)) {
          placed.fault = "certificate name '" + printable(client.certificate, false) +
                         "' is no safe folder name: " + fault;
          return placed;
        }
        filled = fill_in(std::move(filled), CERT_PLACEHOLDER, client.certificate);
      }
      placed.folder.push_back(std::move(filled));
    }
    std::string joined;
    for (const std::string& name : placed.folder) joined += (joined.empty() ? "" : "/") + name;
    // Escaped as every other field of a line is: the rules file may name any folder.
    placed.folder_text = printable(joined, false, std::string::npos);
    // A value can make a whole name that was harmless in pieces: .kelt{cert} with "-recv".
    if (const char* fault = folder_fault(placed.folder))
      placed.fault = "folder " + placed.folder_text + ": " + fault;
    return placed;
  }
  return placed;
}

// For "a*bc" and "abbc", the star first takes nothing, "b" matches, and "c" fails on the second
// "b". The star then takes the first "b", and "bc" matches the rest.
bool name_matches(std::string_view pattern, std::string_view name) {
  // Greedy with one step back: on a mismatch, the last * takes one more character.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_name = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n = next_character(name, n);
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Only the last star is retried. Its start in the name moves forward each time, by a whole
      // character so that no ? begins in the middle of one, and the loop therefore ends.
      p = star;
      n = star_name = next_character(name, star_name);
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up; anything but stars left in the pattern means it was too short, as "ab" is
  // for "ab?".
  return p == pattern.size();
}
