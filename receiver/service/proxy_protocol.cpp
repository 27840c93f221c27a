/*
 * Recognises a PROXY header at the start of a connection's bytes and works out which client it
 * names. parse_proxy_header() picks the version by its opening bytes and hands over to parse_v1()
 * or parse_v2(). No state is kept between calls: while the result is need_more, the caller passes
 * the same bytes again from their start with more after them. In version 2 the bytes after the
 * addresses go through parse_proxy_tlvs() and verified_certificate() to give the certificate name.
 * Faults travel up as string literals, so nobody has to free them.
 */
#include "receiver/service/proxy_protocol.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <string_view>

namespace {

constexpr unsigned char V2_SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                            0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view V1_START = "PROXY ";
constexpr std::size_t V1_MAX = 107;

proxy_result bad(const char* fault) { return {proxy_parse::bad, 0, std::nullopt, fault}; }

// Decimal digits alone, from 0 to 65535: "0" passes, while "080", "+80" and "80x" do not. `port`
// is written only on success.
bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// One address of `family` and nothing else: the whole field is what inet_pton reads (it stops at
// a zero byte, which a field must therefore not hold), given back in its canonical text so that
// one client has one name whichever way its address was written.
bool parse_address(std::string_view field, int family, unsigned char* address, std::string& text) {
  char copy[INET6_ADDRSTRLEN];
  // The field is a view with no terminator, so it is copied for inet_pton; a length equal to the
  // buffer's would leave no room for the zero byte.
  if (field.empty() || field.size() >= sizeof copy) return false;
  for (char c : field)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':') return false;
  std::memcpy(copy, field.data(), field.size());
  copy[field.size()] = '\0';
  char canonical[INET6_ADDRSTRLEN];
  if (inet_pton(family, copy, address) != 1 ||
      inet_ntop(family, address, canonical, sizeof canonical) == nullptr)
    return false;
  text = canonical;
  return true;
}

// The client at the IPv6 `address`: an IPv4-mapped one (::ffff:10.7.7.7) is its IPv4 client,
// so that the limit per address and the allow list see one client under one name.
proxy_source ipv6_client(const unsigned char* address, std::uint16_t port) {
  static constexpr unsigned char MAPPED_PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  char text[INET6_ADDRSTRLEN] = "";
  if (std::memcmp(address, MAPPED_PREFIX, sizeof MAPPED_PREFIX) == 0) {
    inet_ntop(AF_INET, address + 12, text, sizeof text);
    std::uint32_t network;
    std::memcpy(&network, address + 12, 4);
    return {text, port, ntohl(network), {}};
  }
  inet_ntop(AF_INET6, address, text, sizeof text);
  return {text, port, std::nullopt, {}};
}

// "PROXY TCP4 SRC DST SPORT DPORT\r\n", "PROXY TCP6 ...", or "PROXY UNKNOWN ...\r\n".
proxy_result parse_v1(std::span<const unsigned char> bytes) {
  // The search for the line's end sees 107 bytes at most, however many have arrived: 106 without a
  // CRLF ask for more, 107 without one are a fault.
  std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                        bytes.size() < V1_MAX ? bytes.size() : V1_MAX);
  std::size_t end = text.find("\r\n");
  if (end == std::string_view::npos)
    return bytes.size() < V1_MAX ? proxy_result{} : bad("PROXY line too long");
  std::string_view line = text.substr(V1_START.size(), end - V1_START.size());
  // The size takes in the CRLF, so the client's own bytes begin right at that offset.
  proxy_result result{proxy_parse::done, end + 2, std::nullopt, nullptr};
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return result;

  std::string_view fields[5];
  // Missing fields come out empty and a sixth stays behind in `line`. Two blanks in a row make an
  // empty field, which the checks below refuse too.
  for (std::string_view& field : fields) {
    std::size_t blank = line.find(' ');
    field = line.substr(0, blank);
    line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  }
  // One blank between fields and none at the end: "... 9000 \r\n" is no header of a proxy.
  if (!line.empty() || fields[4].empty() || text[end - 1] == ' ')
    return bad("malformed PROXY line");
  int family = fields[0] == "TCP4" ? AF_INET : fields[0] == "TCP6" ? AF_INET6 : 0;
  if (family == 0) return bad("unknown protocol in PROXY line");
  unsigned char address[16], ignored[16];
  std::string source, destination;
  std::uint16_t port = 0, destination_port = 0;
  // The destination is checked for form and then dropped, so a line with a malformed one is
  // refused although its source could be read.
  if (!parse_address(fields[1], family, address, source) ||
      !parse_address(fields[2], family, ignored, destination) || !parse_port(fields[3], port) ||
      !parse_port(fields[4], destination_port))
    return bad("malformed address in PROXY line");
  if (family == AF_INET6) {
    result.source = ipv6_client(address, port);
    return result;
  }
  std::uint32_t network;
  std::memcpy(&network, address, 4);
  result.source = proxy_source{source, port, ntohl(network), {}};
  return result;
}

// Big-endian and read byte by byte, so `p` may have any alignment: 0x01 0x02 gives 258.
std::uint16_t load_be16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// The TLVs after the addresses, and the certificate name they give.
const char* read_certificate(std::span<const unsigned char> tlvs, proxy_source& source) {
  proxy_tlvs parsed = parse_proxy_tlvs(tlvs);
  // Unreadable TLVs fail the whole header, even though its addresses were already read.
  if (parsed.fault != nullptr) return parsed.fault;
  if (parsed.tls) source.certificate = verified_certificate(*parsed.tls);
  return nullptr;
}

proxy_result parse_v2(std::span<const unsigned char> bytes) {
  // The fixed part: 12 bytes of signature, one of version and command, one of family and
  // transport, two of length.
  if (bytes.size() < 16) return {};
  // Two half-bytes in one: 0x21 is version 2, command 1.
  unsigned version = bytes[12] >> 4, command = bytes[12] & 0x0F;
  if (version != 2) return bad("unknown PROXY version");
  if (command > 1) return bad("unknown PROXY command");
  std::size_t length = load_be16(bytes.data() + 14);
  // Checked before waiting for the rest, so a caller never has to gather more than
  // PROXY_HEADER_MAX bytes to get an answer. The longest `length` let through is 536.
  if (16 + length > PROXY_HEADER_MAX) return bad("PROXY header too long");
  if (bytes.size() < 16 + length) return {};
  proxy_result result{proxy_parse::done, 16 + length, std::nullopt, nullptr};
  if (command == 0) return result;  // LOCAL: the proxy speaks for itself

  unsigned family = bytes[13] >> 4, transport = bytes[13] & 0x0F;
  const unsigned char* addresses = bytes.data() + 16;
  if (transport != 1 && family != 0) return bad("PROXY header for a protocol other than TCP");
  char text[INET6_ADDRSTRLEN] = "";
  if (family == 1) {  // IPv4: source, destination, source port, destination port
    // 4 + 4 bytes of addresses and 2 + 2 of ports, the source port at offset 8. A length of
    // exactly 12 leaves an empty span, which means no TLVs.
    if (length < 12) return bad("PROXY header too short for its addresses");
    inet_ntop(AF_INET, addresses, text, sizeof text);
    std::uint32_t network;
    std::memcpy(&network, addresses, 4);
    result.source = proxy_source{text, load_be16(addresses + 8), ntohl(network), {}};
    if (const char* fault = read_certificate(bytes.subspan(16 + 12, length - 12), *result.source))
      return bad(fault);
  } else if (family == 2) {  // IPv6
    // Here it is 16 + 16 + 2 + 2, with the source port at offset 32.
    if (length < 36) return bad("PROXY header too short for its addresses");
    result.source = ipv6_client(addresses, load_be16(addresses + 32));
    if (const char* fault = read_certificate(bytes.subspan(16 + 36, length - 36), *result.source))
      return bad(fault);
  } else if (family != 0) {
    return bad("PROXY header for an address family other than IP");
  }
  return result;  // AF_UNSPEC: no client named
}

}  // namespace

proxy_result parse_proxy_header(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return {};
  std::size_t compared = bytes.size() < sizeof V2_SIGNATURE ? bytes.size() : sizeof V2_SIGNATURE;
  // Compares just the bytes that have arrived, so a matching beginning asks for more and a
  // mismatch shows at once. The two versions differ in their first byte, so one byte is enough to
  // tell them apart.
  if (std::memcmp(bytes.data(), V2_SIGNATURE, compared) == 0) {
    return compared < sizeof V2_SIGNATURE ? proxy_result{} : parse_v2(bytes);
  }
  compared = bytes.size() < V1_START.size() ? bytes.size() : V1_START.size();
  if (std::memcmp(bytes.data(), V1_START.data(), compared) != 0)
    return bad("no PROXY header from a proxy");
  return compared < V1_START.size() ? proxy_result{} : parse_v1(bytes);
}

namespace {

constexpr unsigned char PP2_TYPE_SSL = 0x20;
constexpr unsigned char PP2_SUBTYPE_SSL_CN = 0x22;
constexpr std::size_t TLV_HEADER = 3;  // a type and a 16-bit length
constexpr std::size_t SSL_FIXED = 5;   // the client bits and the 32-bit verify result

// Walks the TLVs in `bytes`, calling `take(type, value)` for each; a fault when one runs past
// the end.
template <typename Take>
const char* walk_tlvs(std::span<const unsigned char> bytes, Take take) {
  while (!bytes.empty()) {
    if (bytes.size() < TLV_HEADER) return "PROXY header with a TLV cut short";
    std::size_t length = load_be16(bytes.data() + 1);
    // Subtracting cannot wrap, as the check above ensures at least TLV_HEADER bytes. A length of 5
    // needs 8 bytes in all, and the next TLV starts at the eighth offset.
    if (bytes.size() - TLV_HEADER < length) return "PROXY header with a TLV longer than its room";
    if (const char* fault = take(bytes[0], bytes.subspan(TLV_HEADER, length))) return fault;
    bytes = bytes.subspan(TLV_HEADER + length);
  }
  return nullptr;
}

// Byte 0 holds the client bits, bytes 1 to 4 the big-endian verify result, and the sub-TLVs from
// byte 5 have the layout of the outer ones, so the same walk reads them.
const char* parse_ssl(std::span<const unsigned char> value, proxy_tls& tls) {
  if (value.size() < SSL_FIXED) return "PROXY header with an SSL TLV too short";
  tls.client = value[0];
  tls.verify = static_cast<std::uint32_t>(value[1]) << 24 |
               static_cast<std::uint32_t>(value[2]) << 16 |
               static_cast<std::uint32_t>(value[3]) << 8 | value[4];
  return walk_tlvs(value.subspan(SSL_FIXED), [&](unsigned char type, auto sub) -> const char* {
    if (type != PP2_SUBTYPE_SSL_CN) return nullptr;
    if (tls.common_name) return "PROXY header with two certificate names";
    // Taken by length, so a zero byte inside the name is kept here and makes
    // verified_certificate() refuse it, rather than cutting the name short.
    tls.common_name.emplace(reinterpret_cast<const char*>(sub.data()), sub.size());
    return nullptr;
  });
}

}  // namespace

proxy_tlvs parse_proxy_tlvs(std::span<const unsigned char> bytes) {
  proxy_tlvs result;
  result.fault = walk_tlvs(bytes, [&](unsigned char type, auto value) -> const char* {
    if (type != PP2_TYPE_SSL) return nullptr;
    if (result.tls) return "PROXY header with two SSL TLVs";
    // emplace() fills result.tls before the value is parsed, which is how a second SSL TLV is
    // noticed.
    return parse_ssl(value, result.tls.emplace());
  });
  // A fault can come after the SSL TLV was read in part or in full; nothing of it is handed out
  // then.
  if (result.fault != nullptr) result.tls.reset();
  return result;
}

// All conditions must hold together: client bits 0x03 with verify 0 and a name give that name,
// while 0x01 gives an empty string because no certificate was presented.
std::string verified_certificate(const proxy_tls& tls) {
  bool presented = (tls.client & (PP2_CLIENT_CERT_CONN | PP2_CLIENT_CERT_SESS)) != 0;
  if ((tls.client & PP2_CLIENT_SSL) == 0 || !presented || tls.verify != 0 || !tls.common_name)
    return {};
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
  // control characters, refusing UTF-8 names.
  for (char c : *tls.common_name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
  return *tls.common_name;
}
