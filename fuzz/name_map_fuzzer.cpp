// kelt-recv's mapping of the names clients send to paths below its root. The input is a name as
// it arrives, in a client's code page; the first byte chooses which. What must hold for any
// input: an accepted name is one or more components, none empty, ".", "..", reserved or longer
// than a component may be, none holding a separator, a zero byte or a control character; a
// refused name has no components and a reason. The text for messages holds no control byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "receiver/name_map.h"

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

void check(const mapped_name& mapped, std::string_view name) {
  if (has_control(mapped.display)) fail("control byte in the display text", name);
  if (!mapped.refusal.empty()) {
    if (!mapped.components.empty()) fail("a refused name with components", name);
    return;
  }
  if (mapped.components.empty()) fail("an accepted name without components", name);
  for (const std::string& component : mapped.components) {
    if (component.empty() || component == "." || component == "..")
      fail("an empty, \".\" or \"..\" component", name);
    if (component.size() > MAX_COMPONENT) fail("an overlong component", name);
    if (std::string_view(component).starts_with(RESERVED_PREFIX))
      fail("a reserved component", name);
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
  check(map_oem_name(chosen, name), name);
  check(map_name(name), name);
  if (has_control(printable(name, true)) || has_control(printable(name, false)))
    fail("printable text with a control byte", name);
  return 0;
}
