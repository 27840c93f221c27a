// A line the receiver prints: the event it tells of, its prose, and the facts in it as fields,
// for the lines' JSON form (--log-format json), one object a line for a log shipper.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/conversation/session.h"

struct log_field {
  enum class type { text, number, flag };
  const char* key;
  type kind = type::text;
  std::string text;          // for text
  std::uint64_t number = 0;  // for a number, or a flag (0 or 1)
};

// Whether the lines are printed with their fields (output.h): when they are not, a line keeps
// none, so that a file's line costs the prose form nothing more.
bool lines_have_fields();

class log_line {
 public:
  // `event` names the kind of line: "stored", "connection_refused", ...
  log_line(const char* event, std::string text)
      : event_(event), text_(std::move(text)), keep_(lines_have_fields()) {}

  log_line& add(const char* key, std::string_view text) {
    if (keep_) fields_.push_back({key, log_field::type::text, std::string(text)});
    return *this;
  }
  log_line& add(const char* key, std::uint64_t number) {
    if (keep_) fields_.push_back({key, log_field::type::number, {}, number});
    return *this;
  }
  log_line& add_flag(const char* key, bool flag) {
    if (keep_) fields_.push_back({key, log_field::type::flag, {}, flag ? 1u : 0u});
    return *this;
  }
  log_line& add(const std::vector<log_field>& fields) {
    if (keep_) fields_.insert(fields_.end(), fields.begin(), fields.end());
    return *this;
  }

  const char* event() const { return event_; }
  const std::string& text() const { return text_; }
  const std::vector<log_field>& fields() const { return fields_; }

 private:
  const char* event_;
  std::string text_;
  bool keep_;
  std::vector<log_field> fields_;
};

// `line` as one JSON object, without a line end: "time" (`now`, RFC 3339 in UTC with
// microseconds), "event", its fields in their order, and "message", the prose line. Every text is
// shown as the prose lines show what a client sent (printable(): valid UTF-8, controls and
// invisible characters escaped as \xNN and \uNNNN), then escaped as JSON strings are.
std::string json_line(const log_line& line, const timespec& now);

// `text` as a JSON string, quotes included; `text` must be valid UTF-8.
std::string json_string(std::string_view text);

// The facts of connection `id`, first in every line about it: its number, its client's name
// (client_name.h), whom it is from as the prose names it, and its folder, if any.
std::vector<log_field> connection_fields(unsigned long id, const std::string& client,
                                         const std::string& from, const std::string& folder);

// The line of a file's outcome (`kind`, what `facts` tell), as `text` says it, with the fields of
// its connection first.
log_line file_line(line_kind kind, const file_facts& facts, std::string text,
                   const std::vector<log_field>& connection);
