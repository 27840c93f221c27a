// What the receiver has done, for its metrics endpoint and status page: the connections'
// boards, and the few counts made outside a connection (refusals at the door, reloads), which
// are atomics of their own.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/conversation/board.h"
#include "receiver/conversation/reasons.h"
#include "receiver/view/clients_table.h"

// The receiver's settings the endpoint shows, fixed once it runs.
struct metrics_settings {
  std::string settings_line;
  std::string version;
  int max_clients = 0;
  std::uint64_t min_free = 0;
  int root_fd = -1;  // for the free space
  // Whether anyone can look: without an endpoint, only the counts are kept, not the current
  // file's name or the last files.
  bool serving = false;
};

// Everything a scrape or the status page shows, taken at one moment.
struct metrics_snapshot {
  metrics_settings settings;
  std::time_t started = 0;
  std::time_t now = 0;
  stat_totals totals{};
  std::uint64_t accepted = 0;
  std::array<std::uint64_t, std::size_t(connection_refusal::count)> refused{};
  std::vector<connection_board::view> connections;  // in the order they were accepted
  std::vector<recent_file> recent;                  // newest first
  std::uint64_t free_bytes = 0;
  std::array<std::uint64_t, std::size_t(reload_result::count)> reloads{};
  bool last_reload_failed = false;
  bool draining = false;
  std::vector<client_row> clients;  // missing first
};

void metrics_start(const metrics_settings& settings);
// After a reload: the settings shown from now on (the endpoint's own, `serving`, stay).
void metrics_settings_changed(const std::string& settings_line, int max_clients,
                              std::uint64_t min_free);
void count_reload(reload_result result);
void metrics_draining();
void count_connection_accepted();
void count_connection_refused(connection_refusal why);
metrics_snapshot take_metrics_snapshot();

// The snapshot in the Prometheus text exposition format (version 0.0.4).
std::string metrics_text(const metrics_snapshot& snapshot);
// The status page: one HTML document, no script, no external assets.
std::string status_page_html(const metrics_snapshot& snapshot);

// The label value Prometheus shows for each reason.
std::string_view reason_label(connection_refusal why);
std::string_view reason_label(file_refusal why);
std::string_view reason_label(file_discard why);
std::string_view reason_label(reload_result result);
