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

// A run with a window of `window` requests in flight (KELT_WINDOW a number above 1): what
// reaches the server, the lines and the exit status, when the server answers request number
// `index` with `answer(index)`. A file of four chunks or less goes whole (NAME, INFO, DATA, END
// without waiting); a larger one waits for its INFO's reply before its data; after a skip, a file
// larger than what asking costs is asked about first (NAME, INFO, END) and goes whole again only
// if the server wants it, where the replies to its NAME and INFO count as its data's. Every reply
// is judged in order; a lost connection ends the run and nothing of the files after the one it
// was found at is printed. `asked_first` tells whether any file was asked about first: without
// that, the lines and status are those of expected_run.
struct window_model_run {
  std::vector<std::string> requests;
  std::vector<std::string> lines;
  int exit_status;
  bool asked_first;
};

template <typename answer_fn>
window_model_run expected_window_run(const std::vector<model_file>& files, answer_fn answer,
                                     std::size_t window) {
  enum phase { AWAIT_NAME, AWAIT_INFO, SENDING_DATA, WANTED, IGNORING };
  enum role { NAME, INFO, DATA, END };
  struct file_state {
    phase at = AWAIT_NAME;
    bool asked = false, resent = false, failed = false;
    std::vector<std::string> lines;
  };
  struct expected {
    std::size_t file;
    role r;
  };
  window_model_run run{{}, {}, 0, false};
  std::vector<file_state> state(files.size());
  std::vector<expected> in_flight;  // oldest first
  std::vector<std::size_t> wanted;
  std::size_t answered = 0, lost_at = SIZE_MAX;
  bool lost = false, last_skipped = false, failed = false;

  auto say = [&](std::size_t f, const char* text) {
    state[f].lines.push_back(files[f].held_path + ": " + text);
    state[f].failed = true;
  };
  auto judge_next = [&] {
    expected e = in_flight.front();
    in_flight.erase(in_flight.begin());
    file_state& s = state[e.file];
    model_fault reply = answer(answered++);
    if (reply.breaks_exchange) {
      say(e.file, s.at == IGNORING             ? "error sending file end."
                  : s.resent || s.at == WANTED ? "error sending file data."
                  : e.r == NAME                ? "error sending file name."
                  : e.r == INFO                ? "error sending file info."
                  : e.r == DATA                ? "error sending file data."
                                               : "error sending file end.");
      lost = true;
      lost_at = e.file;
      in_flight.clear();
      wanted.clear();
      return;
    }
    std::int32_t status = reply.status;
    if (s.at == IGNORING) return;
    if (e.r == NAME) {
      if (status != REPLY_OK) {
        say(e.file, s.resent ? "server error while sending file data." : "server error.");
        s.at = IGNORING;
      } else {
        s.at = AWAIT_INFO;
      }
    } else if (e.r == INFO && s.resent) {
      if (status == REPLY_OK) {
        s.at = SENDING_DATA;
      } else {
        say(e.file, "server error while sending file data.");
        s.at = IGNORING;
      }
    } else if (e.r == INFO) {
      last_skipped = status == REPLY_SKIP;
      s.at = status == REPLY_OK ? (s.asked ? WANTED : SENDING_DATA) : IGNORING;
      if (status == REPLY_FAIL) say(e.file, "server error.");
      if (status != REPLY_OK && status != REPLY_FAIL && status != REPLY_SKIP)
        say(e.file, "unknown server error.");
    } else if (e.r == DATA && status != REPLY_OK) {
      say(e.file, "server error while sending file data.");
      s.at = IGNORING;
    } else if (e.r == END && s.at == WANTED) {
      wanted.push_back(e.file);
    }
  };
  // Judges replies until a request fits, as a full window does; false once the connection is
  // lost.
  auto make_room = [&] {
    while (!lost && !in_flight.empty() && in_flight.size() >= window) judge_next();
    return !lost;
  };
  auto post = [&](std::size_t f, role r, const std::string& token) {
    if (!make_room()) return false;
    run.requests.push_back(token);
    in_flight.push_back({f, r});
    return true;
  };
  enum mode { WHOLE, ASKING_FIRST, ONE_ROUND_TRIP };
  auto converse = [&](std::size_t f, mode m) {
    if (!post(f, NAME, "N " + files[f].wire_name) || !post(f, INFO, "I")) return;
    while (m == ONE_ROUND_TRIP && !lost && (state[f].at == AWAIT_NAME || state[f].at == AWAIT_INFO))
      judge_next();
    if (m != ASKING_FIRST) {
      for (std::uint64_t left = files[f].size;;) {
        if (!make_room() || state[f].at == IGNORING || left == 0) break;
        std::uint64_t chunk = left < MAX_DATA ? left : MAX_DATA;
        left -= chunk;
        post(f, DATA, "D " + std::to_string(chunk));
      }
    }
    if (!lost) post(f, END, "E");
  };
  auto send_wanted = [&] {
    while (!wanted.empty() && !lost) {
      std::size_t f = wanted.front();
      wanted.erase(wanted.begin());
      state[f].resent = true;
      state[f].at = AWAIT_NAME;
      converse(f, WHOLE);
    }
  };

  for (std::size_t f = 0; f < files.size() && !lost; ++f) {
    send_wanted();
    if (lost) break;
    std::uint64_t asking_cost = 3 * HEADER_SIZE + files[f].wire_name.size() + 1 + INFO_SIZE;
    mode m = files[f].size <= asking_cost    ? WHOLE
             : last_skipped                  ? ASKING_FIRST
             : files[f].size <= 4 * MAX_DATA ? WHOLE
                                             : ONE_ROUND_TRIP;
    state[f].asked = m == ASKING_FIRST;
    if (state[f].asked) run.asked_first = true;
    converse(f, m);
  }
  while (!lost && (!in_flight.empty() || !wanted.empty())) {
    if (!wanted.empty())
      send_wanted();
    else
      judge_next();
  }
  for (std::size_t f = 0; f < files.size() && f <= lost_at; ++f) {
    run.lines.insert(run.lines.end(), state[f].lines.begin(), state[f].lines.end());
    if (state[f].failed) failed = true;
  }
  run.exit_status = failed || lost ? 1 : 0;
  return run;
}

// The windowed run when the server answers every request well but the one at `fault_at`.
inline window_model_run expected_window_run(const std::vector<model_file>& files,
                                            std::size_t fault_at, const model_fault& fault,
                                            std::size_t window) {
  return expected_window_run(
      files,
      [&](std::size_t index) {
        return index == fault_at ? fault : model_fault{false, REPLY_OK};
      },
      window);
}
