/*
 * Builds the log lines for file outcomes and renders a line as one JSON object.
 * connection_fields() makes the leading fields, file_line() appends the facts of the file, and
 * json_line() writes them in that order. A line constructed while lines_have_fields() is false
 * keeps no fields, so its JSON has only time, event and message.
 */
#include "receiver/view/log_line.h"

#include <cstdio>

#include "receiver/base/text.h"
#include "receiver/view/metrics.h"

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // Where char is signed, the bytes of a non-ASCII character are negative and would pass the
    // test for control characters below.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string json_line(const log_line& line, const timespec& now) {
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char time[80];
  // Nanoseconds are cut to microseconds, not rounded: 1234567 ns prints as .001234.
  std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long>(now.tv_nsec / 1000 % 1000000));
  std::string out = "{\"time\":\"";
  out += time;
  out += "\",\"event\":";
  out += json_string(line.event());
  for (const log_field& field : line.fields()) {
    out += ',';
    out += json_string(field.key);
    out += ':';
    switch (field.kind) {
      case log_field::type::text:
        out += json_string(printable(field.text, false, std::string::npos));
        break;
      case log_field::type::number:
        out += std::to_string(field.number);
        break;
      case log_field::type::flag:
        out += field.number != 0 ? "true" : "false";
        break;
    }
  }
  out += ",\"message\":";
  out += json_string(printable(line.text(), false, std::string::npos));
  out += '}';
  return out;
}

log_line file_line(line_kind kind, const file_facts& facts, std::string text,
                   const std::vector<log_field>& connection) {
  // Indexed by the value of `kind`, so the order must follow line_kind. Both skipped kinds share
  // one event name, and the "again" flag tells them apart.
  static constexpr const char* EVENTS[] = {"stored", "skipped", "skipped", "refused", "discarded"};
  log_line line(EVENTS[std::size_t(kind)], std::move(text));
  line.add(connection).add("name", facts.name);
  // Tests for presence, not for value: an empty file still logs bytes as 0.
  if (facts.bytes) line.add("bytes", *facts.bytes);
  if (facts.received) line.add("received", *facts.received);
  if (kind == line_kind::skipped_again) line.add_flag("again", true);
  if (facts.unflushed) line.add_flag("unflushed", true);
  if (!facts.reason.empty()) line.add("reason", facts.reason);
  if (facts.refusal) line.add("code", reason_label(*facts.refusal));
  if (facts.discard) line.add("code", reason_label(*facts.discard));
  return line;
}

std::vector<log_field> connection_fields(unsigned long id, const std::string& client,
                                         const std::string& from, const std::string& folder) {
  std::vector<log_field> fields = {{"connection", log_field::type::number, {}, id},
                                   {"client", log_field::type::text, client},
                                   {"from", log_field::type::text, from}};
  if (!folder.empty()) fields.push_back({"folder", log_field::type::text, folder});
  return fields;
}
