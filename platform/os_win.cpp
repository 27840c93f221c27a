// The platform layer on Windows: WinSock 2, Win32 file handles, the system's file search,
// GetFileAttributesExW for file status, and the classic runtime's route from a FILETIME to local
// date and time. Paths arrive as UTF-8 and go to the wide calls as UTF-16, in the "\\?\" form
// once their full path is too long for the classic limit or holds a name that the plain form
// would change (one ending in a dot or a space).
#include <winsock2.h>
// winsock2.h must come before windows.h.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "platform/os.h"
#include "platform/os_faults.h"

constexpr char ALL_ENTRIES[] = "*.*";

// The longest path the wide calls take in the long form, its zero included.
constexpr std::size_t WIDE_PATH_SIZE = 32768;
// Full paths of this length and more go to the system in the long form.
constexpr std::size_t SHORT_PATH_LIMIT = MAX_PATH;
// An entry name holds at most 255 UTF-16 units, each at most three bytes of UTF-8.
constexpr std::size_t ENTRY_NAME_SIZE = 1024;

static SOCKET to_system_socket(os_socket s) { return static_cast<SOCKET>(s); }

static HANDLE to_handle(os_file f) { return reinterpret_cast<HANDLE>(f); }

static std::uint64_t join_halves(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

// A path in the "\\?\" form, which the system takes as it stands: as the directory argument it
// names exactly the path after the prefix, never a pattern.
static bool is_literal_form(const char* path) { return std::strncmp(path, "\\\\?\\", 4) == 0; }

// Whether a path holds a wildcard after any "\\?\" prefix.
static bool has_wildcard(const char* path) {
  return std::strpbrk(path + (is_literal_form(path) ? 4 : 0), "*?") != nullptr;
}

bool os_is_pattern(const char* path) { return !is_literal_form(path) && has_wildcard(path); }

// Whether a failed call found nothing there, as opposed to something it may not read. A path the
// system cannot take apart (a wildcard, a network path without a server, a drive that is not
// there) names nothing either.
static int failure_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_NO_MORE_FILES:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_DEV_TYPE:
      return OS_ABSENT;
    default:
      return 1;
  }
}

static bool is_separator(char c) { return c == '\\' || c == '/'; }

static int set_option(os_socket s, int level, int option, DWORD value) {
  int result = setsockopt(to_system_socket(s), level, option, reinterpret_cast<const char*>(&value),
                          sizeof value);
  return result == 0 ? 0 : 1;
}

// One call's worth of a byte count: the system calls take an int.
static int clamp_to_int(std::size_t size) {
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

// ---- Socket library ----------------------------------------------------------------------

int os_net_startup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 0), &data) == 0 ? 0 : 1;
}

void os_net_cleanup() { WSACleanup(); }

std::uint32_t os_parse_address(const char* text) {
  return static_cast<std::uint32_t>(inet_addr(text));
}

std::uint32_t os_resolve_host(const char* name) {
  // The resolver takes names in the ANSI code page, as the narrow command line gave them.
  const char* ansi_name = os_ansi_text(name);
  const hostent* host = gethostbyname(ansi_name);
  if (ansi_name != name) std::free(const_cast<char*>(ansi_name));
  if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr ||
      host->h_length < 4)
    return OS_ADDRESS_NONE;
  std::uint32_t address;
  std::memcpy(&address, host->h_addr_list[0], sizeof address);
  return address;
}

os_socket os_socket_create() {
  if (os_fault_due(OS_CALL_SOCKET)) {
    WSASetLastError(WSAEMFILE);
    return OS_NO_SOCKET;
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return OS_NO_SOCKET;
  return static_cast<os_socket>(s);
}

int os_socket_set_nodelay(os_socket s) { return set_option(s, IPPROTO_TCP, TCP_NODELAY, 1); }

int os_socket_set_receive_timeout(os_socket s, int milliseconds) {
  return set_option(s, SOL_SOCKET, SO_RCVTIMEO, static_cast<DWORD>(milliseconds));
}

int os_socket_set_send_timeout(os_socket s, int milliseconds) {
  return set_option(s, SOL_SOCKET, SO_SNDTIMEO, static_cast<DWORD>(milliseconds));
}

int os_socket_connect(os_socket s, std::uint32_t address, std::uint16_t port) {
  if (os_fault_due(OS_CALL_CONNECT)) {
    WSASetLastError(WSAECONNREFUSED);
    return 1;
  }
  sockaddr_in server = {};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = address;
  static_assert(sizeof server == 16);
  int result =
      connect(to_system_socket(s), reinterpret_cast<const sockaddr*>(&server), sizeof server);
  return result == 0 ? 0 : 1;
}

long os_socket_send(os_socket s, const void* data, std::size_t size) {
  if (os_fault_due(OS_CALL_SEND)) {
    WSASetLastError(WSAECONNRESET);
    return -1;
  }
  for (;;) {
    int sent = send(to_system_socket(s), static_cast<const char*>(data), clamp_to_int(size), 0);
    if (sent != SOCKET_ERROR) return sent;
    if (WSAGetLastError() != WSAEINTR) return -1;
  }
}

long os_socket_receive(os_socket s, void* data, std::size_t size) {
  if (os_fault_due(OS_CALL_RECEIVE)) {
    WSASetLastError(WSAECONNRESET);
    return -1;
  }
  for (;;) {
    int received = recv(to_system_socket(s), static_cast<char*>(data), clamp_to_int(size), 0);
    if (received != SOCKET_ERROR) return received;
    if (WSAGetLastError() != WSAEINTR) return -1;
  }
}

void os_socket_shutdown(os_socket s) { shutdown(to_system_socket(s), SD_BOTH); }

int os_socket_close(os_socket s) {
  bool injected = os_fault_due(OS_CALL_CLOSE);
  if (closesocket(to_system_socket(s)) != 0 || injected) return 1;
  return 0;
}

void os_pause(unsigned milliseconds) {
  if (os_pause_skipped(milliseconds)) return;
  Sleep(milliseconds);
}

std::int64_t os_monotonic_microseconds() {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  return static_cast<std::int64_t>(count.QuadPart / frequency.QuadPart * 1000000 +
                                   count.QuadPart % frequency.QuadPart * 1000000 /
                                       frequency.QuadPart);
}

const char* os_error_text() { return std::strerror(errno); }

// ---- Text: UTF-8 inside, UTF-16 at the system's door -------------------------------------

static bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
static bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

// Decodes UTF-8 into `out`, zero-terminated. A surrogate encoded on its own, as from_wide writes
// one that has no partner, comes back as that unit, so that every name the system lists can be
// handed back to it; a byte that begins no character becomes U+FFFD. Returns the length in
// units, or -1 when the result and its zero do not fit in `capacity`.
static long to_wide(const char* text, wchar_t* out, std::size_t capacity) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  std::size_t length = 0;
  while (*in != 0) {
    std::uint32_t lead = *in;
    int extra = lead < 0x80   ? 0
                : lead < 0xC2 ? -1
                : lead < 0xE0 ? 1
                : lead < 0xF0 ? 2
                : lead < 0xF5 ? 3
                              : -1;
    std::uint32_t code = extra <= 0 ? lead : lead & (0x3F >> extra);
    int taken = 1;
    for (; extra > 0 && taken <= extra && (in[taken] & 0xC0) == 0x80; ++taken)
      code = code << 6 | (in[taken] & 0x3F);
    bool whole = extra >= 0 && taken == extra + 1;
    bool shortest = extra < 2 || (extra == 2 && code >= 0x800) ||
                    (extra == 3 && code >= 0x10000 && code <= 0x10FFFF);
    if (!whole || !shortest) code = 0xFFFD;
    in += extra < 0 ? 1 : taken;
    std::size_t units = code >= 0x10000 ? 2 : 1;
    if (length + units + 1 > capacity) return -1;
    if (code >= 0x10000) {
      code -= 0x10000;
      out[length++] = static_cast<wchar_t>(0xD800 + (code >> 10));
      out[length++] = static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
    } else {
      out[length++] = static_cast<wchar_t>(code);
    }
  }
  out[length] = L'\0';
  return static_cast<long>(length);
}

// Encodes `length` UTF-16 units as UTF-8 into `out` (when not null), zero-terminated, and
// returns the byte count without the zero, or -1 when `capacity` is too small. A surrogate
// without its partner is encoded on its own, so that nothing the system names is lost.
static long from_wide(const wchar_t* text, std::size_t length, char* out, std::size_t capacity) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t code = static_cast<std::uint16_t>(text[i]);
    if (is_high_surrogate(code) && i + 1 < length &&
        is_low_surrogate(static_cast<std::uint16_t>(text[i + 1]))) {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint16_t>(text[++i]) - 0xDC00);
    }
    unsigned char bytes[4];
    std::size_t count;
    if (code < 0x80) {
      bytes[0] = static_cast<unsigned char>(code);
      count = 1;
    } else if (code < 0x800) {
      bytes[0] = static_cast<unsigned char>(0xC0 | code >> 6);
      bytes[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      count = 2;
    } else if (code < 0x10000) {
      bytes[0] = static_cast<unsigned char>(0xE0 | code >> 12);
      bytes[1] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
      bytes[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      count = 3;
    } else {
      bytes[0] = static_cast<unsigned char>(0xF0 | code >> 18);
      bytes[1] = static_cast<unsigned char>(0x80 | (code >> 12 & 0x3F));
      bytes[2] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
      bytes[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      count = 4;
    }
    if (out != nullptr) {
      if (size + count + 1 > capacity) return -1;
      std::memcpy(out + size, bytes, count);
    }
    size += count;
  }
  if (out != nullptr) {
    if (size + 1 > capacity) return -1;
    out[size] = '\0';
  }
  return static_cast<long>(size);
}

static bool is_ascii(const char* text) {
  for (; *text != '\0'; ++text)
    if (static_cast<unsigned char>(*text) >= 0x80) return false;
  return true;
}

// `text` in code page `code_page` by the system's conversion: best-fit forms and '?' for a
// character without one. Returns the length, or -1 when it does not fit in `capacity` with its
// zero or the text is longer than any path.
static long to_code_page(UINT code_page, const char* text, char* out, std::size_t capacity) {
  static wchar_t wide[WIDE_PATH_SIZE];
  long wide_length = to_wide(text, wide, WIDE_PATH_SIZE);
  if (wide_length < 0 || capacity == 0) return -1;
  if (wide_length == 0) {
    out[0] = '\0';
    return 0;
  }
  // A size of 0 would ask the system for the size needed instead of converting.
  if (capacity == 1) return -1;
  int written = WideCharToMultiByte(code_page, 0, wide, static_cast<int>(wide_length), out,
                                    static_cast<int>(capacity > INT_MAX ? INT_MAX : capacity - 1),
                                    nullptr, nullptr);
  if (written <= 0) return -1;
  out[written] = '\0';
  return written;
}

// The size `text` takes in code page `code_page`, its zero included; 0 when it cannot be told.
static std::size_t code_page_size(UINT code_page, const char* text) {
  static wchar_t wide[WIDE_PATH_SIZE];
  long wide_length = to_wide(text, wide, WIDE_PATH_SIZE);
  if (wide_length <= 0) return wide_length == 0 ? 1 : 0;
  int size = WideCharToMultiByte(code_page, 0, wide, static_cast<int>(wide_length), nullptr, 0,
                                 nullptr, nullptr);
  return size <= 0 ? 0 : static_cast<std::size_t>(size) + 1;
}

// The runtime's own splitting of the wide command line: the same rules that gave the narrow
// arguments.
struct wide_startup_info {
  int new_mode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expand,
                              wide_startup_info* info);

char** os_program_arguments(int argc, char** argv) {
  int wide_count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  wide_startup_info info = {0};
  if (__wgetmainargs(&wide_count, &wide, &environment, 0, &info) != 0 || wide == nullptr ||
      wide_count != argc)
    return argv;
  char** arguments =
      static_cast<char**>(std::calloc(static_cast<std::size_t>(argc) + 1, sizeof(char*)));
  if (arguments == nullptr) return argv;
  for (int i = 0; i < argc; ++i) {
    std::size_t length = std::wcslen(wide[i]);
    std::size_t size = static_cast<std::size_t>(from_wide(wide[i], length, nullptr, 0)) + 1;
    arguments[i] = static_cast<char*>(std::malloc(size));
    if (arguments[i] == nullptr) return argv;  // the few bytes already taken live as long anyway
    from_wide(wide[i], length, arguments[i], size);
  }
  return arguments;
}

const char* os_ansi_text(const char* text) {
  if (is_ascii(text)) return text;
  std::size_t size = code_page_size(CP_ACP, text);
  if (size == 0) return text;
  char* converted = static_cast<char*>(std::malloc(size));
  if (converted == nullptr) return text;
  if (to_code_page(CP_ACP, text, converted, size) < 0) {
    std::free(converted);
    return text;
  }
  return converted;
}

void os_print(const char* format, ...) {
  char line[1024];
  char* text = line;
  std::va_list arguments;
  va_start(arguments, format);
  int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  if (static_cast<std::size_t>(length) >= sizeof line) {
    text = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (text == nullptr) return;
    va_start(arguments, format);
    std::vsnprintf(text, static_cast<std::size_t>(length) + 1, format, arguments);
    va_end(arguments);
  }
  const char* shown = os_ansi_text(text);
  std::fputs(shown, stdout);
  if (shown != text) std::free(const_cast<char*>(shown));
  if (text != line) std::free(text);
}

// ---- Paths -------------------------------------------------------------------------------

static bool is_wide_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A path in the form the system is handed it, UTF-16 and zero-terminated.
struct system_path {
  wchar_t text[WIDE_PATH_SIZE];
};

// "\\?\" and "\\.\" paths already say how the system is to read them.
static bool has_device_prefix(const wchar_t* path) {
  return is_wide_separator(path[0]) && is_wide_separator(path[1]) &&
         (path[2] == L'?' || path[2] == L'.') && is_wide_separator(path[3]);
}

// The system reads a "\\?\" path as it stands, so the doubled separator that a directory
// argument ending in one leaves in every joined path would name nothing: it counts once here,
// as it does in every other form.
static void collapse_literal_separators(wchar_t* path) {
  if (path[2] != L'?') return;
  std::size_t kept = 4;
  for (std::size_t at = 4; path[at] != L'\0'; ++at) {
    if (path[at] == L'\\' && path[kept - 1] == L'\\') continue;
    path[kept++] = path[at];
  }
  path[kept] = L'\0';
}

// A drive path ("C:\..."): its full path is never longer than itself.
static bool is_drive_absolute(const wchar_t* path) {
  return path[0] != L'\0' && path[1] == L':' && is_wide_separator(path[2]);
}

// Whether the plain form of a path may change the name `name` of `length` units: the system
// drops a trailing dot from a directory's name and every trailing dot and space from the last
// name, so that "trail.txt." opens "trail.txt". Any name ending so counts, wherever it stands:
// the long form reaches the same entry where the plain one would have left the name alone.
// "." and ".." are steps, not names.
static bool is_changed_by_plain_form(const wchar_t* name, std::size_t length) {
  if (length == 0) return false;
  if (name[0] == L'.' && (length == 1 || (length == 2 && name[1] == L'.'))) return false;
  return name[length - 1] == L'.' || name[length - 1] == L' ';
}

constexpr std::size_t NO_NAME = static_cast<std::size_t>(-1);

// Where in `path` the first name that its plain form may change begins, or NO_NAME.
static std::size_t first_changed_name(const wchar_t* path) {
  std::size_t at = path[0] != L'\0' && path[1] == L':' ? 2 : 0;  // a drive is no name
  while (path[at] != L'\0') {
    std::size_t end = at;
    while (path[end] != L'\0' && !is_wide_separator(path[end])) ++end;
    if (is_changed_by_plain_form(path + at, end - at)) return at;
    at = path[end] == L'\0' ? end : end + 1;
  }
  return NO_NAME;
}

// Writes the long form of the full path of `path` into `out`: "\\?\" before a drive path,
// "\\?\UNC\" in place of the two separators of a network path. 1 when it does not fit.
static int write_long_form(const wchar_t* path, system_path* out) {
  constexpr std::size_t AT = 6;  // room for "\\?\UNC\" less the network path's own "\\"
  DWORD length = GetFullPathNameW(path, WIDE_PATH_SIZE - AT, out->text + AT, nullptr);
  if (length == 0 || length >= WIDE_PATH_SIZE - AT) return 1;
  if (out->text[AT] == L'\\' && out->text[AT + 1] == L'\\') {
    std::wmemcpy(out->text, L"\\\\?\\UNC", 7);  // the network path's second '\' follows
  } else {
    std::wmemmove(out->text + 4, out->text + AT, length + 1);
    std::wmemcpy(out->text, L"\\\\?\\", 4);
  }
  return 0;
}

// The length of the root of a long form, which ".." never climbs above: "\\?\C:\" or
// "\\?\UNC\server\share\".
static std::size_t long_form_root_length(const wchar_t* text) {
  std::size_t at = 8;
  if (std::wcsncmp(text, L"\\\\?\\UNC\\", at) != 0)
    return std::min<std::size_t>(7, std::wcslen(text));
  for (int part = 0; part < 2 && text[at] != L'\0'; ++part) {
    while (text[at] != L'\0' && text[at] != L'\\') ++at;
    if (text[at] == L'\\') ++at;
  }
  return at;
}

// Appends the names of the relative path `rest` to the long form in `out`, each as it stands.
// The rest reads as the full-path call reads a path: '/' is a separator, doubled separators
// count once, "." is passed over and ".." steps back, and a trailing separator is kept. 1 when it
// does not fit.
static int append_names(const wchar_t* rest, system_path* out) {
  std::size_t length = std::wcslen(out->text);
  std::size_t root = long_form_root_length(out->text);
  while (length > root && out->text[length - 1] == L'\\') --length;
  const wchar_t* name = rest;
  while (*name != L'\0') {
    std::size_t size = 0;
    while (name[size] != L'\0' && !is_wide_separator(name[size])) ++size;
    bool dot = size == 1 && name[0] == L'.';
    bool dot_dot = size == 2 && name[0] == L'.' && name[1] == L'.';
    if (dot_dot) {
      while (length > root && out->text[length - 1] != L'\\') --length;
      if (length > root) --length;
    } else if (size > 0 && !dot) {
      if (length + 1 + size + 2 > WIDE_PATH_SIZE) return 1;
      if (out->text[length - 1] != L'\\') out->text[length++] = L'\\';
      std::wmemcpy(out->text + length, name, size);
      length += size;
    }
    name += size;
    if (*name != L'\0') ++name;
  }
  if (name != rest && is_wide_separator(name[-1]) && out->text[length - 1] != L'\\')
    out->text[length++] = L'\\';
  out->text[length] = L'\0';
  return 0;
}

// The long form of `path`, whose names from `changed_at` on its plain form may change. The
// full-path call would change them too: it resolves only the part before them.
static int write_literal_long_form(const wchar_t* path, std::size_t changed_at, system_path* out) {
  static wchar_t head[WIDE_PATH_SIZE];
  if (changed_at == 0) {
    std::wmemcpy(head, L".\\", 3);  // a relative path starts in the current directory
  } else {
    std::wmemcpy(head, path, changed_at);
    head[changed_at] = L'\0';
  }
  if (write_long_form(head, out) != 0) return 1;
  return append_names(path + changed_at, out);
}

// The length of the full path of `path`, or 0 when the system cannot tell.
static std::size_t full_path_length(const wchar_t* path) {
  wchar_t small[1];
  DWORD size = GetFullPathNameW(path, 1, small, nullptr);
  return size == 0 ? 0 : size - 1;
}

// The length of the full path of `directory` and a mask of `mask_length` units after it, with a
// separator between them unless the full path ends in one; 0 when the system cannot tell.
static std::size_t full_pattern_length(const wchar_t* directory, std::size_t mask_length) {
  static wchar_t full[WIDE_PATH_SIZE];
  DWORD length = GetFullPathNameW(directory, WIDE_PATH_SIZE, full, nullptr);
  if (length == 0 || length >= WIDE_PATH_SIZE) return 0;
  return length + (full[length - 1] == L'\\' ? 0 : 1) + mask_length;
}

// `path` as the system's wide calls take it: as typed while its full path is short and the
// plain form keeps every name it holds, so that such paths keep every meaning they had; else
// the long form of its full path, every name in it as typed. 1 when it does not fit any form.
static int to_system_path(const char* path, system_path* out) {
  long length = to_wide(path, out->text, WIDE_PATH_SIZE);
  if (length < 0) return 1;
  if (has_device_prefix(out->text)) {
    collapse_literal_separators(out->text);
    return 0;
  }
  std::size_t changed_at = first_changed_name(out->text);
  if (changed_at == NO_NAME) {
    if (static_cast<std::size_t>(length) < SHORT_PATH_LIMIT && is_drive_absolute(out->text))
      return 0;
    if (full_path_length(out->text) < SHORT_PATH_LIMIT) return 0;
  }
  static wchar_t typed[WIDE_PATH_SIZE];
  std::wmemcpy(typed, out->text, static_cast<std::size_t>(length) + 1);
  if (changed_at == NO_NAME) return write_long_form(typed, out);
  return write_literal_long_form(typed, changed_at, out);
}

// A search pattern as the system takes it. Only its directory goes through the full-path
// conversion, which would strip the trailing dots of a mask such as "*."; a mask without
// wildcards is a name like any other.
static int to_system_pattern(const char* pattern, system_path* out) {
  long length = to_wide(pattern, out->text, WIDE_PATH_SIZE);
  if (length < 0) return 1;
  if (has_device_prefix(out->text)) {
    collapse_literal_separators(out->text);
    return 0;
  }

  static wchar_t typed[WIDE_PATH_SIZE];
  std::wmemcpy(typed, out->text, static_cast<std::size_t>(length) + 1);
  std::size_t mask_at = static_cast<std::size_t>(length);
  while (mask_at > 0 && !is_wide_separator(typed[mask_at - 1])) --mask_at;
  if (mask_at == 0 && length >= 2 && typed[1] == L':') mask_at = 2;  // "C:mask"
  const wchar_t* mask = typed + mask_at;
  std::size_t mask_length = static_cast<std::size_t>(length) - mask_at;

  // The directory with its separator, or the current directory.
  static wchar_t directory[WIDE_PATH_SIZE];
  if (mask_at == 0) {
    std::wmemcpy(directory, L".\\", 3);
  } else {
    std::wmemcpy(directory, typed, mask_at);
    directory[mask_at] = L'\0';
  }
  std::size_t changed_at = first_changed_name(directory);
  bool changed = changed_at != NO_NAME || (std::wcspbrk(mask, L"*?") == nullptr &&
                                           is_changed_by_plain_form(mask, mask_length));
  if (!changed) {
    if (static_cast<std::size_t>(length) < SHORT_PATH_LIMIT && is_drive_absolute(typed)) return 0;
    if (full_pattern_length(directory, mask_length) < SHORT_PATH_LIMIT) return 0;
  }
  int failed = changed_at == NO_NAME ? write_long_form(directory, out)
                                     : write_literal_long_form(directory, changed_at, out);
  if (failed != 0) return 1;
  std::size_t at = std::wcslen(out->text);
  if (at > 0 && out->text[at - 1] != L'\\') out->text[at++] = L'\\';
  if (at + mask_length + 1 > WIDE_PATH_SIZE) return 1;
  std::wmemcpy(out->text + at, mask, mask_length + 1);
  return 0;
}

std::string os_system_path_form(const char* path, bool is_pattern) {
  static system_path form;
  int failed = is_pattern ? to_system_pattern(path, &form) : to_system_path(path, &form);
  if (failed != 0) return std::string();
  std::size_t length = std::wcslen(form.text);
  std::string text(static_cast<std::size_t>(from_wide(form.text, length, nullptr, 0)) + 1, '\0');
  from_wide(form.text, length, text.data(), text.size());
  text.pop_back();
  return text;
}

// ---- Files -------------------------------------------------------------------------------

// The program runs on one thread, and no call below holds its converted path across another.
static system_path g_path;

os_file os_file_open_read(const char* path) {
  if (to_system_path(path, &g_path) != 0) return OS_NO_FILE;
  // Backup semantics let a directory be opened too; sharing lets a file that another process is
  // still writing be read.
  HANDLE file =
      CreateFileW(g_path.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return OS_NO_FILE;
  return reinterpret_cast<os_file>(file);
}

long os_file_read(os_file f, void* buffer, std::size_t size) {
  if (os_fault_due(OS_CALL_READ)) {
    SetLastError(ERROR_READ_FAULT);
    return -1;
  }
  DWORD wanted = size > LONG_MAX ? LONG_MAX : static_cast<DWORD>(size);
  DWORD count = 0;
  if (!ReadFile(to_handle(f), buffer, wanted, &count, nullptr)) return -1;
  return static_cast<long>(count);
}

void os_file_close(os_file f) { CloseHandle(to_handle(f)); }

// A handle that reads no data: for asking what a path is.
static HANDLE open_for_query(const wchar_t* path) {
  return CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// What the file system knows of what `path` leads to (links followed); 0, or 1 on failure.
static int query_information(const wchar_t* path, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE file = open_for_query(path);
  if (file == INVALID_HANDLE_VALUE) return 1;
  BOOL known = GetFileInformationByHandle(file, info);
  CloseHandle(file);
  return known ? 0 : 1;
}

// A path that the attribute call cannot find may still name a device or a pipe.
static int device_status(const wchar_t* path, os_status* status) {
  HANDLE file = open_for_query(path);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD kind = GetFileType(file);
  CloseHandle(file);
  if (kind != FILE_TYPE_CHAR && kind != FILE_TYPE_PIPE) return 1;
  *status = {OS_TYPE_OTHER, 0, 0};
  return 0;
}

// The attributes of what a link points to, rather than of the link itself.
static int link_target_attributes(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  BY_HANDLE_FILE_INFORMATION info;
  if (query_information(path, &info) != 0) return 1;
  data->dwFileAttributes = info.dwFileAttributes;
  data->ftLastWriteTime = info.ftLastWriteTime;
  data->nFileSizeHigh = info.nFileSizeHigh;
  data->nFileSizeLow = info.nFileSizeLow;
  return 0;
}

int os_file_status(const char* path, os_status* status) {
  if (os_is_pattern(path)) return OS_ABSENT;
  if (to_system_path(path, &g_path) != 0) return 1;
  // Not the runtime's stat: that fails on a directory path ending in a backslash under Wine.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(g_path.text, GetFileExInfoStandard, &data)) {
    DWORD error = GetLastError();
    return device_status(g_path.text, status) == 0 ? 0 : failure_of(error);
  }
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      link_target_attributes(g_path.text, &data) != 0)
    return failure_of(GetLastError());

  status->last_write = static_cast<os_time>(
      join_halves(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime));
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    status->type = OS_TYPE_DIRECTORY;
    status->size = 0;
  } else {
    status->type = OS_TYPE_REGULAR;
    status->size = join_halves(data.nFileSizeHigh, data.nFileSizeLow);
  }
  return 0;
}

int os_open_file_status(os_file f, os_status* status, os_file_version* version) {
  if (os_fault_due(OS_CALL_FILE_STATUS)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 1;
  }
  HANDLE file = to_handle(f);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) {
    // A device or a pipe, which os_file_status also gives neither size nor time.
    DWORD kind = GetFileType(file);
    if (kind != FILE_TYPE_CHAR && kind != FILE_TYPE_PIPE) return 1;
    *status = {OS_TYPE_OTHER, 0, 0};
    *version = {0, 0, 0, 0};
    return 0;
  }
  status->last_write = static_cast<os_time>(
      join_halves(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
  bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status->type = directory ? OS_TYPE_DIRECTORY : OS_TYPE_REGULAR;
  status->size = directory ? 0 : join_halves(info.nFileSizeHigh, info.nFileSizeLow);
  *version = {status->size, status->last_write, 0, 0};
  return 0;
}

int os_directory_identity(const char* path, os_identity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (to_system_path(path, &g_path) != 0 || query_information(g_path.text, &info) != 0) return 1;
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = join_halves(info.nFileIndexHigh, info.nFileIndexLow);
  return 0;
}

void os_local_time_of(os_time last_write, os_local_time* local) {
  // The time-zone offset in force now is applied whatever the file's date, as the classic
  // runtime does.
  std::uint64_t ticks = static_cast<std::uint64_t>(last_write);
  FILETIME utc = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  FILETIME local_file_time;
  SYSTEMTIME fields;
  if (!FileTimeToLocalFileTime(&utc, &local_file_time) ||
      !FileTimeToSystemTime(&local_file_time, &fields)) {
    // Not a time the system can express: the first day of its calendar.
    *local = {1601, 1, 1, 0, 0, 0};
    return;
  }
  WORD dos_date, dos_time;
  if (fields.wYear >= 1980 && fields.wYear <= 2107 &&
      FileTimeToDosDateTime(&local_file_time, &dos_date, &dos_time)) {
    local->year = 1980 + (dos_date >> 9);
    local->month = (dos_date >> 5) & 0x0F;
    local->day = dos_date & 0x1F;
    local->hour = dos_time >> 11;
    local->minute = (dos_time >> 5) & 0x3F;
    local->second = (dos_time & 0x1F) * 2;
    return;
  }
  // Outside the DOS form's years: the true local time, to two seconds like the rest.
  local->year = fields.wYear;
  local->month = fields.wMonth;
  local->day = fields.wDay;
  local->hour = fields.wHour;
  local->minute = fields.wMinute;
  local->second = fields.wSecond & ~1;
}

// ---- Directory listing -------------------------------------------------------------------

struct os_listing {
  HANDLE search;
  WIN32_FIND_DATAW found;
  bool found_unread;  // the search's first match has not been handed out yet
  char name[ENTRY_NAME_SIZE];
  os_entry entry;
};

// Searches for `pattern`, or for every entry of the directory `pattern` when `all_entries` is
// set: "*.*" after a separator, adding one unless the directory already ends in one. When the
// search finds nothing, the system's last error says why.
static HANDLE start_search(const char* pattern, bool all_entries, WIN32_FIND_DATAW* found) {
  if (!all_entries) {
    if (to_system_pattern(pattern, &g_path) != 0) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return INVALID_HANDLE_VALUE;
    }
    return FindFirstFileW(g_path.text, found);
  }
  std::size_t length = std::strlen(pattern);
  bool separated = length > 0 && is_separator(pattern[length - 1]);
  char* joined = static_cast<char*>(std::malloc(length + sizeof ALL_ENTRIES + 1));
  if (joined == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  std::memcpy(joined, pattern, length);
  if (!separated) joined[length++] = '\\';
  std::memcpy(joined + length, ALL_ENTRIES, sizeof ALL_ENTRIES);
  HANDLE search = start_search(joined, false, found);
  std::free(joined);
  return search;
}

static os_file_type entry_type(DWORD attributes) {
  // A link says nothing certain about what it leads to.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return OS_TYPE_UNKNOWN;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return OS_TYPE_DIRECTORY;
  return OS_TYPE_REGULAR;
}

// Searches `pattern` by the search rules, into `listing`.
static HANDLE search_pattern(const char* pattern, os_listing* listing) {
  std::size_t length = std::strlen(pattern);
  bool wildcard = has_wildcard(pattern);
  if (!wildcard && length > 0 && (pattern[length - 1] == '.' || is_separator(pattern[length - 1])))
    return start_search(pattern, true, &listing->found);
  HANDLE search = start_search(pattern, false, &listing->found);
  if (search != INVALID_HANDLE_VALUE && !wildcard &&
      (listing->found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    FindClose(search);
    search = start_search(pattern, true, &listing->found);
  }
  return search;
}

// Opens a listing by `pattern` (searched by the rules), or of every entry of the directory
// `pattern` when `all_entries` is set.
static int open_listing(const char* pattern, bool all_entries, os_listing** out) {
  *out = nullptr;
  os_listing* listing = new (std::nothrow) os_listing;
  if (listing == nullptr) return 1;
  HANDLE search =
      all_entries ? start_search(pattern, true, &listing->found) : search_pattern(pattern, listing);
  if (search == INVALID_HANDLE_VALUE) {
    int failure = failure_of(GetLastError());
    delete listing;
    return failure;
  }
  listing->search = search;
  listing->found_unread = true;
  *out = listing;
  return 0;
}

int os_listing_open(const char* pattern, os_listing** listing) {
  return open_listing(pattern, is_literal_form(pattern), listing);
}

int os_listing_open_in(const char* directory, const char* mask, os_listing** listing) {
  if (mask == nullptr) return open_listing(directory, true, listing);
  // No Windows name holds a wildcard: the directory, a separator and the mask are the pattern.
  std::size_t directory_length = std::strlen(directory);
  std::size_t mask_length = std::strlen(mask);
  char* pattern = static_cast<char*>(std::malloc(directory_length + mask_length + 2));
  if (pattern == nullptr) {
    *listing = nullptr;
    return 1;
  }
  std::memcpy(pattern, directory, directory_length);
  pattern[directory_length] = OS_SEPARATOR;
  std::memcpy(pattern + directory_length + 1, mask, mask_length + 1);
  int result = open_listing(pattern, false, listing);
  std::free(pattern);
  return result;
}

const os_entry* os_listing_next(os_listing* listing) {
  for (;;) {
    if (listing->search == INVALID_HANDLE_VALUE) return nullptr;
    if (listing->found_unread) {
      listing->found_unread = false;
    } else if (!FindNextFileW(listing->search, &listing->found)) {
      // Run out or failed: either way the listing ends here.
      FindClose(listing->search);
      listing->search = INVALID_HANDLE_VALUE;
      return nullptr;
    }
    const wchar_t* name = listing->found.cFileName;
    if (from_wide(name, std::wcslen(name), listing->name, sizeof listing->name) < 0) continue;
    listing->entry.name = listing->name;
    listing->entry.type = entry_type(listing->found.dwFileAttributes);
    return &listing->entry;
  }
}

void os_listing_close(os_listing* listing) {
  if (listing == nullptr) return;
  if (listing->search != INVALID_HANDLE_VALUE) FindClose(listing->search);
  delete listing;
}

// ---- Code pages ----------------------------------------------------------------------------

long os_path_to_oem(const char* path, char* out, std::size_t capacity) {
  // Every OEM code page keeps ASCII as it is.
  if (is_ascii(path)) {
    std::size_t length = std::strlen(path);
    if (length + 1 > capacity || length > LONG_MAX) return -1;
    std::memcpy(out, path, length + 1);
    return static_cast<long>(length);
  }
  return to_code_page(CP_OEMCP, path, out, capacity);
}

bool os_oem_lead_byte(unsigned char first) { return IsDBCSLeadByteEx(CP_OEMCP, first) != 0; }
