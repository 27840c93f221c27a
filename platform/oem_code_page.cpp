#include "platform/oem_code_page.h"

#include <cstring>

namespace {

// `country` nullptr matches any country, "" only a name without one; the first matching row
// wins. `language` may carry a modifier ("sr@latin"), tried before the bare language.
struct code_page_row {
  const char* language;
  const char* country;
  int code_page;
};

constexpr code_page_row CODE_PAGE_ROWS[] = {
    // English keeps the American page in the United States and where Windows does likewise.
    {"en", "", 437},
    {"en", "US", 437},
    {"en", "IN", 437},
    {"en", "MY", 437},
    {"en", "PH", 437},
    {"en", "SG", 437},
    {"en", "ZA", 437},
    {"en", "ZW", 437},
    {"en", nullptr, 850},
    // Western European.
    {"af", nullptr, 850},
    {"br", nullptr, 850},
    {"ca", nullptr, 850},
    {"cy", nullptr, 850},
    {"da", nullptr, 850},
    {"de", nullptr, 850},
    {"es", nullptr, 850},
    {"eu", nullptr, 850},
    {"fi", nullptr, 850},
    {"fo", nullptr, 850},
    {"fr", nullptr, 850},
    {"fy", nullptr, 850},
    {"ga", nullptr, 850},
    {"gd", nullptr, 850},
    {"gl", nullptr, 850},
    {"id", nullptr, 850},
    {"is", nullptr, 850},
    {"it", nullptr, 850},
    {"lb", nullptr, 850},
    {"ms", nullptr, 850},
    {"nb", nullptr, 850},
    {"nl", nullptr, 850},
    {"nn", nullptr, 850},
    {"no", nullptr, 850},
    {"oc", nullptr, 850},
    {"pt", nullptr, 850},
    {"rm", nullptr, 850},
    {"sv", nullptr, 850},
    // Central European, and Serbian in Latin letters.
    {"bs", nullptr, 852},
    {"cs", nullptr, 852},
    {"hr", nullptr, 852},
    {"hu", nullptr, 852},
    {"pl", nullptr, 852},
    {"ro", nullptr, 852},
    {"sk", nullptr, 852},
    {"sl", nullptr, 852},
    {"sq", nullptr, 852},
    {"sr@latin", nullptr, 852},
    {"tk", nullptr, 852},
    // Cyrillic: Serbian has its own page, the others share the Russian one.
    {"sr", nullptr, 855},
    {"ba", nullptr, 866},
    {"be", nullptr, 866},
    {"bg", nullptr, 866},
    {"kk", nullptr, 866},
    {"ky", nullptr, 866},
    {"mk", nullptr, 866},
    {"mn", nullptr, 866},
    {"ru", nullptr, 866},
    {"tg", nullptr, 866},
    {"tt", nullptr, 866},
    {"uk", nullptr, 866},
    {"uz@cyrillic", nullptr, 866},
    // Greek, Turkic in Latin letters, Hebrew, Arabic script, Baltic.
    {"el", nullptr, 737},
    {"az", nullptr, 857},
    {"tr", nullptr, 857},
    {"uz", nullptr, 857},
    {"he", nullptr, 862},
    {"iw", nullptr, 862},
    {"ar", nullptr, 720},
    {"fa", nullptr, 720},
    {"ur", nullptr, 720},
    {"et", nullptr, 775},
    {"lt", nullptr, 775},
    {"lv", nullptr, 775},
    // Thai, Vietnamese and the double-byte pages of East Asia.
    {"th", nullptr, 874},
    {"vi", nullptr, 1258},
    {"ja", nullptr, 932},
    {"ko", nullptr, 949},
    {"zh", "TW", 950},
    {"zh", "HK", 950},
    {"zh", "MO", 950},
    {"zh", nullptr, 936},
};

constexpr int DEFAULT_CODE_PAGE = 437;
constexpr std::size_t PART_SIZE = 32;

// Copies the run of `text` that ends at one of `stops` (or its end) into `out`; false when it
// does not fit.
bool copy_part(const char* text, const char* stops, char* out) {
  std::size_t length = std::strcspn(text, stops);
  if (length >= PART_SIZE) return false;
  std::memcpy(out, text, length);
  out[length] = '\0';
  return true;
}

int code_page_of(const char* language, const char* country) {
  for (const code_page_row& row : CODE_PAGE_ROWS) {
    if (std::strcmp(row.language, language) != 0) continue;
    if (row.country == nullptr || std::strcmp(row.country, country) == 0) return row.code_page;
  }
  return 0;
}

}  // namespace

int oem_code_page_of_locale(const char* locale_name) {
  if (locale_name == nullptr) return DEFAULT_CODE_PAGE;
  // language[_country][.charset][@modifier]
  char language[PART_SIZE];
  char country[PART_SIZE] = "";
  char modifier[PART_SIZE] = "";
  if (!copy_part(locale_name, "_.@", language)) return DEFAULT_CODE_PAGE;
  const char* underscore = std::strchr(locale_name, '_');
  const char* at = std::strchr(locale_name, '@');
  if (underscore != nullptr && (at == nullptr || underscore < at) &&
      !copy_part(underscore + 1, ".@", country)) {
    return DEFAULT_CODE_PAGE;
  }
  if (at != nullptr && !copy_part(at + 1, "", modifier)) return DEFAULT_CODE_PAGE;

  if (modifier[0] != '\0') {
    char qualified[2 * PART_SIZE];
    std::strcpy(qualified, language);
    std::strcat(qualified, "@");
    std::strcat(qualified, modifier);
    if (int code_page = code_page_of(qualified, country)) return code_page;
  }
  if (int code_page = code_page_of(language, country)) return code_page;
  return DEFAULT_CODE_PAGE;
}

void locale_charset_of(const char* locale_name, char* out, std::size_t capacity) {
  if (capacity == 0) return;
  out[0] = '\0';
  const char* dot = locale_name == nullptr ? nullptr : std::strchr(locale_name, '.');
  if (dot == nullptr) return;
  std::size_t length = std::strcspn(dot + 1, "@");
  if (length >= capacity) return;
  std::memcpy(out, dot + 1, length);
  out[length] = '\0';
}

bool is_lead_byte_of_code_page(int code_page, unsigned char byte) {
  // The lead-byte ranges Windows gives these code pages.
  switch (code_page) {
    case 932:
      return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    case 936:
    case 949:
    case 950:
      return byte >= 0x81 && byte <= 0xFE;
    default:
      return false;
  }
}
