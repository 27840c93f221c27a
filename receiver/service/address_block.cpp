/*
 * Turns address blocks between text and a host-order mask pair, and tests addresses against a list
 * of them. Parsing clears the host bits of the network, and contains() relies on that, since it
 * compares the masked address with the network as it stands.
 */
#include "receiver/service/address_block.h"

#include <arpa/inet.h>

#include <charconv>

namespace {

// BITS: plain decimal digits, from 0 to 32.
bool parse_bits(const std::string& text, std::size_t from, int& bits) {
  const char* first = text.data() + from;
  const char* last = text.data() + text.size();
  // from_chars would take a minus sign, so the first character must be a digit.
  if (first == last || *first < '0' || *first > '9') return false;
  auto [stop, error] = std::from_chars(first, last, bits);
  return error == std::errc() && stop == last && bits <= 32;
}

}  // namespace

bool parse_address_block(const std::string& text, address_block& block) {
  std::size_t slash = text.find('/');
  int bits = 32;
  if (slash != std::string::npos && !parse_bits(text, slash + 1, bits)) return false;
  in_addr address;
  if (inet_pton(AF_INET, text.substr(0, slash).c_str(), &address) != 1) return false;
  // A shift by 32 is undefined, hence the case for 0; 24 bits shift by 8 and give 0xFFFFFF00.
  block.mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  block.network = ntohl(address.s_addr) & block.mask;
  return true;
}

std::string address_block_text(const address_block& block) {
  in_addr address{htonl(block.network)};
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof text);
  int bits = 0;
  for (std::uint32_t mask = block.mask; mask != 0; mask <<= 1) ++bits;
  return std::string(text) + "/" + std::to_string(bits);
}

bool in_blocks(const std::vector<address_block>& blocks, std::uint32_t address) {
  for (const address_block& block : blocks)
    if (block.contains(address)) return true;
  return false;
}
