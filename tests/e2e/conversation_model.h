// A model of one kelt run over a flat directory: which requests reach the server, which lines kelt
// prints and the status it exits with, when the server answers every request well but one. It
// follows the rules of send_file and of the walk, and nothing else: the tests hold kelt to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/packet.h"

// One file of the directory, in the order kelt sends it.
struct model_file {
  std::string held_path;  // the path as kelt holds it, which its messages print
  std::string wire_name;  // the NAME payload without its terminating zero
  std::uint64_t size;
};

// How the server spoils its answer to one request.
struct model_fault {
  // A broken reply (closed, cut short, wrong magic, with a payload) fails the exchange and closes
  // the connection; a well-formed one carries `status`.
  bool breaks_exchange;
  std::int32_t status;
};

struct model_run {
  // One token a request: "N <name>", "I", "D <length>", "E".
  std::vector<std::string> requests;
  std::vector<std::string> lines;
  int exit_status;
};

inline model_run expected_run(const std::vector<model_file>& files, std::size_t fault_at,
                              const model_fault& fault) {
  model_run run;
  bool connected = true;
  bool failed = false;
  std::size_t index = 0;

  struct answer {
    bool arrived;
    std::int32_t status;
  };
  auto ask = [&](const std::string& token) {
    run.requests.push_back(token);
    if (index++ != fault_at) return answer{true, REPLY_OK};
    if (fault.breaks_exchange) {
      connected = false;
      return answer{false, 0};
    }
    return answer{true, fault.status};
  };

  for (std::size_t f = 0; f < files.size(); ++f) {
    const model_file& file = files[f];
    auto say = [&](const char* text) { run.lines.push_back(file.held_path + ": " + text); };
    int result = 1;
    answer name = ask("N " + file.wire_name);
    if (!name.arrived) {
      say("error sending file name.");
    } else {
      if (name.status != REPLY_OK) {
        say("server error.");
      } else if (answer info = ask("I"); !info.arrived) {
        say("error sending file info.");
      } else if (info.status == REPLY_SKIP) {
        result = 0;
      } else if (info.status == REPLY_FAIL) {
        say("server error.");
      } else if (info.status != REPLY_OK) {
        say("unknown server error.");
      } else {
        result = 0;
        for (std::uint64_t sent = 0; sent < file.size && result == 0;) {
          std::uint64_t chunk = file.size - sent < MAX_DATA ? file.size - sent : MAX_DATA;
          sent += chunk;
          answer data = ask("D " + std::to_string(chunk));
          if (!data.arrived) {
            say("error sending file data.");
            result = 1;
          } else if (data.status != REPLY_OK) {
            say("server error while sending file data.");
            result = 1;
          }
        }
      }
      // The end request follows every accepted name; its status changes nothing, but an end
      // without a valid reply fails the file.
      if (connected && !ask("E").arrived) {
        say("error sending file end.");
        result = 1;
      }
    }
    if (result != 0) failed = true;
    if (!connected) {
      // The walk stops; files not yet examined fail the run.
      if (f + 1 < files.size()) failed = true;
      break;
    }
  }
  run.exit_status = failed ? 1 : 0;
  return run;
}

// How many requests a clean run over `files` makes.
inline std::size_t requests_of_clean_run(const std::vector<model_file>& files) {
  return expected_run(files, SIZE_MAX, {false, REPLY_OK}).requests.size();
}
