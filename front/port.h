// Reading the port argument.
#pragma once

#include <cstdint>

// Reads a port as scanf's "%hu" does: leading blanks skipped, one optional sign (a minus negates),
// decimal digits up to the first other character, the low 16 bits of the value kept. Text without
// digits gives `fallback`.
std::uint16_t parse_port(const char* text, std::uint16_t fallback);
