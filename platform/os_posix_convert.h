// POSIX only: the conversion behind os_path_to_oem at a chosen source character set and code
// page, so that tests can check pages other than the one this machine's locale gives.
#pragma once

#include <cstddef>

// Converts `text` from `source_charset` (an iconv name) to code page `code_page` into `out`,
// zero-terminated, with '?' for what cannot be converted. Returns the length without the zero,
// or -1 when the result and its zero do not fit in `capacity` bytes.
long os_convert_to_code_page(const char* text, const char* source_charset, int code_page, char* out,
                             std::size_t capacity);
