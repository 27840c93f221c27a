// What the bench's data sets hold and how the sink recognises it without reading the files.
//
// Every file is filled with 8-byte little-endian words: the word at offset o (a multiple of 8) is
// the file's key plus o, and the key is a hash of the file's base name. The sink knows the name
// from the name request, so it can check any byte of any data request against the offset it
// expects, which catches a client that sends stale buffers, skips or repeats chunks, or never
// reads the file at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr std::uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

inline std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = FNV_OFFSET;
  for (unsigned char c : bytes) hash = (hash ^ c) * FNV_PRIME;
  return hash;
}

// The name payload with both separators taken as '\', so that a name is recognised whichever
// separator the client keeps from the system.
inline std::uint64_t name_hash(std::string_view payload) {
  std::uint64_t hash = FNV_OFFSET;
  for (unsigned char c : payload) hash = ((c == '/' ? '\\' : c) ^ hash) * FNV_PRIME;
  return hash;
}

// The key of a name payload: the hash of what follows its last separator, up to the first zero.
inline std::uint64_t content_key(std::string_view payload) {
  std::size_t end = payload.find('\0');
  if (end == std::string_view::npos) end = payload.size();
  std::size_t start = payload.find_last_of("\\/", end == 0 ? 0 : end - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  if (start > end) start = end;
  return fnv1a(payload.substr(start, end - start));
}

inline unsigned char content_byte(std::uint64_t key, std::uint64_t offset) {
  std::uint64_t word = key + (offset & ~std::uint64_t{7});
  return static_cast<unsigned char>(word >> (8 * (offset & 7)));
}

inline void fill_content(unsigned char* out, std::size_t size, std::uint64_t key,
                         std::uint64_t offset) {
  for (std::size_t i = 0; i < size; ++i) out[i] = content_byte(key, offset + i);
}

// How many bytes at each end of a data request the sink checks, and the clients that send from
// memory stamp: enough to pin the chunk to its offset, cheap enough not to show in the timings.
constexpr std::size_t STAMP_SIZE = 8;

inline void stamp_chunk(unsigned char* chunk, std::size_t size, std::uint64_t key,
                        std::uint64_t offset) {
  if (size <= 2 * STAMP_SIZE) {
    fill_content(chunk, size, key, offset);
    return;
  }
  fill_content(chunk, STAMP_SIZE, key, offset);
  fill_content(chunk + size - STAMP_SIZE, STAMP_SIZE, key, offset + size - STAMP_SIZE);
}
