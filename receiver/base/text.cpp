#include "receiver/base/text.h"

#include <cstdio>
#include <system_error>

namespace {

// Unicode's format characters (general category Cf): invisible, or changing how the text
// around them reads.
bool is_format(char32_t c) {
  return c == 0x00AD || (c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD || c == 0x070F ||
         c == 0x0890 || c == 0x0891 || c == 0x08E2 || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) ||
         (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 ||
         (c >= 0xE0020 && c <= 0xE007F);
}

// What would change how a line reads or hide in it: controls, format characters (the
// bidirectional controls among them) and the line and paragraph separators.
bool must_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_format(c) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code_point) {
  const auto first = static_cast<unsigned char>(text[at]);
  if (first < 0x80) {
    code_point = first;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  char32_t value = 0;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
    value = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    value = first & 0x0F;
    if (first == 0xE0) low = 0xA0;   // overlong below U+0800
    if (first == 0xED) high = 0x9F;  // surrogates U+D800-U+DFFF
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    value = first & 0x07;
    if (first == 0xF0) low = 0x90;   // overlong below U+10000
    if (first == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if (next < low || next > high) return 0;
    low = 0x80;
    high = 0xBF;
    value = value << 6 | (next & 0x3F);
  }
  code_point = value;
  return length;
}

std::string printable(std::string_view text, bool ascii_only, std::size_t limit) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    char32_t c = 0;
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = ascii_only ? (byte < 0x80 ? 1 : 0) : utf8_sequence(text, at, c);
    if (ascii_only) c = byte;
    char escaped[11];
    if (length == 0 || (must_escape(c) && c < 0x80)) {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
      ++at;
      continue;
    }
    if (must_escape(c)) {
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

bool is_plain_text(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = utf8_sequence(text, at, c);
    if (length == 0 || must_escape(c)) return false;
    at += length;
  }
  return true;
}

std::string error_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}
