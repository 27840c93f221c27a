// kelt: uploads the files of a directory tree that match a mask to a server.
#include <cstdio>
#include <cstdlib>

#include "front/banner.h"
#include "front/port.h"
#include "front/window_setting.h"
#include "platform/os.h"
#include "transfer/send_file.h"
#include "transfer/walk.h"
#include "transport/connection.h"
#include "transport/window.h"

namespace {

// The directory argument keeps the search rules: one with a wildcard is a pattern, not a name.
bool names_directory(const char* path) {
  os_status status;
  return !os_is_pattern(path) && os_file_status(path, &status) == 0 &&
         status.type == OS_TYPE_DIRECTORY;
}

int run(const char* address, const char* port, const char* directory, const char* mask) {
  g_server_address = os_parse_address(address);
  if (g_server_address == OS_ADDRESS_NONE) g_server_address = os_resolve_host(address);
  if (g_server_address == OS_ADDRESS_NONE) {
    os_print("unknown address %s\n", address);
    return 1;
  }
  // Text without digits leaves the port at 0, and the connection then fails.
  g_port = parse_port(port, 0);

  if (open_connection() != 0) {
    os_print("unable to connect to %s:%lu\n", address, static_cast<unsigned long>(g_port));
    return 1;
  }

  int status = walk_directory(directory, mask);
  // A directory argument that is no directory may still name a file to send. An existing
  // directory is never sent as a file, whatever the walk found.
  if (g_socket != OS_NO_SOCKET && !names_directory(directory)) {
    os_print("%s: failed as directory. Trying as file.\n", directory);
    status = send_file(directory);
  }
  if (end_pending_file() != 0) status = 1;
  close_connection();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // On Windows the arguments come again from the wide command line, so that a directory or a
  // mask outside the ANSI code page names what was typed.
  argv = os_program_arguments(argc, argv);
  if (argc < 5) {
    print_banner();
    // Asking with no arguments at all is asking for help; anything else is a wrong call.
    return argc <= 1 ? 0 : 1;
  }
  // The one setting from the environment, off unless asked for: a window of requests in flight
  // needs a server that reads requests in order and answers one that follows a refusal.
  const char* window = std::getenv("KELT_WINDOW");
  int requests = parse_window(window);
  if (requests < 0) {
    os_print("KELT_WINDOW=%s: not a number from 1 to %d, nor auto.\n", window, MAX_WINDOW);
    return 1;
  }
  g_window_by_link = requests == WINDOW_BY_LINK;
  g_window = g_window_by_link ? MAX_WINDOW : requests;
  if (os_net_startup() != 0) {
    std::printf("WSAStartup() Failed\n");
    return 1;
  }
  // The prefix begins every name sent, so it goes in the code page of the paths after it.
  if (argc > 5) set_prefix(argv[5]);
  int status = run(argv[1], argv[2], argv[3], argv[4]);
  os_net_cleanup();
  return status;
}
