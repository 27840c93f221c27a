// Sending files with a window of requests in flight. A file goes in one of three ways:
// - whole: NAME, INFO, its DATA and END go out together, none waiting for a reply; a file no
//   larger than whole_file_limit goes so, and any file whose data costs no more than asking
//   about it;
// - asked first: when the last file judged was skipped, NAME, INFO and an END with no data, and
//   the whole file again later only if the server wants it (its INFO answered 0);
// - one round trip: NAME and INFO, then its DATA only once INFO's reply has been read, for a
//   large file, or one whose status could not be read.
// Every reply is judged in order, as it would be if each were awaited. Each file and each line of
// the walk's own has a place in a ledger, in the order of the walk, and its lines are printed once
// everything before it is judged: the lines, their order and the results are those of send_file
// without a window. What differs is only what was on its way when a reply was read: the INFO and
// DATA sent with a refused NAME, the DATA sent after a refusal or a skip. Those replies are read
// and not looked at, and their loss is the loss of the END that follows a refusal.
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "transfer/conversation.h"
#include "transfer/messages.h"
#include "transfer/send_file.h"
#include "transport/connection.h"
#include "transport/exchange.h"
#include "transport/window.h"

bool g_lost_before_file = false;

namespace {

enum file_phase {
  AWAIT_NAME,
  AWAIT_INFO,
  SENDING_DATA,  // the server wants the data, and has refused none of it
  WANTED,        // asked first, and the server wants it: it goes again, whole
  IGNORING,      // refused or skipped: later replies answer what was already on its way
};

// A place in the ledger: a file in flight, or a line of the walk's own.
struct ledger_entry {
  std::string path;   // empty for a line of the walk's
  std::string lines;  // printed once everything before is judged
  file_phase phase = AWAIT_NAME;
  bool asked_first = false;
  bool resent = false;  // its conversation after asking first: the replies count as the data's
  bool status_unknown = false;
  chunk_kind problem = CHUNK_END;
  bool failed = false;
  bool done = false;
};

enum reply_role { FOR_NAME, FOR_INFO, FOR_DATA, FOR_END, FOR_CHUNK_LINE };

// What a reply will be judged as, in the order of the requests. A chunk line takes no reply: it
// is the place, among a file's DATA, where its file was found unreadable or changed.
struct expected_reply {
  std::uint64_t entry;
  reply_role role;
};

std::deque<ledger_entry> g_ledger;
std::uint64_t g_ledger_first = 0;  // the number of the ledger's first entry
std::deque<expected_reply> g_expected;
std::deque<std::uint64_t> g_wanted;  // files asked first that the server wants, to go again
bool g_last_skipped = false;         // the INFO judged last was answered with a skip
int g_failed = 0;                    // a file or line printed since end_pending_file

bool is_in_ledger(std::uint64_t entry) {
  return entry >= g_ledger_first && entry - g_ledger_first < g_ledger.size();
}

ledger_entry& entry_of(std::uint64_t entry) {
  return g_ledger[static_cast<std::size_t>(entry - g_ledger_first)];
}

std::uint64_t add_entry(std::string path) {
  g_ledger.emplace_back();
  g_ledger.back().path = std::move(path);
  return g_ledger_first + g_ledger.size() - 1;
}

// A line of `format`, whose first %s is `path` and second, if any, `reason`.
std::string format_line(const char* format, const char* path, const char* reason) {
  std::string line(std::strlen(format) + std::strlen(path) + std::strlen(reason), '\0');
  int length = std::snprintf(line.data(), line.size() + 1, format, path, reason);
  line.resize(length < 0 ? 0 : static_cast<std::size_t>(length));
  return line;
}

void say(ledger_entry& e, const char* format) {
  e.lines += format_line(format, e.path.c_str(), "");
  e.failed = true;
}

void print_done_entries() {
  while (!g_ledger.empty() && g_ledger.front().done) {
    if (!g_ledger.front().lines.empty()) os_print("%s", g_ledger.front().lines.c_str());
    if (g_ledger.front().failed) g_failed = 1;
    g_ledger.pop_front();
    ++g_ledger_first;
  }
}

// The connection was found gone at `entry`: the files and lines after it are those the walk would
// never have reached, and nothing of them is printed. A file before it that still waited to go
// again ends with what it has said.
void lose_connection_at(std::uint64_t entry) {
  while (is_in_ledger(entry + 1)) g_ledger.pop_back();
  for (ledger_entry& e : g_ledger) e.done = true;
  g_expected.clear();
  g_wanted.clear();
  g_failed = 1;
  print_done_entries();
}

// The line a lost reply gives, by what it answered.
const char* loss_line(const ledger_entry& e, reply_role role) {
  if (e.phase == IGNORING) return MESSAGE_END_NOT_SENT;
  if (e.resent || e.phase == WANTED) return MESSAGE_DATA_NOT_SENT;
  switch (role) {
    case FOR_NAME:
      return MESSAGE_NAME_NOT_SENT;
    case FOR_INFO:
      return MESSAGE_INFO_NOT_SENT;
    case FOR_DATA:
      return MESSAGE_DATA_NOT_SENT;
    default:
      return MESSAGE_END_NOT_SENT;
  }
}

void judge_info(ledger_entry& e, std::int32_t status) {
  if (e.resent) {
    // The server asked for this file's data: anything else now refuses it.
    if (status == REPLY_OK) {
      e.phase = SENDING_DATA;
    } else {
      say(e, MESSAGE_DATA_REFUSED);
      e.phase = IGNORING;
    }
    return;
  }
  g_last_skipped = status == REPLY_SKIP;
  if (status == REPLY_OK) {
    e.phase = e.asked_first ? WANTED : SENDING_DATA;
    return;
  }
  e.phase = IGNORING;
  if (status == REPLY_FAIL) say(e, MESSAGE_SERVER_ERROR);
  if (status != REPLY_FAIL && status != REPLY_SKIP) say(e, MESSAGE_UNKNOWN_SERVER_ERROR);
}

// Judges the reply with `status` to a request of `e` in `role`.
void judge(std::uint64_t number, ledger_entry& e, reply_role role, std::int32_t status) {
  if (e.phase == IGNORING) {
    if (role == FOR_END) e.done = true;
    return;
  }
  switch (role) {
    case FOR_NAME:
      if (status != REPLY_OK) {
        say(e, e.resent ? MESSAGE_DATA_REFUSED : MESSAGE_SERVER_ERROR);
        e.phase = IGNORING;
      } else {
        e.phase = AWAIT_INFO;
        if (e.status_unknown) say(e, MESSAGE_STATUS_UNKNOWN);
      }
      break;
    case FOR_INFO:
      judge_info(e, status);
      break;
    case FOR_DATA:
      if (status != REPLY_OK) {
        say(e, MESSAGE_DATA_REFUSED);
        e.phase = IGNORING;
      }
      break;
    case FOR_END:
      if (e.phase == WANTED)
        g_wanted.push_back(number);
      else
        e.done = true;
      break;
    case FOR_CHUNK_LINE:
      if (e.phase == SENDING_DATA) {
        say(e, e.problem == CHUNK_READ_ERROR ? MESSAGE_READ_FAILED : MESSAGE_CHANGED_WHILE_SENT);
        e.phase = IGNORING;
      }
      break;
  }
}

// Judges the oldest reply still to come, or the chunk line in front of it.
void judge_next() {
  expected_reply next = g_expected.front();
  g_expected.pop_front();
  ledger_entry& e = entry_of(next.entry);
  if (next.role == FOR_CHUNK_LINE) {
    judge(next.entry, e, next.role, REPLY_OK);
  } else if (receive_next_reply() != 0) {
    say(e, loss_line(e, next.role));
    lose_connection_at(next.entry);
    return;
  } else {
    judge(next.entry, e, next.role, packet_code(g_reply));
  }
  print_done_entries();
}

// Judges replies until a request of `size` bytes fits in the window. False when the connection
// is gone.
bool make_room(std::size_t size) {
  while (g_socket != OS_NO_SOCKET && !window_has_room(size) && !g_expected.empty()) judge_next();
  return g_socket != OS_NO_SOCKET;
}

// Queues the request in g_packet, its reply to be judged for `entry` in `role`; room was made.
void post(std::uint64_t entry, reply_role role) {
  queue_request();
  g_expected.push_back({entry, role});
}

bool post_with_room(std::uint64_t entry, reply_role role) {
  if (!make_room(HEADER_SIZE + packet_length(g_packet))) return false;
  post(entry, role);
  return true;
}

// The data of the open file, as many bytes as its INFO announced, while the server may still
// want it. Room is made before each chunk is read, and once more before the read that finds the
// end: a refusal read meanwhile stops the data.
void post_data(std::uint64_t entry, const file_status& file) {
  file_data data = data_of(file);
  for (;;) {
    std::uint64_t left = data.size - data.sent;
    std::size_t next = HEADER_SIZE + static_cast<std::size_t>(left == 0         ? 1
                                                              : left < MAX_DATA ? left
                                                                                : MAX_DATA);
    if (!make_room(next) || entry_of(entry).phase == IGNORING) return;
    chunk_kind chunk = read_chunk(data);
    if (chunk == CHUNK_END) return;
    if (chunk != CHUNK_DATA) {
      entry_of(entry).problem = chunk;
      g_expected.push_back({entry, FOR_CHUNK_LINE});
      // A file written while it was read is marked as such after its data.
      if (chunk == CHUNK_CHANGED) {
        build_changed_mark();
        post(entry, FOR_DATA);
      }
      return;
    }
    post(entry, FOR_DATA);
  }
}

enum send_mode { WHOLE, ASKING_FIRST, ONE_ROUND_TRIP };

// The conversation of the open file whose name request is in g_packet.
void converse(std::uint64_t entry, const file_status& file, send_mode mode) {
  if (!post_with_room(entry, FOR_NAME)) return;
  build_info_request(file);
  if (!post_with_room(entry, FOR_INFO)) return;
  if (mode == ONE_ROUND_TRIP) {
    send_queued_requests();  // a failure shows when a reply is read
    while (g_socket != OS_NO_SOCKET && is_in_ledger(entry) &&
           (entry_of(entry).phase == AWAIT_NAME || entry_of(entry).phase == AWAIT_INFO))
      judge_next();
  }
  if (g_socket == OS_NO_SOCKET) return;
  if (mode != ASKING_FIRST) post_data(entry, file);
  if (g_socket == OS_NO_SOCKET) return;
  set_packet_code(g_packet, PKT_END);
  set_packet_length(g_packet, 0);
  if (post_with_room(entry, FOR_END)) send_queued_requests();
}

// What asking about a file costs: its NAME and INFO, and an END. A file no larger goes whole.
std::uint64_t asking_cost() { return 3 * HEADER_SIZE + packet_length(g_packet) + INFO_SIZE; }

send_mode mode_for(const file_status& file) {
  if (!file.known) return ONE_ROUND_TRIP;
  if (file.status.size <= asking_cost()) return WHOLE;
  // After a skip the next file is likely skipped too, as on a run over an unchanged tree.
  if (g_last_skipped) return ASKING_FIRST;
  return file.status.size <= whole_file_limit() ? WHOLE : ONE_ROUND_TRIP;
}

// The files asked first that the server wants go again, whole, as they are now.
void send_wanted_files() {
  while (!g_wanted.empty() && g_socket != OS_NO_SOCKET) {
    std::uint64_t entry = g_wanted.front();
    g_wanted.pop_front();
    ledger_entry& e = entry_of(entry);
    e.resent = true;
    e.phase = AWAIT_NAME;
    g_file = os_file_open_read(e.path.c_str());
    file_status file;
    if (g_file != OS_NO_FILE) take_file_status(&file);
    if (g_file == OS_NO_FILE || !file.known || build_name_request(e.path.c_str()) != 0) {
      say(e, MESSAGE_READ_FAILED);
      e.done = true;
      print_done_entries();
    } else {
      converse(entry, file, WHOLE);
    }
    if (g_file != OS_NO_FILE) os_file_close(g_file);
    g_file = OS_NO_FILE;
  }
}

}  // namespace

void print_in_order(const char* format, const char* path, const char* reason) {
  if (g_window <= 1 || g_ledger.empty()) {
    os_print(format, path, reason);
    return;
  }
  ledger_entry& e = entry_of(add_entry(std::string()));
  e.lines = format_line(format, path, reason);
  e.done = true;
}

int send_file_windowed(const char* path) {
  g_lost_before_file = false;
  send_wanted_files();
  if (g_socket == OS_NO_SOCKET) {
    g_lost_before_file = true;
    return 1;
  }
  std::uint64_t entry = add_entry(path);
  g_file = os_file_open_read(path);
  if (g_file == OS_NO_FILE) {
    say(entry_of(entry), MESSAGE_OPEN_FAILED);
    entry_of(entry).done = true;
  } else if (build_name_request(path) != 0) {
    // Nothing goes for this file, so the connection is as good as before.
    say(entry_of(entry), MESSAGE_NAME_TOO_LONG);
    entry_of(entry).done = true;
  } else {
    file_status file;
    take_file_status(&file);
    ledger_entry& e = entry_of(entry);
    // A status that cannot be read is told once the name is accepted, as without a window; the
    // file fails whatever the server answers.
    e.status_unknown = !file.known;
    e.failed = !file.known;
    send_mode mode = mode_for(file);
    e.asked_first = mode == ASKING_FIRST;
    converse(entry, file, mode);
  }
  if (g_file != OS_NO_FILE) os_file_close(g_file);
  g_file = OS_NO_FILE;
  print_done_entries();
  // Gone from the ledger with the connection: the connection was lost before this file.
  g_lost_before_file = g_socket == OS_NO_SOCKET && !is_in_ledger(entry) && entry >= g_ledger_first;
  return g_lost_before_file ? 1 : 0;
}

int end_pending_file() {
  if (g_window <= 1) return 0;
  while (g_socket != OS_NO_SOCKET && (!g_expected.empty() || !g_wanted.empty())) {
    if (!g_wanted.empty())
      send_wanted_files();
    else
      judge_next();
  }
  g_expected.clear();
  g_wanted.clear();
  for (ledger_entry& e : g_ledger) e.done = true;
  print_done_entries();
  int failed = g_failed;
  g_failed = 0;
  g_last_skipped = false;
  return failed;
}
