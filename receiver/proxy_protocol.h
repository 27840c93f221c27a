// The PROXY protocol header (versions 1 and 2) that a load balancer such as HAProxy puts before
// a client's own bytes, naming the client it relays. Pure functions on byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The longest header accepted: a version 1 line is at most 107 bytes; a version 2 header is 16
// bytes and what its length says, of which only the addresses are read.
inline constexpr std::size_t PROXY_HEADER_MAX = 16 + 536;

struct proxy_source {
  std::string address;  // the client's address as text
  std::uint16_t port = 0;
  std::optional<std::uint32_t> ipv4;  // host byte order, when the client is IPv4
};

enum class proxy_parse { need_more, bad, done };

struct proxy_result {
  proxy_parse status = proxy_parse::need_more;
  std::size_t size = 0;                // the header's bytes, when done
  std::optional<proxy_source> source;  // empty for a header that names no client (a health
                                       // check: UNKNOWN or LOCAL); the connection's own then
  const char* fault = nullptr;         // why, when bad
};

// Reads the header at the start of `bytes`, which may hold more than it.
proxy_result parse_proxy_header(std::span<const unsigned char> bytes);
