// kelt-recv's mapping of the names clients send to paths below its root. The input is a name as
// it arrives, in a client's code page; the first byte chooses which. What must hold for any
// input: an accepted name is one or more components, none empty, ".", "..", reserved (in any
// letter case) or longer than a component may be, none holding a separator, a zero byte or a
// control character, and each valid UTF-8; a refused name has no components and a reason. The
// text for messages is valid UTF-8 and holds no control byte and no bidirectional control.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "receiver/conversation/name_map.h"

namespace {

void fail(const char* what, std::string_view name) {
  std::fprintf(stderr, "name_map_fuzzer: %s: %s\n", what, printable(name, true).c_str());
  std::abort();
}

const oem_decoder& decoder(std::uint8_t choice) {
  static oem_decoder cp437(437);
  static oem_decoder cp850(850);
  static oem_decoder cp866(866);
  static oem_decoder utf8(65001);
  const oem_decoder* all[] = {&cp437, &cp850, &cp866, &utf8};
  return *all[choice % 4];
}

bool has_control(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// Whether `text` is well-formed UTF-8, by the ranges of Unicode's table of well-formed byte
// sequences; `bidi` set when it holds a bidirectional control or a C1 control.
bool is_utf8(std::string_view text, bool& bidi) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  bidi = false;
  for (std::size_t i = 0; i < text.size();) {
    unsigned b = byte(i);
    std::size_t n = b < 0x80                 ? 1
                    : b >= 0xC2 && b <= 0xDF ? 2
                    : b >= 0xE0 && b <= 0xEF ? 3
                    : b >= 0xF0 && b <= 0xF4 ? 4
                                             : 0;
    if (n == 0 || i + n > text.size()) return false;
    unsigned low = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
    unsigned high = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
    for (std::size_t k = 1; k < n; ++k) {
      if (byte(i + k) < low || byte(i + k) > high) return false;
      low = 0x80;
      high = 0xBF;
    }
    if (n == 2 && b == 0xC2 && byte(i + 1) <= 0x9F) bidi = true;
    if (n == 3 && b == 0xE2 && byte(i + 1) == 0x80 && byte(i + 2) >= 0xAA && byte(i + 2) <= 0xAE)
      bidi = true;  // U+202A-U+202E
    if (n == 3 && b == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) >= 0xA6 && byte(i + 2) <= 0xA9)
      bidi = true;  // U+2066-U+2069
    i += n;
  }
  return true;
}

bool begins_reserved(std::string_view component) {
  if (component.size() < RESERVED_PREFIX.size()) return false;
  for (std::size_t i = 0; i < RESERVED_PREFIX.size(); ++i) {
    char c = component[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != RESERVED_PREFIX[i]) return false;
  }
  return true;
}

void check(const mapped_name& mapped, std::string_view name, bool decoded) {
  if (has_control(mapped.display)) fail("control byte in the display text", name);
  bool bidi = false;
  if (!is_utf8(mapped.display, bidi)) fail("display text that is no UTF-8", name);
  if (bidi) fail("a bidirectional or C1 control in the display text", name);
  if (!mapped.refusal.empty()) {
    if (!mapped.components.empty()) fail("a refused name with components", name);
    return;
  }
  if (mapped.components.empty()) fail("an accepted name without components", name);
  for (const std::string& component : mapped.components) {
    if (component.empty() || component == "." || component == "..")
      fail("an empty, \".\" or \"..\" component", name);
    if (component.size() > MAX_COMPONENT) fail("an overlong component", name);
    if (begins_reserved(component)) fail("a reserved component", name);
    if (decoded && !is_utf8(component, bidi)) fail("a decoded component that is no UTF-8", name);
    if (component.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      fail("a separator or zero byte in a component", name);
    if (has_control(component)) fail("a control character in a component", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const oem_decoder& chosen = decoder(data[0]);
  if (!chosen.valid()) fail("no converter for a code page", "");
  std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);
  check(map_oem_name(chosen, name), name, true);
  check(map_name(name), name, false);
  bool bidi = false;
  if (has_control(printable(name, true)) || has_control(printable(name, false)))
    fail("printable text with a control byte", name);
  if (!is_utf8(printable(name, false), bidi) || bidi)
    fail("printable text that is no UTF-8 or holds a bidirectional control", name);
  return 0;
}
