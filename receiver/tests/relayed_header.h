// The PROXY v2 header a TLS-ending proxy (HAProxy with send-proxy-v2-ssl-cn) sends before a
// client's bytes, for the tests that play the proxy.
#pragma once

#include <string>

inline std::string be16(unsigned value) {
  return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

// The header a TLS-ending proxy sends for a client of 10.X.Y.Z port `port` (`address`: its four
// bytes), with the certificate name `name` and the client bits and verify result given.
inline std::string relayed(const std::string& address, unsigned port, const std::string& name = "",
                           unsigned client_bits = 0x07, unsigned verify = 0) {
  std::string sub = name.empty() ? "" : '\x22' + be16(static_cast<unsigned>(name.size())) + name;
  std::string ssl_value = static_cast<char>(client_bits) + be16(verify >> 16) +
                          be16(verify & 0xFFFF) + "\x21" + be16(7) + "TLSv1.3" + sub;
  std::string tlvs = '\x20' + be16(static_cast<unsigned>(ssl_value.size())) + ssl_value;
  return std::string("\r\n\r\n\0\r\nQUIT\n", 12) + '\x21' + '\x11' +
         be16(static_cast<unsigned>(12 + tlvs.size())) + address + std::string("\x7f\0\0\x01", 4) +
         be16(port) + be16(9000) + tlvs;
}
