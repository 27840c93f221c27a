// The listening socket.
#pragma once

#include <cstdint>
#include <string>

// A TCP socket bound to the IPv4 address `address` and `port` (0: any free port), listening.
// -1 on failure, with the reason in `error`.
int open_listener(const std::string& address, std::uint16_t port, std::string& error);

// The port a bound socket ended up on.
std::uint16_t bound_port(int fd);
