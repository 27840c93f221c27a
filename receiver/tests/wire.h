// Request payloads as a client puts them on the wire, for the tests.
#pragma once

#include <cstdint>
#include <string>

#include "transport/packet.h"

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
