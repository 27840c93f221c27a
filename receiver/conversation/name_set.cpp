#include "receiver/conversation/name_set.h"

#include <functional>

namespace {

constexpr std::size_t FIRST_SIZE = 64;

}  // namespace

bool name_set::insert(std::string_view name) {
  std::uint64_t key = std::hash<std::string_view>{}(name);
  if (key == 0) key = 1;  // 0 marks an empty slot
  // At most half full, so that a probe ends soon at an empty slot.
  if (2 * (count_ + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = key & mask;; at = (at + 1) & mask) {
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
