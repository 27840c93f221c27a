// Blocks of IPv4 addresses, ADDR/BITS: the allow list, the proxies, the client rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A block of client addresses; both in host byte order.
struct address_block {
  std::uint32_t network = 0;
  std::uint32_t mask = 0;
  bool contains(std::uint32_t address) const { return (address & mask) == network; }
};

// "ADDR" or "ADDR/BITS" as an address block; false when it is neither.
bool parse_address_block(const std::string& text, address_block& block);
// The block as ADDR/BITS.
std::string address_block_text(const address_block& block);
// Whether any of `blocks` holds `address`.
bool in_blocks(const std::vector<address_block>& blocks, std::uint32_t address);
