// The packet on the wire: a 12-byte header of three little-endian 32-bit fields (magic, code,
// length) followed by `length` payload bytes. Requests carry a code, replies a status.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t PACKET_MAGIC = 0x11223346;
constexpr std::size_t HEADER_SIZE = 12;
constexpr std::size_t MAX_DATA = 61440;

// Request codes.
constexpr std::int32_t PKT_NAME = 100;
constexpr std::int32_t PKT_DATA = 101;
constexpr std::int32_t PKT_INFO = 102;
constexpr std::int32_t PKT_END = 103;

// Reply statuses.
constexpr std::int32_t REPLY_OK = 0;
constexpr std::int32_t REPLY_FAIL = -1;
constexpr std::int32_t REPLY_SKIP = -2;

// The file_info payload of PKT_INFO: seven signed 32-bit little-endian fields.
constexpr std::size_t INFO_SIZE = 28;

// One header and its payload area, laid out exactly as they go on the wire, so that one send
// moves a whole request.
struct packet {
  unsigned char bytes[HEADER_SIZE + MAX_DATA];
};

inline std::uint32_t load_u32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

inline void store_u32(unsigned char* p, std::uint32_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

inline std::uint32_t packet_magic(const packet& p) { return load_u32(p.bytes); }
inline std::int32_t packet_code(const packet& p) {
  return static_cast<std::int32_t>(load_u32(p.bytes + 4));
}
inline std::uint32_t packet_length(const packet& p) { return load_u32(p.bytes + 8); }
inline unsigned char* packet_payload(packet& p) { return p.bytes + HEADER_SIZE; }

inline void set_packet_magic(packet& p) { store_u32(p.bytes, PACKET_MAGIC); }
inline void set_packet_code(packet& p, std::int32_t code) {
  store_u32(p.bytes + 4, static_cast<std::uint32_t>(code));
}
inline void set_packet_length(packet& p, std::uint32_t length) { store_u32(p.bytes + 8, length); }
