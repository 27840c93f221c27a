// From the name a client sends (bytes in its OEM code page, '\' or '/' between components) to a
// relative path below the receiver's root, or a refusal. Nothing here touches the file system.
#pragma once

#include <iconv.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/base/text.h"

// Decodes text in one code page to UTF-8. One converter serves every connection; a lock keeps the
// converter's shift state to one caller at a time.
class oem_decoder {
 public:
  // Code page 65001 is UTF-8; any other number N is iconv's "CP<N>".
  explicit oem_decoder(int codepage);
  ~oem_decoder();
  oem_decoder(const oem_decoder&) = delete;
  oem_decoder& operator=(const oem_decoder&) = delete;

  bool valid() const { return converter_ != reinterpret_cast<iconv_t>(-1); }
  int codepage() const { return codepage_; }

  // nullopt when `bytes` is not valid text in the code page. UTF-8 is checked strictly, not by
  // iconv, which takes forms that are no UTF-8 (above U+10FFFF, five bytes long, surrogates).
  std::optional<std::string> decode(std::string_view bytes) const;

 private:
  int codepage_;
  iconv_t converter_;
  mutable std::mutex lock_;
};

// The receiver's own names begin with this: its folder at the top of the root, and temporary
// files beside their targets. No component of a received name may, in any letter case (see
// is_reserved), so that no client can reach another's file in progress.
inline constexpr std::string_view RESERVED_PREFIX = ".kelt-recv";
inline constexpr std::string_view TEMP_PREFIX = ".kelt-recv-";

inline constexpr std::size_t MAX_COMPONENT = 255;  // bytes in one component
inline constexpr std::size_t MAX_PATH_BYTES = 4095;

struct mapped_name {
  std::vector<std::string> components;  // the path below the root; empty when refused
  std::string refusal;                  // why the name is refused, empty when accepted
  std::string display;                  // the name for messages: the path joined with '/'
};

// Maps a UTF-8 name. Components are split on '\' and '/'; empty and "." components are dropped;
// a drive component such as "C:" becomes "C". A ".." component, a control character, an empty
// result, a reserved or overlong component are refused. The display text is escaped as
// printable() escapes it.
mapped_name map_name(std::string_view utf8);

// Whether a component would name the receiver's own files on a root that ignores letter case:
// it begins with RESERVED_PREFIX in any case (trailing dots or spaces, which such a root may
// drop, change nothing).
bool is_reserved(std::string_view component);

// Decodes the OEM bytes of a name with `decoder`, then maps it.
mapped_name map_oem_name(const oem_decoder& decoder, std::string_view oem);
