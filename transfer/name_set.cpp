#include "transfer/name_set.h"

#include <cstring>
#include <functional>
#include <string_view>

namespace {

constexpr std::size_t FIRST_SLOTS = 64;

std::uint32_t hash_of(const char* name, std::size_t length) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(std::string_view(name, length)));
}

bool holds(const name_set& set, const name_slot& slot, const char* name, std::size_t length) {
  const char* stored = set.names.data() + (slot.at - 1);
  return std::memcmp(stored, name, length) == 0 && stored[length] == '\0';
}

// The slot for `hash` in a table of `slots`: the first empty one along its probe sequence, or
// the one holding `name` when `set` is given.
std::size_t find_slot(const std::vector<name_slot>& slots, std::uint32_t hash, const name_set* set,
                      const char* name, std::size_t length) {
  std::size_t mask = slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const name_slot& slot = slots[i];
    if (slot.at == 0) return i;
    if (set != nullptr && slot.hash == hash && holds(*set, slot, name, length)) return i;
  }
}

void grow(name_set* set) {
  std::vector<name_slot> larger(set->slots.empty() ? FIRST_SLOTS : 2 * set->slots.size());
  for (const name_slot& slot : set->slots)
    if (slot.at != 0) larger[find_slot(larger, slot.hash, nullptr, nullptr, 0)] = slot;
  set->slots.swap(larger);
}

}  // namespace

bool name_set_add(name_set* set, const char* name, std::size_t length) {
  // Offsets are 32 bits: four gibibytes of names in one directory are more than any system
  // lists. Past that, names are taken as new rather than held.
  if (set->names.size() + length + 2 > UINT32_MAX) return true;
  if (2 * (set->count + 1) > set->slots.size()) grow(set);
  std::uint32_t hash = hash_of(name, length);
  name_slot& slot = set->slots[find_slot(set->slots, hash, set, name, length)];
  if (slot.at != 0) return false;
  slot = {hash, static_cast<std::uint32_t>(set->names.size() + 1)};
  set->names.append(name, length);
  set->names.push_back('\0');
  ++set->count;
  return true;
}
