// The one TCP connection of a run.
#pragma once

#include <cstdint>

#include "platform/os.h"

constexpr int SOCKET_ATTEMPTS = 6;
constexpr unsigned SOCKET_RETRY_MS = 4000;
constexpr int IO_TIMEOUT_MS = 5000;

// The connection's socket; OS_NO_SOCKET when there is none. Every part of the program learns
// whether the connection still stands from this alone.
extern os_socket g_socket;
// The server, set by main: IPv4 address in network byte order, port in host byte order.
extern std::uint32_t g_server_address;
extern std::uint16_t g_port;

// Connects to g_server_address:g_port. 0 when g_socket holds a connected socket; 1 otherwise, with
// g_socket at OS_NO_SOCKET.
int open_connection();
// Closes the connection if there is one; always 0, and g_socket is OS_NO_SOCKET afterwards.
int close_connection();
