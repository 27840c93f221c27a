// The receiver's command line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "receiver/service/address_block.h"
#include "receiver/service/clients.h"
#include "receiver/service/roster.h"

struct receiver_options {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 9000;
  std::string root = "./received";
  // A thread a connection: at 1,024 clients uploading at once a receiver holds some 40 MiB of
  // its own and two descriptors each, and stores as many files a second as with 64 (bench/
  // clients.sh), while a fleet that starts at once is refused far less.
  int max_clients = 1024;
  int idle_timeout = 30;  // seconds
  int codepage = 437;
  bool discard = false;
  bool summary = false;
  bool sync = false;                   // flush every file to stable storage before it counts
  std::uint64_t max_file_size = 0;     // bytes; 0 for no limit
  std::uint64_t min_free = 0;          // bytes the root's file system keeps free; 0 for none
  int max_per_address = 0;             // connections at once from one address; 0 for no limit
  std::vector<address_block> allow;    // the addresses served; empty for every address
  std::vector<address_block> proxies;  // whose connections begin with a PROXY header
  std::string clients_file;  // the rules of who may write where; empty: everyone below the root
  std::shared_ptr<const client_rules> clients;  // loaded from it with the options
  std::string roster_file;                      // the clients expected, and how often; empty: none
  std::shared_ptr<const client_roster> roster;  // loaded from it with the options
  int client_retention = 90;  // days a client not seen stays in the record of clients
  bool metrics = false;       // serve the metrics and the status page over HTTP
  std::string metrics_listen = "127.0.0.1";
  std::uint16_t metrics_port = 0;
  int drain_timeout = 60;   // seconds open connections may go on after SIGTERM
  bool json_lines = false;  // --log-format json: the lines as JSON objects, for a log shipper
  std::string config;       // the settings file read, if any
  // The settings of that file that the command line replaced, by name, in the file's order.
  std::vector<std::string> overridden;
};

// The settings in effect, on one line.
std::string settings_line(const receiver_options& options);

// `check`: --check, the settings read in full (files too) but nothing started.
enum class options_action { run, check, help, version, fail };

struct options_result {
  options_action action = options_action::run;
  receiver_options options;
  std::string error;  // one line, when the action is fail
};

// Reads the command line in the usual getopt_long form and, when it names one with --config,
// the settings file (config_file.h); an option on the command line replaces the file's value
// (every value, for one that may be given more than once). Then loads the rules file that the
// options name (--clients). Checks the form of every value, not whether the address can be bound
// or the code page converted. Called again with the same command line, it reads both files
// again: that is a reload.
options_result parse_options(int argc, char** argv);

// The --help text.
extern const char* const USAGE;
// The --help text of kelt-recv report.
extern const char* const REPORT_USAGE;
