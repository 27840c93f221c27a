#include "transfer/send_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "transfer/conversation.h"
#include "transfer/file_info.h"
#include "transfer/messages.h"
#include "transport/connection.h"
#include "transport/exchange.h"
#include "transport/window.h"

const char* g_prefix = "";
os_file g_file = OS_NO_FILE;
char g_oem_name[OEM_NAME_SIZE];

namespace {

// The prefix in the OEM code page. No name longer than a payload can go, so neither can a longer
// prefix.
char g_oem_prefix[MAX_DATA];

}  // namespace

void set_prefix(const char* typed) {
  // One that does not fit is kept as typed, at least as long: every name then is too long.
  g_prefix = os_path_to_oem(typed, g_oem_prefix, sizeof g_oem_prefix) < 0 ? typed : g_oem_prefix;
}

int build_name_request(const char* path) {
  long oem_length = os_path_to_oem(path, g_oem_name, OEM_NAME_SIZE);
  if (oem_length < 0) return 1;
  std::size_t prefix_length = std::strlen(g_prefix);
  std::size_t length = prefix_length + 1 + static_cast<std::size_t>(oem_length) + 1;
  if (length > MAX_DATA) return 1;

  unsigned char* payload = packet_payload(g_packet);
  std::memcpy(payload, g_prefix, prefix_length);
  payload[prefix_length] = '\\';
  unsigned char* name = payload + prefix_length + 1;
  std::memcpy(name, g_oem_name, static_cast<std::size_t>(oem_length) + 1);
  // The server expects Windows paths; a POSIX path's slashes become backslashes.
  if (OS_SEPARATOR == '/') {
    for (long i = 0; i < oem_length; ++i)
      if (name[i] == '/') name[i] = '\\';
  }
  set_packet_code(g_packet, PKT_NAME);
  set_packet_length(g_packet, static_cast<std::uint32_t>(length));
  return 0;
}

void take_file_status(file_status* file) {
  // From the open file, not its path: the status then describes the bytes that are read, even
  // when the path has since been given to another file or removed.
  file->known = os_open_file_status(g_file, &file->status, &file->version) == 0;
}

void build_info_request(const file_status& file) {
  build_file_info(file.known ? &file.status : nullptr, packet_payload(g_packet));
  set_packet_code(g_packet, PKT_INFO);
  set_packet_length(g_packet, INFO_SIZE);
}

file_data data_of(const file_status& file) {
  return {file.known ? file.status.size : UNKNOWN_SIZE, 0, &file};
}

// Whether g_file may hold other bytes than it did when `before` was taken. A file that only grew
// has not changed what went: its first bytes, as its info announced. Nor has a change of the link
// count alone (the file removed, or another renamed over it, while open), though it moves the
// change time. A status that cannot be had again vouches for nothing.
static bool changed_since(const os_file_version& before) {
  os_status status;
  os_file_version now;
  if (os_open_file_status(g_file, &status, &now) != 0) return true;
  if (now.size > before.size) return false;
  if (now.size != before.size || now.last_write != before.last_write) return true;
  return now.links == before.links && now.change != before.change;
}

chunk_kind read_chunk(file_data& data) {
  std::uint64_t left = data.size - data.sent;
  std::size_t wanted = left == 0 || left > MAX_DATA ? MAX_DATA : static_cast<std::size_t>(left);
  long count = os_file_read(g_file, packet_payload(g_packet), wanted);
  // Not an end of file: the server must not keep a truncated copy as if it were whole.
  if (count < 0) return CHUNK_READ_ERROR;
  // The read after the announced bytes only looks for the end. What a file has gained since
  // its status was taken goes with the next run, which finds a new size and time.
  if (left == 0)
    return data.file->known && changed_since(data.file->version) ? CHUNK_CHANGED : CHUNK_END;
  if (count == 0) return data.size == UNKNOWN_SIZE ? CHUNK_END : CHUNK_SHORT;
  data.sent += static_cast<std::uint64_t>(count);
  set_packet_code(g_packet, PKT_DATA);
  set_packet_length(g_packet, static_cast<std::uint32_t>(count));
  return CHUNK_DATA;
}

void report_chunk(const char* path, chunk_kind kind) {
  // A file shorter than announced, or written while it was read: the server must not keep it,
  // and what follows its data tells it so.
  os_print(kind == CHUNK_READ_ERROR ? MESSAGE_READ_FAILED : MESSAGE_CHANGED_WHILE_SENT, path);
}

void build_changed_mark() {
  packet_payload(g_packet)[0] = 0;
  set_packet_code(g_packet, PKT_DATA);
  set_packet_length(g_packet, 1);
}

// The mark after the data of a file written while it was read. Its reply is not looked at, the
// file has failed already; losing it is losing the end that was to follow.
static void send_changed_mark(const char* path) {
  build_changed_mark();
  if (exchange() != 0) os_print(MESSAGE_END_NOT_SENT, path);
}

// The data: the file's first bytes, as many as its info announced, so that what the server
// receives matches the info even while another process writes the file.
static int send_data(const char* path, const file_status& file) {
  file_data data = data_of(file);
  for (;;) {
    chunk_kind chunk = read_chunk(data);
    if (chunk == CHUNK_END) return 0;
    if (chunk != CHUNK_DATA) {
      report_chunk(path, chunk);
      if (chunk == CHUNK_CHANGED) send_changed_mark(path);
      return 1;
    }
    if (exchange() != 0) {
      os_print(MESSAGE_DATA_NOT_SENT, path);
      return 1;
    }
    if (packet_code(g_packet) != REPLY_OK) {
      os_print(MESSAGE_DATA_REFUSED, path);
      return 1;
    }
  }
}

// INFO and the data, once the server has accepted the name. Returns the file's status.
static int send_info_and_data(const char* path) {
  file_status file;
  take_file_status(&file);
  if (!file.known) os_print(MESSAGE_STATUS_UNKNOWN, path);
  build_info_request(file);
  if (exchange() != 0) {
    os_print(MESSAGE_INFO_NOT_SENT, path);
    return 1;
  }
  // With the defaults in its info no server that checks sizes can keep the file whole, whatever
  // it answers: the file fails.
  int unknown = file.known ? 0 : 1;
  switch (packet_code(g_packet)) {
    case REPLY_OK:
      return send_data(path, file) | unknown;
    case REPLY_SKIP:
      return unknown;
    case REPLY_FAIL:
      os_print(MESSAGE_SERVER_ERROR, path);
      return 1;
    default:
      os_print(MESSAGE_UNKNOWN_SERVER_ERROR, path);
      return 1;
  }
}

// The end request closes every conversation whose name went through; without a connection
// nothing is sent. Its status is not looked at, but a server may put the file in place only on
// the end, so an end without a valid reply fails the file.
static int send_end(const char* path) {
  if (g_socket == OS_NO_SOCKET) return 0;
  set_packet_code(g_packet, PKT_END);
  set_packet_length(g_packet, 0);
  if (exchange() != 0) {
    os_print(MESSAGE_END_NOT_SENT, path);
    return 1;
  }
  return 0;
}

int send_file(const char* path) {
  if (g_window > 1) return send_file_windowed(path);
  g_file = os_file_open_read(path);
  if (g_file == OS_NO_FILE) {
    os_print(MESSAGE_OPEN_FAILED, path);
    return 1;
  }

  int status = 1;
  if (build_name_request(path) != 0) {
    // Nothing has been sent for this file, so the connection is as good as before.
    os_print(MESSAGE_NAME_TOO_LONG, path);
  } else if (exchange() != 0) {
    os_print(MESSAGE_NAME_NOT_SENT, path);
  } else {
    if (packet_code(g_packet) != REPLY_OK)
      os_print(MESSAGE_SERVER_ERROR, path);
    else
      status = send_info_and_data(path);
    if (send_end(path) != 0) status = 1;
  }

  os_file_close(g_file);
  g_file = OS_NO_FILE;
  return status;
}
