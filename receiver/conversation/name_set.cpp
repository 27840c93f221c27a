#include "receiver/conversation/name_set.h"

#include <functional>
#include <random>

namespace {

constexpr std::size_t FIRST_SIZE = 64;

// A secret of this process, drawn once.
const std::uint64_t SECRET = [] {
  std::random_device source;
  return std::uint64_t{source()} << 32 | source();
}();

// The name's hash with the secret mixed in by a bijection (SplitMix64's finalizer), so that
// names of one hash stay one name and names of different hashes spread over every bit.
std::uint64_t key_of(std::string_view name) {
  std::uint64_t x = std::hash<std::string_view>{}(name) ^ SECRET;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

}  // namespace

bool name_set::insert(std::string_view name) {
  std::uint64_t key = key_of(name);
  if (key == 0) key = 1;  // 0 marks an empty slot
  // At most half full, so that a probe ends soon at an empty slot.
  if (2 * (count_ + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = key & mask;; at = (at + 1) & mask) {
    ++probes_;
    if (slots_[at] == key) return false;
    if (slots_[at] == 0) {
      slots_[at] = key;
      ++count_;
      return true;
    }
  }
}

void name_set::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? FIRST_SIZE : 2 * old.size(), 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::uint64_t key : old) {
    if (key == 0) continue;
    std::size_t at = key & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = key;
  }
}
