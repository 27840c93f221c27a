// A set of names compared as exact bytes: the names that the entries of one directory take on the
// server. A directory may hold a great many entries, so the set is compact: the names side by
// side in one buffer, and an open-addressing table of where each begins and its hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct name_slot {
  std::uint32_t hash;
  std::uint32_t at;  // where the name begins in the buffer, plus one; 0 for an empty slot
};

struct name_set {
  std::string names;             // every name, each followed by a zero
  std::vector<name_slot> slots;  // a power of two in size, never more than half full
  std::size_t count = 0;
};

// Adds the `length` bytes at `name`, which hold no zero byte. False when the set holds those
// bytes already; true when they are new to it.
bool name_set_add(name_set* set, const char* name, std::size_t length);
