// The PROXY protocol header (versions 1 and 2) that a load balancer such as HAProxy puts before
// a client's own bytes, naming the client it relays. Pure functions on byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The longest header accepted: a version 1 line is at most 107 bytes; a version 2 header is 16
// bytes and what its length says, of which only the addresses are read.
inline constexpr std::size_t PROXY_HEADER_MAX = 16 + 536;

struct proxy_source {
  std::string address;  // the client's address as text
  std::uint16_t port = 0;
  std::optional<std::uint32_t> ipv4;  // host byte order, when the client is IPv4
  // The name of the client's TLS certificate, when the proxy says it verified one (version 2
  // only); empty otherwise.
  std::string certificate;
};

enum class proxy_parse { need_more, bad, done };

struct proxy_result {
  proxy_parse status = proxy_parse::need_more;
  std::size_t size = 0;                // the header's bytes, when done
  std::optional<proxy_source> source;  // empty for a header that names no client (a health
                                       // check: UNKNOWN or LOCAL); the connection's own then
  const char* fault = nullptr;         // why, when bad
};

// Reads the header at the start of `bytes`, which may hold more than it.
proxy_result parse_proxy_header(std::span<const unsigned char> bytes);

// What a proxy that ended the client's TLS connection says of it in a version 2 header: the SSL
// TLV (type 0x20), its client bits, its verify result and its common-name sub-TLV (0x22).
inline constexpr std::uint8_t PP2_CLIENT_SSL = 0x01;
inline constexpr std::uint8_t PP2_CLIENT_CERT_CONN = 0x02;  // presented on this connection
inline constexpr std::uint8_t PP2_CLIENT_CERT_SESS = 0x04;  // presented on its TLS session

struct proxy_tls {
  std::uint8_t client = 0;
  std::uint32_t verify = 0;  // 0 when the certificate presented was verified
  std::optional<std::string> common_name;
};

struct proxy_tlvs {
  std::optional<proxy_tls> tls;  // empty without an SSL TLV
  const char* fault = nullptr;   // why the TLVs cannot be read; nullptr when they can
};

// Reads the TLVs that follow a version 2 header's addresses (`bytes` is the rest of the header,
// exactly). Types other than SSL, and sub-types other than the common name, are passed over.
proxy_tlvs parse_proxy_tlvs(std::span<const unsigned char> bytes);

// The certificate name to believe: the common name, when the client presented a certificate (on
// this connection or on the TLS session it resumes) and the proxy verified it; empty otherwise,
// and for a name with a control character in it.
std::string verified_certificate(const proxy_tls& tls);
