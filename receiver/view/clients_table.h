// The clients table: each client the receiver keeps a record of, or expects, with its last
// connection and clean run and whether it is missing; shown on the status page, as JSON, as
// metrics and by the report of the command line.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

struct client_row {
  std::string name;
  std::time_t last_connection = 0;  // 0 for none, here and below
  std::time_t last_clean_run = 0;
  // What the last clean run stored and skipped.
  std::uint64_t stored_files = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t skipped_files = 0;
  std::time_t last_failure = 0;
  std::string failure;      // why the last failed run failed
  bool expected = false;    // on the roster
  std::int64_t period = 0;  // seconds; for a client on the roster
  bool missing = false;     // on the roster, without a clean run within its period
};

// Missing clients first, then by name.
void sort_clients(std::vector<client_row>& rows);

// {"clients": [...]}, times in RFC 3339 UTC and null where there is none.
std::string clients_json(const std::vector<client_row>& rows);
// The per-client metric families, in the Prometheus text format.
std::string clients_metrics(const std::vector<client_row>& rows);
// The table as plain text for a terminal or a mail: a header line, then one line a client.
std::string clients_report(const std::vector<client_row>& rows);

// `time` as RFC 3339 in UTC, 2027-01-03T04:05:06Z.
std::string utc_text(std::time_t time);

// Where the rows come from: the record of clients registers itself once it is open. Without a
// source there are none.
void set_clients_source(std::function<std::vector<client_row>()> source);
std::vector<client_row> current_clients();
