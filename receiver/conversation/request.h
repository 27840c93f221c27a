// Turning the bytes a client sends into requests. Pure functions on byte buffers: no I/O and no
// state, so that the parser can be driven by any byte source, a fuzzer included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "transport/packet.h"

struct request_header {
  std::int32_t code = 0;
  std::uint32_t length = 0;  // payload bytes that follow, at most MAX_DATA
};

// A fault means the byte stream can no longer be trusted: the connection is closed.
struct header_result {
  request_header header;
  const char* fault = nullptr;  // nullptr when the header is good
};

// Checks the HEADER_SIZE bytes at `bytes`: the magic, and a length the payload area can hold.
header_result parse_header(const unsigned char* bytes);

// The size and last-write time a client announces for a file, as sent: the low 32 bits of the
// size and the local date and time broken down.
struct file_info {
  std::uint32_t size = 0;
  std::int32_t year = 0;
  std::int32_t month = 0;  // 1-12
  std::int32_t day = 0;    // 1-31
  std::int32_t hour = 0;
  std::int32_t minute = 0;
  std::int32_t second = 0;
};

enum class request_kind { name, info, data, end, unknown };

struct request {
  request_kind kind = request_kind::unknown;
  std::int32_t code = 0;
  std::string_view name;  // name: the bytes before the terminating zero (may hold more zeros)
  file_info info;         // info
  std::span<const unsigned char> data;  // data: the payload
};

struct request_result {
  request req;
  const char* fault = nullptr;  // nullptr when the request is well formed
};

// Reads one request from its header and its `header.length` payload bytes. The returned views
// point into `payload`. An unknown code is no fault of the layout; the connection closes on it.
request_result parse_request(const request_header& header, std::span<const unsigned char> payload);

// The reply to a request: a bare header carrying `status`.
void build_reply(unsigned char* bytes, std::int32_t status);
