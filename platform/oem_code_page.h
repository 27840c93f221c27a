// The OEM code page that Windows would give a locale, for the POSIX build: the server expects
// paths in that code page whatever system the client runs on.
#pragma once

#include <cstddef>

// The OEM code page for a locale name such as "de_DE.UTF-8" or "sr_RS@latin". 437 when the name
// says nothing of a language (empty, "C", "POSIX", "C.UTF-8") or names one without a table row.
int oem_code_page_of_locale(const char* locale_name);

// The character set a locale name spells out ("UTF-8" in "de_DE.UTF-8@euro") into `out`, or an
// empty string when it names none or `capacity` is too small.
void locale_charset_of(const char* locale_name, char* out, std::size_t capacity);

// Whether `byte` begins a character of two bytes in code page `code_page`: only the East Asian
// code pages 932, 936, 949 and 950 have such bytes.
bool is_lead_byte_of_code_page(int code_page, unsigned char byte);
