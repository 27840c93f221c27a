#include "receiver/conversation/name_map.h"

#include <cerrno>
#include <utility>

namespace {

constexpr int UTF8_CODEPAGE = 65001;

std::string iconv_name(int codepage) {
  if (codepage == UTF8_CODEPAGE) return "UTF-8";
  return "CP" + std::to_string(codepage);
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive(std::string_view component) {
  if (component.size() != 2 || component[1] != ':') return false;
  char letter = component[0];
  return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
}

// C0 controls, DEL, and the C1 controls U+0080-U+009F (0xC2 0x80-0x9F in UTF-8).
bool has_control(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < utf8.size()) {
      auto next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_utf8(std::string_view text) {
  char32_t ignored;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = utf8_sequence(text, at, ignored);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// Unicode's default ignorable code points: invisible, and left out when ext4 or f2fs with
// casefold compare names.
bool is_default_ignorable(char32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
         c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
         (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

mapped_name refuse(std::string_view utf8, std::string reason) {
  mapped_name result;
  result.refusal = std::move(reason);
  result.display = printable(utf8, false);
  return result;
}

}  // namespace

oem_decoder::oem_decoder(int codepage)
    : codepage_(codepage), converter_(iconv_open("UTF-8", iconv_name(codepage).c_str())) {}

oem_decoder::~oem_decoder() {
  if (valid()) iconv_close(converter_);
}

std::optional<std::string> oem_decoder::decode(std::string_view bytes) const {
  if (codepage_ == UTF8_CODEPAGE) {
    if (!is_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
  }
  // No code page takes more than four UTF-8 bytes for one input byte.
  std::string out(bytes.size() * 4, '\0');
  char* in_pointer = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* out_pointer = out.data();
  std::size_t out_left = out.size();

  std::lock_guard guard(lock_);
  iconv(converter_, nullptr, nullptr, nullptr, nullptr);  // a fresh shift state
  std::size_t converted = iconv(converter_, &in_pointer, &in_left, &out_pointer, &out_left);
  if (converted == static_cast<std::size_t>(-1)) return std::nullopt;
  if (iconv(converter_, nullptr, nullptr, &out_pointer, &out_left) == static_cast<std::size_t>(-1))
    return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

mapped_name map_name(std::string_view utf8) {
  if (has_control(utf8)) return refuse(utf8, "control character in name");
  if (utf8.size() > MAX_PATH_BYTES) return refuse(utf8, "name too long");

  mapped_name result;
  std::size_t start = 0;
  while (start <= utf8.size()) {
    std::size_t end = start;
    while (end < utf8.size() && !is_separator(utf8[end])) ++end;
    std::string_view component = utf8.substr(start, end - start);
    start = end + 1;

    if (component.empty() || component == ".") continue;
    if (component == "..") return refuse(utf8, "parent directory in name");
    if (component.size() > MAX_COMPONENT) return refuse(utf8, "name component too long");
    if (is_reserved(component)) return refuse(utf8, "reserved name");
    if (is_drive(component)) component = component.substr(0, 1);
    result.components.emplace_back(component);
  }
  if (result.components.empty()) return refuse(utf8, "empty name");

  std::string joined;
  for (const std::string& component : result.components) {
    if (!joined.empty()) joined += '/';
    joined += component;
  }
  result.display = printable(joined, false, std::string::npos);
  return result;
}

bool is_reserved(std::string_view component) {
  std::size_t matched = 0;
  for (std::size_t at = 0; at < component.size() && matched < RESERVED_PREFIX.size();) {
    char32_t c;
    std::size_t length = utf8_sequence(component, at, c);
    if (length == 0) return false;
    at += length;
    if (is_default_ignorable(c)) continue;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c == 0x212A) c = 'k';  // the Kelvin sign, which folds to k
    if (c != static_cast<unsigned char>(RESERVED_PREFIX[matched])) return false;
    ++matched;
  }
  return matched == RESERVED_PREFIX.size();
}

mapped_name map_oem_name(const oem_decoder& decoder, std::string_view oem) {
  // Every byte decodes to at least one byte of UTF-8, so a longer name is too long decoded too;
  // refusing it first keeps the decoding buffer small.
  if (oem.size() > MAX_PATH_BYTES) {
    mapped_name result;
    result.refusal = "name too long";
    result.display = printable(oem, true);
    return result;
  }
  std::optional<std::string> utf8 = decoder.decode(oem);
  if (!utf8) {
    mapped_name result;
    result.refusal = "not valid in code page " + std::to_string(decoder.codepage());
    result.display = printable(oem, true);
    return result;
  }
  return map_name(*utf8);
}
