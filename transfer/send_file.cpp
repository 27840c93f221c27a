#include "transfer/send_file.h"

#include <cstdio>
#include <cstring>

#include "transfer/file_info.h"
#include "transport/exchange.h"

const char* g_prefix = "";
os_file g_file = OS_NO_FILE;
char g_oem_name[OEM_NAME_SIZE];

// Builds the name request: the prefix as typed, a backslash, the path in the OEM code page with
// backslashes as separators, and a terminating zero that the length counts. 1 when it does not fit.
static int build_name_request(const char* path) {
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

// INFO and the data, once the server has accepted the name. Returns the file's status.
static int send_info_and_data(const char* path) {
  os_status status;
  const os_status* known = &status;
  if (os_file_status(path, &status) != 0) {
    os_print("%s: stat() failed. using default.\n", path);
    known = nullptr;
  }
  build_file_info(known, packet_payload(g_packet));
  set_packet_code(g_packet, PKT_INFO);
  set_packet_length(g_packet, INFO_SIZE);
  if (exchange() != 0) {
    os_print("%s: error sending file info.\n", path);
    return 1;
  }
  switch (packet_code(g_packet)) {
    case REPLY_OK:
      break;
    case REPLY_SKIP:
      return 0;
    case REPLY_FAIL:
      os_print("%s: server error.\n", path);
      return 1;
    default:
      os_print("%s: unknown server error.\n", path);
      return 1;
  }

  for (;;) {
    long count = os_file_read(g_file, packet_payload(g_packet), MAX_DATA);
    if (count == 0) return 0;
    if (count < 0) {
      // Not an end of file: the server must not keep a truncated copy as if it were whole.
      os_print("%s: error reading file.\n", path);
      return 1;
    }
    set_packet_code(g_packet, PKT_DATA);
    set_packet_length(g_packet, static_cast<std::uint32_t>(count));
    if (exchange() != 0) {
      os_print("%s: error sending file data.\n", path);
      return 1;
    }
    if (packet_code(g_packet) != REPLY_OK) {
      os_print("%s: server error while sending file data.\n", path);
      return 1;
    }
  }
}

int send_file(const char* path) {
  g_file = os_file_open_read(path);
  if (g_file == OS_NO_FILE) {
    os_print("CreateFile(\"%s\",GENERIC_READ,,OPENEXISTING,..) Failed.\n", path);
    return 1;
  }

  int status = 1;
  if (build_name_request(path) != 0) {
    // Nothing has been sent for this file, so the connection is as good as before.
    os_print("%s: file name too long.\n", path);
  } else if (exchange() != 0) {
    os_print("%s: error sending file name.\n", path);
  } else {
    if (packet_code(g_packet) != REPLY_OK)
      os_print("%s: server error.\n", path);
    else
      status = send_info_and_data(path);
    // The end request closes every conversation whose name went through; without a connection
    // it sends nothing.
    set_packet_code(g_packet, PKT_END);
    set_packet_length(g_packet, 0);
    exchange();
  }

  os_file_close(g_file);
  g_file = OS_NO_FILE;
  return status;
}
