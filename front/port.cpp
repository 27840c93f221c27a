#include "front/port.h"

std::uint16_t parse_port(const char* text, std::uint16_t fallback) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p < '0' || *p > '9') return fallback;
  // Unsigned arithmetic wraps, which keeps exactly the low 16 bits of the value.
  std::uint16_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = static_cast<std::uint16_t>(value * 10u + (*p - '0'));
  return negative ? static_cast<std::uint16_t>(0u - value) : value;
}
