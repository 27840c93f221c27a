// The platform layer on Windows: WinSock 2, Win32 file handles, the system's file search,
// GetFileAttributesExA for file status, and the classic runtime's route from a FILETIME to local
// date and time.
#include <winsock2.h>
// winsock2.h must come before windows.h.
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "platform/os.h"
#include "platform/os_faults.h"

// The longest path the ANSI file calls take, its zero included; longer paths are not searched.
constexpr std::size_t PATH_LIMIT = MAX_PATH;
constexpr char ALL_ENTRIES[] = "*.*";

static SOCKET to_system_socket(os_socket s) { return static_cast<SOCKET>(s); }

static HANDLE to_handle(os_file f) { return reinterpret_cast<HANDLE>(f); }

static std::uint64_t join_halves(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

static bool has_wildcard(const char* text) { return std::strpbrk(text, "*?") != nullptr; }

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
  const hostent* host = gethostbyname(name);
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

const char* os_error_text() { return std::strerror(errno); }

// ---- Files -------------------------------------------------------------------------------

os_file os_file_open_read(const char* path) {
  // Backup semantics let a directory be opened too; sharing lets a file that another process is
  // still writing be read.
  HANDLE file =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

// A path that the attribute call cannot find may still name a device or a pipe.
static int device_status(const char* path, os_status* status) {
  HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD kind = GetFileType(file);
  CloseHandle(file);
  if (kind != FILE_TYPE_CHAR && kind != FILE_TYPE_PIPE) return 1;
  *status = {OS_TYPE_OTHER, 0, 0};
  return 0;
}

// The attributes of what a link points to, rather than of the link itself.
static int link_target_attributes(const char* path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  BY_HANDLE_FILE_INFORMATION info;
  BOOL known = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!known) return 1;
  data->dwFileAttributes = info.dwFileAttributes;
  data->ftLastWriteTime = info.ftLastWriteTime;
  data->nFileSizeHigh = info.nFileSizeHigh;
  data->nFileSizeLow = info.nFileSizeLow;
  return 0;
}

int os_file_status(const char* path, os_status* status) {
  if (has_wildcard(path) || std::strlen(path) >= PATH_LIMIT) return 1;
  // Not the runtime's stat: that fails on a directory path ending in a backslash under Wine.
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return device_status(path, status);
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      link_target_attributes(path, &data) != 0)
    return 1;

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
  WIN32_FIND_DATAA found;
  bool found_unread;  // the search's first match has not been handed out yet
  os_entry entry;
};

static HANDLE start_search(const char* pattern, WIN32_FIND_DATAA* found) {
  if (std::strlen(pattern) >= PATH_LIMIT) return INVALID_HANDLE_VALUE;
  return FindFirstFileA(pattern, found);
}

// Searches for every entry of `directory`: "*.*" after a separator, adding one unless the
// directory already ends in one.
static HANDLE search_directory(const char* directory, WIN32_FIND_DATAA* found) {
  std::size_t length = std::strlen(directory);
  char pattern[PATH_LIMIT + sizeof ALL_ENTRIES + 1];
  if (length >= PATH_LIMIT) return INVALID_HANDLE_VALUE;
  std::memcpy(pattern, directory, length);
  if (length == 0 || !is_separator(directory[length - 1])) pattern[length++] = '\\';
  std::memcpy(pattern + length, ALL_ENTRIES, sizeof ALL_ENTRIES);
  return start_search(pattern, found);
}

static os_file_type entry_type(DWORD attributes) {
  // A link says nothing certain about what it leads to.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return OS_TYPE_UNKNOWN;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return OS_TYPE_DIRECTORY;
  return OS_TYPE_REGULAR;
}

os_listing* os_listing_open(const char* pattern) {
  WIN32_FIND_DATAA found;
  HANDLE search;
  std::size_t length = std::strlen(pattern);
  bool wildcard = has_wildcard(pattern);
  if (!wildcard && length > 0 &&
      (pattern[length - 1] == '.' || is_separator(pattern[length - 1]))) {
    search = search_directory(pattern, &found);
  } else {
    search = start_search(pattern, &found);
    if (search != INVALID_HANDLE_VALUE && !wildcard &&
        (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      FindClose(search);
      search = search_directory(pattern, &found);
    }
  }
  if (search == INVALID_HANDLE_VALUE) return nullptr;

  os_listing* listing = new (std::nothrow) os_listing;
  if (listing == nullptr) {
    FindClose(search);
    return nullptr;
  }
  listing->search = search;
  listing->found = found;
  listing->found_unread = true;
  return listing;
}

const os_entry* os_listing_next(os_listing* listing) {
  if (listing->search == INVALID_HANDLE_VALUE) return nullptr;
  if (listing->found_unread) {
    listing->found_unread = false;
  } else if (!FindNextFileA(listing->search, &listing->found)) {
    // Run out or failed: either way the listing ends here.
    FindClose(listing->search);
    listing->search = INVALID_HANDLE_VALUE;
    return nullptr;
  }
  listing->entry.name = listing->found.cFileName;
  listing->entry.type = entry_type(listing->found.dwFileAttributes);
  return &listing->entry;
}

void os_listing_close(os_listing* listing) {
  if (listing == nullptr) return;
  if (listing->search != INVALID_HANDLE_VALUE) FindClose(listing->search);
  delete listing;
}

// ---- Code pages ----------------------------------------------------------------------------

long os_path_to_oem(const char* path, char* out, std::size_t capacity) {
  // A single-byte ANSI page maps to a single-byte OEM page byte for byte, so the result is as
  // long as the path.
  std::size_t length = std::strlen(path);
  if (capacity == 0 || length > capacity - 1 || length > LONG_MAX) return -1;
  if (length > 0) CharToOemBuffA(path, out, static_cast<DWORD>(length));
  out[length] = '\0';
  return static_cast<long>(length);
}
