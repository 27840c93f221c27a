// The status page: the settings, the connections open and the last files, on one small page
// that reloads itself. Every text that came from a client (file names, lines) is escaped, and
// the page is valid UTF-8 whatever it holds.
#include <cstdio>
#include <ctime>

#include "receiver/base/text.h"
#include "receiver/view/metrics.h"

namespace {

// Text for the page: valid UTF-8 with controls and bidirectional controls written out as
// printable() writes them (they would garble the page, or make it read in another order), and
// the characters HTML gives a meaning escaped.
std::string escaped(std::string_view raw) {
  // printable() has to come first, so that whatever it writes out goes through the HTML escaping
  // below as well.
  const std::string text = printable(raw, false, std::string::npos);
  std::string out;
  // Enough when nothing needs escaping; the string grows by itself otherwise.
  out.reserve(text.size());
  // Going byte by byte is fine for UTF-8, as every byte of a multi-byte character is 0x80 or above
  // and matches no case. Each byte is looked at once, so nothing is escaped twice: a<b&c becomes
  // a&lt;b&amp;c.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Both quotes are escaped too, so the result also fits inside an attribute value.
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string local_time_text(std::time_t at) {
  std::tm fields{};
  // localtime_r fills the caller's own struct; localtime would share one buffer with other
  // threads.
  localtime_r(&at, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  return text;
}

std::string duration_text(std::time_t seconds) {
  char text[32];
  // Two units are shown, the smaller padded to two digits: 125 seconds give 2m 05s, 3599 give 59m
  // 59s. From an hour on the seconds are dropped, so 3725 give 1h 02m. Hours are not turned into
  // days: 100000 seconds give 27h 46m.
  if (seconds < 3600)
    std::snprintf(text, sizeof text, "%ldm %02lds", long(seconds / 60), long(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%ldh %02ldm", long(seconds / 3600), long(seconds / 60 % 60));
  return text;
}

// Escapes the text, so callers pass it raw; text escaped before would show its entities. cls goes
// into the attribute as it stands and has to be a plain class name.
std::string cell(std::string_view text, const char* cls = nullptr) {
  std::string out = cls != nullptr ? std::string("<td class=\"") + cls + "\">" : "<td>";
  return out + escaped(text) + "</td>";
}

// One figure for the page where the metrics give one for each reason. Connections refused at the
// door are counted elsewhere and not included.
std::uint64_t refused_files(const stat_totals& totals) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < std::size_t(file_refusal::count); ++i)
    sum += totals[stat_index::REFUSED + i];
  return sum;
}

std::uint64_t discarded_files(const stat_totals& totals) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < std::size_t(file_discard::count); ++i)
    sum += totals[stat_index::DISCARDED + i];
  return sum;
}

// A time of 0 stands for something that has not happened; formatting it would show the start of
// the epoch.
std::string when(std::time_t at) { return at == 0 ? "never" : local_time_text(at); }

// The clients table, missing clients first: the record's clients and the roster's.
std::string clients_table(const std::vector<client_row>& clients) {
  // Counted in a pass of its own because the heading, written before the rows, shows the number.
  std::size_t missing = 0;
  for (const client_row& row : clients) missing += row.missing ? 1 : 0;
  std::string page = "<h2 id=\"clients\">Clients: " + std::to_string(clients.size());
  if (missing != 0)
    page += ", <span class=\"refused\">" + std::to_string(missing) + " missing</span>";
  page += "</h2>\n";
  if (clients.empty()) return page + "<p>None yet.</p>\n";
  page +=
      "<table><tr><th>client</th><th>state</th><th>last clean run</th><th>files</th>"
      "<th>bytes</th><th>skipped</th><th>last connection</th><th>last failure</th></tr>\n";
  for (const client_row& row : clients) {
    // Missing wins over expected, so an expected client that is missing shows as missing; one that
    // is neither shows as seen. The state's cell borrows the file outcomes' colours: red for
    // missing, green for the other two.
    const char* state = row.missing ? "missing" : row.expected ? "ok" : "seen";
    page += std::string("<tr class=\"") + state + "\">" + cell(row.name) +
            cell(state, row.missing ? "refused" : "stored") + cell(when(row.last_clean_run));
    // Without a clean run there are no figures to show, and zeros would look like a run that
    // stored nothing. The empty cell spans all three columns to keep the row at eight.
    if (row.last_clean_run != 0)
      page += cell(std::to_string(row.stored_files), "num") +
              cell(std::to_string(row.stored_bytes), "num") +
              cell(std::to_string(row.skipped_files), "num");
    else
      page += "<td colspan=\"3\"></td>";
    // A client that has not failed gets an empty cell rather than "never". The time and the
    // failure's text are joined first and escaped together by cell().
    page += cell(when(row.last_connection)) +
            cell(row.last_failure == 0 ? "" : when(row.last_failure) + ": " + row.failure) +
            "</tr>\n";
  }
  return page + "</table>\n";
}

}  // namespace

std::string status_page_html(const metrics_snapshot& snapshot) {
  const stat_totals& totals = snapshot.totals;
  // The style stands in the page because the Content-Security-Policy that http_response sends
  // allows inline style and nothing else; a script or an outside style sheet would be blocked. The
  // refresh tag reloads the page every 5 seconds without a script.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"5\">"
      "<meta name=\"viewport\" content=\"width=device-width\">"
      "<title>kelt-recv</title><style>"
      "body{font:14px/1.4 sans-serif;margin:1.5em;color:#222}"
      "h1{font-size:1.3em}h2{font-size:1.1em;margin-top:1.5em}"
      "table{border-collapse:collapse}td,th{padding:.2em .8em;text-align:left;"
      "border-bottom:1px solid #ddd}th{background:#f3f3f3}"
      ".num{text-align:right;font-variant-numeric:tabular-nums}"
      ".stored{color:#060}.refused,.discarded{color:#a00}.skipped{color:#666}"
      "code{background:#f6f6f6;padding:.1em .3em}"
      "</style></head><body>\n";
  page += "<h1>kelt-recv " + escaped(snapshot.settings.version) + "</h1>\n";
  // Ages are measured against the snapshot's own time, not a fresh clock, so all of them on one
  // page refer to the same moment.
  page += "<p>Running since " + local_time_text(snapshot.started) + " (" +
          duration_text(snapshot.now - snapshot.started) + ").</p>\n";
  page += "<p><code>" + escaped(snapshot.settings.settings_line) + "</code></p>\n";
  if (snapshot.draining)
    page +=
        "<p class=\"refused\">Draining: the port is closed; the connections open are "
        "finishing.</p>\n";
  if (snapshot.last_reload_failed)
    page +=
        "<p class=\"refused\">The last reload failed: these are the settings from "
        "before it.</p>\n";

  page +=
      "<h2>Totals</h2>\n<table><tr><th>connections served</th><th>files stored</th>"
      "<th>bytes stored</th><th>skipped</th><th>refused</th><th>discarded</th>"
      "<th>bytes free</th></tr><tr>";
  // The values must stand in the order of the seven headings above; nothing else ties a number to
  // its column.
  for (std::uint64_t value : {snapshot.accepted, totals[stat_index::STORED],
                              totals[stat_index::STORED_BYTES], totals[stat_index::SKIPPED],
                              refused_files(totals), discarded_files(totals), snapshot.free_bytes})
    page += cell(std::to_string(value), "num");
  page += "</tr></table>\n";

  page += "<h2>Connections open: " + std::to_string(snapshot.connections.size()) + " of " +
          std::to_string(snapshot.settings.max_clients) + "</h2>\n";
  if (!snapshot.connections.empty()) {
    // The folder column only where clients have folders of their own (--clients).
    bool folders = false;
    // The heading row comes before the connections, so whether any of them has a folder must be
    // known first.
    for (const connection_board::view& seen : snapshot.connections)
      folders = folders || !seen.folder.empty();
    page += std::string("<table><tr><th>#</th><th>client</th>") +
            (folders ? "<th>folder</th>" : "") +
            "<th>connected for</th><th>current file</th><th>bytes so far</th><th>of</th></tr>\n";
    for (const connection_board::view& seen : snapshot.connections) {
      // Once the column exists, a connection without a folder still gets an empty cell, or its
      // later cells would slide to the left.
      page += "<tr>" + cell(std::to_string(seen.id), "num") + cell(seen.client) +
              (folders ? cell(seen.folder) : "") +
              cell(duration_text(snapshot.now - seen.connected_at));
      // Between files the name, bytes and size have nothing to describe, so one cell fills their
      // three columns.
      if (seen.in_progress)
        page += cell(seen.file) + cell(std::to_string(seen.received), "num") +
                cell(std::to_string(seen.size), "num");
      else
        page += "<td colspan=\"3\">between files</td>";
      page += "</tr>\n";
    }
    page += "</table>\n";
  }

  page += clients_table(snapshot.clients);

  page += "<h2>Last files</h2>\n";
  if (snapshot.recent.empty()) {
    page += "<p>None yet.</p>\n";
  } else {
    page += "<table><tr><th>at</th><th>outcome</th><th>line</th></tr>\n";
    for (const recent_file& file : snapshot.recent) {
      // The outcome is both the cell's text and its class, so its colour depends on the word
      // matching a class in the style above, such as stored or discarded.
      page += "<tr>" + cell(local_time_text(file.at)) + cell(file.outcome, file.outcome.c_str()) +
              cell(file.line) + "</tr>\n";
    }
    page += "</table>\n";
  }
  page +=
      "<p><a href=\"/metrics\">Metrics</a> · <a href=\"/clients.json\">Clients as "
      "JSON</a></p>\n</body></html>\n";
  return page;
}
