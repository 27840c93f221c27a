// The listening socket.
#pragma once

#include <cstdint>
#include <string>

#include "receiver/base/unique_fd.h"

// A TCP socket bound to the IPv4 address `address` and `port` (0: any free port), listening.
// None on failure, with the reason in `error`.
unique_fd open_listener(const std::string& address, std::uint16_t port, std::string& error);

// The port a bound socket ended up on.
std::uint16_t bound_port(int fd);

// Makes `listen_fd` drop every segment that would open a connection (SYN without ACK) and let
// all others through, the last step of a handshake under way among them. A new client's
// connection attempt then goes unanswered until the socket is closed, and is refused from then
// on.
bool refuse_new_handshakes(int listen_fd);
