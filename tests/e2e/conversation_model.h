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

// The requests kelt sends with a window of `window` requests in flight (KELT_WINDOW above 1),
// for the same run. Its lines and exit status are those of expected_run; what it sends differs
// only by the requests already on their way when it read a refusal or a broken reply: the INFO
// that goes with a refused NAME, DATA sent after a refused one, and whatever followed a broken
// reply. A server that stops reading at the fault receives none of those.
inline std::vector<std::string> expected_window_requests(const std::vector<model_file>& files,
                                                         std::size_t fault_at,
                                                         const model_fault& fault,
                                                         std::size_t window) {
  std::vector<std::string> sent;
  std::size_t answered = 0;  // replies read: the next reply answers request number `answered`
  bool lost = false;
  auto post = [&](const std::string& token) {
    if (!lost) sent.push_back(token);
  };
  // The status of the next reply, or nothing when the connection is lost at it.
  auto read = [&](std::int32_t& status) {
    if (lost) return false;
    std::size_t index = answered++;
    status = index == fault_at ? fault.status : REPLY_OK;
    if (index == fault_at && fault.breaks_exchange) lost = true;
    return !lost;
  };

  bool end_owed = false;
  std::size_t data_unanswered = 0;
  // The previous file's data replies and its END, whatever they say.
  auto settle = [&] {
    std::int32_t status;
    for (; data_unanswered > 0; --data_unanswered)
      if (!read(status)) return false;
    end_owed = false;
    return read(status);
  };

  for (const model_file& file : files) {
    if (end_owed) post("E");
    post("N " + file.wire_name);
    post("I");
    std::int32_t status;
    if (end_owed && !settle()) break;
    if (!read(status)) break;
    if (status != REPLY_OK) {
      if (!read(status)) break;  // the INFO that went with the name
      end_owed = true;
      continue;
    }
    if (!read(status)) break;
    end_owed = true;
    if (status != REPLY_OK) continue;
    // Before each chunk, and once more before the read that finds the end, a full window waits
    // for its oldest reply.
    bool refused = false;
    std::uint64_t left = file.size;
    for (;;) {
      if (data_unanswered == window) {
        --data_unanswered;
        if (!read(status)) break;
        if (status != REPLY_OK) {
          refused = true;
          break;
        }
      }
      if (left == 0) break;
      std::uint64_t chunk = left < MAX_DATA ? left : MAX_DATA;
      left -= chunk;
      post("D " + std::to_string(chunk));
      ++data_unanswered;
    }
    if (refused)
      for (; data_unanswered > 0; --data_unanswered)
        if (!read(status)) break;
    if (lost) break;
  }
  if (end_owed && !lost) {
    post("E");
    settle();
  }
  return sent;
}
