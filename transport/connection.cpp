#include "transport/connection.h"

#include <cstdio>

os_socket g_socket = OS_NO_SOCKET;
std::uint32_t g_server_address = OS_ADDRESS_NONE;
std::uint16_t g_port = 0;

int open_connection() {
  // A system short of sockets may have one again a few seconds later.
  for (int attempt = 0; attempt < SOCKET_ATTEMPTS; ++attempt) {
    g_socket = os_socket_create();
    if (g_socket != OS_NO_SOCKET) break;
    os_pause(SOCKET_RETRY_MS);
  }
  if (g_socket == OS_NO_SOCKET) {
    std::printf("socket() Failed [%s].\n", os_error_text());
    return 1;
  }

  // Options that cannot be set leave the defaults, which still work.
  os_socket_set_nodelay(g_socket);
  os_socket_set_receive_timeout(g_socket, IO_TIMEOUT_MS);
  os_socket_set_send_timeout(g_socket, IO_TIMEOUT_MS);

  if (os_socket_connect(g_socket, g_server_address, g_port) == 0) return 0;
  os_socket_close(g_socket);
  g_socket = OS_NO_SOCKET;
  return 1;
}

int close_connection() {
  if (g_socket == OS_NO_SOCKET) return 0;
  os_socket_shutdown(g_socket);
  if (os_socket_close(g_socket) != 0) std::printf("closesocket() failed.\n");
  g_socket = OS_NO_SOCKET;
  return 0;
}
