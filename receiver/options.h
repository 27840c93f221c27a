// The receiver's command line.
#pragma once

#include <cstdint>
#include <string>

struct receiver_options {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 9000;
  std::string root = "./received";
  int max_clients = 64;
  int idle_timeout = 30;  // seconds
  int codepage = 437;
  bool discard = false;
  bool summary = false;
};

enum class options_action { run, help, version, fail };

struct options_result {
  options_action action = options_action::run;
  receiver_options options;
  std::string error;  // one line, when the action is fail
};

// Reads the command line in the usual getopt_long form. Checks the form of every value, not
// whether the address can be bound or the code page converted.
options_result parse_options(int argc, char** argv);

// The --help text.
extern const char* const USAGE;
