// The names a connection has had stored or skipped, remembered by a 64-bit hash each in one flat
// table (8 to 16 bytes a name): enough to tell a file done before from a new one, so that doing
// the same file again and again counts as no progress. Two names of one hash count as one,
// which costs a client at most a file that is not counted as progress. The hash is mixed with a
// secret of the process before it picks a slot, so that a client cannot choose names that all
// fall on one run of slots and make each insert walk the whole run.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

class name_set {
 public:
  // Adds `name`; false when it was there already.
  bool insert(std::string_view name);
  // The slots looked at by every insert so far: about one an insert, whatever the names.
  std::uint64_t probes() const { return probes_; }

 private:
  void grow();

  std::vector<std::uint64_t> slots_;  // 0 for an empty slot; a power of two in size
  std::size_t count_ = 0;
  std::uint64_t probes_ = 0;
};
