/*
 * Renders client rows as JSON, as metrics and as a text table, and holds the function that
 * supplies those rows. Names and failure reasons pass through shown() first, then through the
 * escaping of the format at hand. The three renderers keep the order they are given, so
 * sort_clients() has to run before them where missing clients should lead. Setting and reading the
 * source share one lock.
 */
#include "receiver/view/clients_table.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "receiver/base/text.h"
#include "receiver/view/log_line.h"

namespace {

// Guards g_source alone; the source function runs without it and must do its own locking.
std::mutex g_source_lock;
std::function<std::vector<client_row>()> g_source;

// A name as every view shows it: valid UTF-8, no control or invisible character.
std::string shown(std::string_view raw) { return printable(raw, false, std::string::npos); }

// A name or reason in the JSON form, shown as every view shows it.
std::string json_text(std::string_view raw) { return json_string(shown(raw)); }

// The quotes are part of the result, because null has to stand bare in the JSON.
std::string json_time(std::time_t time) {
  return time == 0 ? "null" : "\"" + utc_text(time) + "\"";
}

// A label value: its backslashes and quotes escaped.
std::string label_value(std::string_view raw) {
  // A line feed would also break a label, but shown() has already made control characters visible.
  // The name a"b comes out as a\"b.
  std::string out;
  for (char c : shown(raw)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Takes the largest unit that divides evenly, so nothing is rounded: 172800 gives 2d, 129600 gives
// 36h and 5400 gives 90m.
std::string period_text(std::int64_t seconds) {
  if (seconds % 86400 == 0) return std::to_string(seconds / 86400) + "d";
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 60) + "m";
}

}  // namespace

void sort_clients(std::vector<client_row>& rows) {
  std::sort(rows.begin(), rows.end(), [](const client_row& a, const client_row& b) {
    // Names decide only between rows that agree on missing. They compare by bytes, so "Zoe" comes
    // before "adam".
    if (a.missing != b.missing) return a.missing;
    return a.name < b.name;
  });
}

std::string utc_text(std::time_t time) {
  std::tm fields{};
  // gmtime_r fills the caller's own struct, so threads rendering at the same time share no buffer.
  gmtime_r(&time, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
  return text;
}

std::string clients_json(const std::vector<client_row>& rows) {
  std::string out = "{\"clients\": [";
  bool first = true;
  for (const client_row& row : rows) {
    // The separator goes before each row, which leaves no trailing comma; with no rows, first
    // stays true and the list closes as [].
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += "{\"client\": " + json_text(row.name) +
           ", \"last_connection\": " + json_time(row.last_connection) +
           ", \"last_clean_run\": " + json_time(row.last_clean_run) +
           ", \"missing\": " + (row.missing ? "true" : "false") + ", \"last_failure\": ";
    out += row.last_failure == 0 ? std::string("null")
                                 : "{\"time\": " + json_time(row.last_failure) +
                                       ", \"reason\": " + json_text(row.failure) + "}";
    out += ", \"expected\": " + std::string(row.expected ? "true" : "false") +
           ", \"period_seconds\": " + (row.expected ? std::to_string(row.period) : "null");
    // Without a clean run the counts are null, so a 0 means a run that really stored or skipped
    // nothing.
    if (row.last_clean_run != 0)
      out += ", \"stored_files\": " + std::to_string(row.stored_files) +
             ", \"stored_bytes\": " + std::to_string(row.stored_bytes) +
             ", \"skipped_files\": " + std::to_string(row.skipped_files);
    else
      out += ", \"stored_files\": null, \"stored_bytes\": null, \"skipped_files\": null";
    out += "}";
  }
  return out + (first ? "]}\n" : "\n]}\n");
}

std::string clients_metrics(const std::vector<client_row>& rows) {
  if (rows.empty()) return {};
  std::string out;
  // Walks all the rows once per family, since the format wants the samples of one metric together
  // below their HELP and TYPE lines. With `all` false, clients that are not expected get no
  // sample.
  auto family = [&out, &rows](const char* name, const char* help, auto value, bool all) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
    for (const client_row& row : rows)
      if (all || row.expected)
        out += std::string(name) + "{client=\"" + label_value(row.name) + "\"} " +
               std::to_string(value(row)) + "\n";
  };
  family(
      "kelt_recv_client_last_connection_timestamp_seconds",
      "When the client last connected to this receiver, in seconds since the epoch; 0 for "
      "never.",
      [](const client_row& row) { return std::int64_t(row.last_connection); }, true);
  family(
      "kelt_recv_client_last_clean_run_timestamp_seconds",
      "When the client last ended a connection with every file stored or skipped, in seconds "
      "since the epoch; 0 for never.",
      [](const client_row& row) { return std::int64_t(row.last_clean_run); }, true);
  family(
      "kelt_recv_client_missing",
      "1 for a client on the roster without a clean run on this receiver within its period.",
      [](const client_row& row) { return int(row.missing); }, true);
  family(
      "kelt_recv_client_period_seconds",
      "How often a client on the roster must upload, in seconds.",
      [](const client_row& row) { return row.period; }, false);
  return out;
}

std::string clients_report(const std::vector<client_row>& rows) {
  // Starts at the length of the heading "client", so short names cannot make the column narrower
  // than its title.
  std::size_t width = 6;
  for (const client_row& row : rows) width = std::max(width, shown(row.name).size());
  auto line = [width](std::string name, const std::string& state, const std::string& connection,
                      const std::string& clean, const std::string& failure) {
    // The maximum makes resize() only pad, never cut.
    name.resize(std::max(name.size(), width), ' ');
    char text[128];
    // A time from utc_text() takes 20 characters, hence the column width. The failure is appended
    // outside the fixed buffer, because its length has no bound here and snprintf would truncate
    // it.
    std::snprintf(text, sizeof text, "  %-8s %-20s  %-20s  ", state.c_str(), connection.c_str(),
                  clean.c_str());
    std::string out = name + text + failure;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  auto when = [](std::time_t time) { return time == 0 ? std::string("never") : utc_text(time); };
  std::string out = line("client", "state", "last connection", "last clean run", "last failure");
  for (const client_row& row : rows) {
    // Missing is tested first, so an overdue client with a daily period shows MISSING and not
    // ok/1d.
    std::string state = row.missing    ? "MISSING"
                        : row.expected ? "ok/" + period_text(row.period)
                                       : "seen";
    std::string failure =
        row.last_failure == 0 ? "" : utc_text(row.last_failure) + " " + shown(row.failure);
    out +=
        line(shown(row.name), state, when(row.last_connection), when(row.last_clean_run), failure);
  }
  return out;
}

void set_clients_source(std::function<std::vector<client_row>()> source) {
  std::lock_guard guard(g_source_lock);
  g_source = std::move(source);
}

std::vector<client_row> current_clients() {
  std::function<std::vector<client_row>()> source;
  {
    // The function is copied under the lock and called after its release, so a slow source holds
    // up nobody and one that calls set_clients_source() does not deadlock.
    std::lock_guard guard(g_source_lock);
    source = g_source;
  }
  return source ? source() : std::vector<client_row>{};
}
