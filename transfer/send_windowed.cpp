// Sending a file with a window of requests in flight. A file's NAME and INFO go out together,
// with the previous file's END in front of them; its DATA only once INFO's reply has been read,
// so that a skipped file costs no data; then DATA requests while fewer than g_window are
// unanswered. Every reply is read in order and judged as it would be if each were awaited: the
// lines, their order and the results are those of send_file without a window. What differs is
// only what was already on its way when a refusal was read: the INFO sent with a refused NAME,
// the DATA sent after a refused one. Those replies are read and not looked at, and their loss is
// the loss of the END that follows a refusal.
#include <string>
#include <utility>

#include "transfer/conversation.h"
#include "transfer/messages.h"
#include "transfer/send_file.h"
#include "transport/connection.h"
#include "transport/exchange.h"
#include "transport/window.h"

bool g_lost_before_file = false;

namespace {

// The file sent last, whose END is still to go, and the replies still to come for its data.
struct pending_file {
  bool end_owed = false;
  std::string path;
  std::size_t data_unanswered = 0;
};

pending_file g_pending;

// Reads the reply to one DATA request of the file at `path`. Once a reply has refused the file
// (`refused`), the later ones answer requests that went ahead of the refusal: only losing one
// counts, as losing the END that follows the refusal would. 1 when the file failed here.
int read_data_reply(const char* path, bool& refused) {
  if (receive_next_reply() != 0) {
    os_print(refused ? MESSAGE_END_NOT_SENT : MESSAGE_DATA_NOT_SENT, path);
    return 1;
  }
  if (refused || packet_code(g_packet) == REPLY_OK) return 0;
  os_print(MESSAGE_DATA_REFUSED, path);
  refused = true;
  return 1;
}

// Reads the replies still to come for `unanswered` DATA requests of the file at `path`.
int read_data_replies(const char* path, std::size_t& unanswered, bool& refused) {
  int failed = 0;
  for (; unanswered > 0 && g_socket != OS_NO_SOCKET; --unanswered)
    failed |= read_data_reply(path, refused);
  unanswered = 0;
  return failed;
}

// Reads what is still to come for the pending file, whose END has been sent: the replies to its
// data, then the END's, whose status is not looked at. 1 when the file failed here.
int settle_pending_file() {
  pending_file file = std::move(g_pending);
  g_pending = {};
  bool refused = false;
  int failed = read_data_replies(file.path.c_str(), file.data_unanswered, refused);
  if (g_socket != OS_NO_SOCKET && receive_next_reply() != 0) {
    os_print(MESSAGE_END_NOT_SENT, file.path.c_str());
    failed = 1;
  }
  return failed;
}

// Before a line about this file: the previous file's lines come first, so it is settled now.
// When that finds the connection gone, this file is left as the walk leaves one it finds no
// connection for: nothing of it is printed.
int settle_before_line() {
  int failed = end_pending_file();
  if (g_socket == OS_NO_SOCKET) g_lost_before_file = true;
  return failed;
}

// The file's END goes with the next file's requests, or at end_pending_file.
void owe_end(const char* path, std::size_t data_unanswered) {
  if (g_socket == OS_NO_SOCKET) return;
  g_pending.end_owed = true;
  g_pending.path = path;
  g_pending.data_unanswered = data_unanswered;
}

// The mark after the data of a file written while it was read goes as one more DATA request;
// its reply is read as one that follows a refusal.
void send_changed_mark_now() {
  build_changed_mark();
  send_request_now();  // a failure shows when its reply is read
}

// The data of a file whose INFO was accepted, as many bytes as it announced.
int send_data(const char* path, const file_status& file) {
  file_data data = data_of(file);
  std::size_t unanswered = 0;
  bool refused = false;
  int failed = 0;
  for (;;) {
    if (unanswered == static_cast<std::size_t>(g_window)) {
      --unanswered;
      if (read_data_reply(path, refused) != 0) {
        failed = 1;
        break;
      }
    }
    chunk_kind chunk = read_chunk(data);
    if (chunk == CHUNK_END) break;
    if (chunk != CHUNK_DATA) {
      // The replies to the data already sent come first: one of them may end the file before.
      failed = read_data_replies(path, unanswered, refused);
      if (failed == 0 && g_socket != OS_NO_SOCKET) {
        report_chunk(path, chunk);
        if (chunk == CHUNK_CHANGED) {
          send_changed_mark_now();
          ++unanswered;
          refused = true;
        }
      }
      failed = 1;
      break;
    }
    ++unanswered;
    if (send_request_now() != 0) {
      // Reading on finds where the connection was lost.
      failed = read_data_replies(path, unanswered, refused);
      break;
    }
  }
  // After a refusal nothing more of the file goes, and what is outstanding is read before END.
  if (refused) failed |= read_data_replies(path, unanswered, refused);
  owe_end(path, unanswered);
  return failed;
}

// The conversation of the open file at `path`. `failed` collects the previous file's failures
// found on the way.
int converse(const char* path, int& failed) {
  if (build_name_request(path) != 0) {
    // Nothing goes for this file, so the connection is as good as before.
    failed |= settle_before_line();
    if (!g_lost_before_file) os_print(MESSAGE_NAME_TOO_LONG, path);
    return 1;
  }
  // The size and time go with the name, so they are taken now; a status that cannot be read is
  // reported once the name is accepted, where it would be without a window.
  file_status file;
  take_file_status(&file);
  bool previous = g_pending.end_owed;
  if (previous) queue_end_request();
  queue_request();
  build_info_request(file);
  queue_request();
  send_queued_requests();  // a failure shows when its reply is read

  if (previous) {
    failed |= settle_pending_file();
    if (g_socket == OS_NO_SOCKET) {
      g_lost_before_file = true;
      return 1;
    }
  }
  if (receive_next_reply() != 0) {
    os_print(MESSAGE_NAME_NOT_SENT, path);
    return 1;
  }
  if (packet_code(g_packet) != REPLY_OK) {
    os_print(MESSAGE_SERVER_ERROR, path);
    // The INFO that went with the name is answered where the END would be.
    if (receive_next_reply() != 0) {
      os_print(MESSAGE_END_NOT_SENT, path);
      return 1;
    }
    owe_end(path, 0);
    return 1;
  }
  if (!file.known) os_print(MESSAGE_STATUS_UNKNOWN, path);
  if (receive_next_reply() != 0) {
    os_print(MESSAGE_INFO_NOT_SENT, path);
    return 1;
  }
  // As without a window, a file sent with the defaults fails whatever the server answers.
  int unknown = file.known ? 0 : 1;
  std::int32_t reply = packet_code(g_packet);
  if (reply == REPLY_OK) return send_data(path, file) | unknown;
  owe_end(path, 0);
  if (reply == REPLY_SKIP) return unknown;
  os_print(reply == REPLY_FAIL ? MESSAGE_SERVER_ERROR : MESSAGE_UNKNOWN_SERVER_ERROR, path);
  return 1;
}

}  // namespace

int send_file_windowed(const char* path) {
  g_lost_before_file = false;
  int failed = 0;
  g_file = os_file_open_read(path);
  if (g_file == OS_NO_FILE) {
    failed |= settle_before_line();
    if (!g_lost_before_file) os_print(MESSAGE_OPEN_FAILED, path);
    return 1;
  }
  int status = converse(path, failed);
  os_file_close(g_file);
  g_file = OS_NO_FILE;
  return status | failed;
}

int end_pending_file() {
  if (!g_pending.end_owed) return 0;
  if (g_socket == OS_NO_SOCKET) {
    g_pending = {};
    return 0;
  }
  queue_end_request();
  send_queued_requests();  // a failure shows when its reply is read
  return settle_pending_file();
}
