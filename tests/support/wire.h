// Requests as a client puts them on the wire, for the tests: headers (well-formed or not) and
// payloads.
#pragma once

#include <cstdint>
#include <string>

#include "transport/packet.h"

// The 12 header bytes of a request, whatever the fields say.
inline std::string header(std::uint32_t magic, std::int32_t code, std::uint32_t length) {
  std::string bytes(HEADER_SIZE, '\0');
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  store_u32(p, magic);
  store_u32(p + 4, static_cast<std::uint32_t>(code));
  store_u32(p + 8, length);
  return bytes;
}

// A well-formed request: its header and `payload`.
inline std::string request_bytes(std::int32_t code, const std::string& payload) {
  return header(PACKET_MAGIC, code, static_cast<std::uint32_t>(payload.size())) + payload;
}

inline std::string name_payload(const std::string& name) { return name + '\0'; }

// A file's size goes as its low 32 bits, as a client announces one of 4 GiB or more.
inline std::string info_payload(std::uint64_t size, int year, int month, int day, int hour,
                                int minute, int second) {
  std::string payload(INFO_SIZE, '\0');
  auto* p = reinterpret_cast<unsigned char*>(payload.data());
  const auto low_size = static_cast<std::uint32_t>(size);
  const std::int32_t fields[7] = {
      static_cast<std::int32_t>(low_size), year, month, day, hour, minute, second};
  for (int i = 0; i < 7; ++i) store_u32(p + 4 * i, static_cast<std::uint32_t>(fields[i]));
  return payload;
}

// 2021-06-15 10:20:30, the time most test files carry.
inline std::string info_payload(std::uint64_t size) {
  return info_payload(size, 2021, 6, 15, 10, 20, 30);
}
