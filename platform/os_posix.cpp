// The platform layer on POSIX systems: BSD sockets, file descriptors, stat, readdir, localtime_r
// and iconv, made to behave as the Windows build does wherever the server can tell.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "platform/name_match.h"
#include "platform/oem_code_page.h"
#include "platform/os.h"
#include "platform/os_faults.h"
#include "platform/os_posix_convert.h"

static_assert(sizeof(off_t) >= 8, "file sizes of 4 GiB and more must be representable");
static_assert(sizeof(time_t) >= sizeof(std::int32_t), "time_t holds the last-write seconds");

// ---- Text ----------------------------------------------------------------------------------

char** os_program_arguments(int, char** argv) { return argv; }

const char* os_ansi_text(const char* text) { return text; }

void os_print(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
}

// ---- Socket library ----------------------------------------------------------------------

int os_net_startup() { return 0; }

void os_net_cleanup() {}

std::uint32_t os_parse_address(const char* text) {
  if (text == nullptr) return OS_ADDRESS_NONE;
  return inet_addr(text);
}

std::uint32_t os_resolve_host(const char* name) {
  if (name == nullptr) return OS_ADDRESS_NONE;
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return OS_ADDRESS_NONE;
  std::uint32_t address = OS_ADDRESS_NONE;
  for (addrinfo* each = found; each != nullptr; each = each->ai_next) {
    if (each->ai_family == AF_INET && each->ai_addr != nullptr) {
      address = reinterpret_cast<const sockaddr_in*>(each->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(found);
  return address;
}

os_socket os_socket_create() {
  if (os_fault_due(OS_CALL_SOCKET)) {
    errno = EMFILE;
    return OS_NO_SOCKET;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? OS_NO_SOCKET : fd;
}

static int set_option(os_socket s, int level, int option, const void* value, socklen_t size) {
  return setsockopt(static_cast<int>(s), level, option, value, size) == 0 ? 0 : 1;
}

int os_socket_set_nodelay(os_socket s) {
  int on = 1;
  return set_option(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

static timeval timeval_of(int milliseconds) {
  timeval value = {};
  value.tv_sec = milliseconds / 1000;
  value.tv_usec = (milliseconds % 1000) * 1000;
  return value;
}

int os_socket_set_receive_timeout(os_socket s, int milliseconds) {
  timeval value = timeval_of(milliseconds);
  return set_option(s, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

int os_socket_set_send_timeout(os_socket s, int milliseconds) {
  timeval value = timeval_of(milliseconds);
  return set_option(s, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// An interrupted connect goes on in the background, and calling connect again would only say
// so: wait until the socket is writable and read the outcome instead.
static int finish_interrupted_connect(int fd) {
  pollfd watch = {fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&watch, 1, -1);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return 1;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return 1;
  if (error != 0) {
    errno = error;
    return 1;
  }
  return 0;
}

int os_socket_connect(os_socket s, std::uint32_t address, std::uint16_t port) {
  if (os_fault_due(OS_CALL_CONNECT)) {
    errno = ECONNREFUSED;
    return 1;
  }
  sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  int fd = static_cast<int>(s);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return 0;
  if (errno != EINTR) return 1;
  return finish_interrupted_connect(fd);
}

long os_socket_send(os_socket s, const void* data, std::size_t size) {
  if (os_fault_due(OS_CALL_SEND)) {
    errno = EPIPE;
    return -1;
  }
  ssize_t sent;
  do {
    // A peer that has gone must show as a failed send, not as a signal that ends the program.
    sent = send(static_cast<int>(s), data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? -1 : static_cast<long>(sent);
}

long os_socket_receive(os_socket s, void* data, std::size_t size) {
  if (os_fault_due(OS_CALL_RECEIVE)) {
    errno = ECONNRESET;
    return -1;
  }
  ssize_t received;
  do {
    received = recv(static_cast<int>(s), data, size, 0);
  } while (received < 0 && errno == EINTR);
  return received < 0 ? -1 : static_cast<long>(received);
}

void os_socket_shutdown(os_socket s) { shutdown(static_cast<int>(s), SHUT_RDWR); }

// Not retried on EINTR: Linux has released the descriptor by then, and it may be reused.
int os_socket_close(os_socket s) {
  bool injected = os_fault_due(OS_CALL_CLOSE);
  if (close(static_cast<int>(s)) != 0 || injected) return 1;
  return 0;
}

std::int64_t os_monotonic_microseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void os_pause(unsigned milliseconds) {
  if (os_pause_skipped(milliseconds)) return;
  timespec left = {static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

const char* os_error_text() { return std::strerror(errno); }

// ---- Files -------------------------------------------------------------------------------

os_file os_file_open_read(const char* path) {
  // Non-blocking, so that a FIFO without a writer opens (and reads as empty) instead of hanging.
  int fd;
  do {
    fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? OS_NO_FILE : fd;
}

long os_file_read(os_file f, void* buffer, std::size_t size) {
  if (os_fault_due(OS_CALL_READ)) {
    errno = EIO;
    return -1;
  }
  ssize_t count;
  do {
    count = read(static_cast<int>(f), buffer, size);
  } while (count < 0 && errno == EINTR);
  return count < 0 ? -1 : static_cast<long>(count);
}

void os_file_close(os_file f) { close(static_cast<int>(f)); }

bool os_is_pattern(const char* path) { return std::strpbrk(path, "*?") != nullptr; }

// Whether a failed call found nothing there, as opposed to something it may not read. A link
// that leads round in a loop leads nowhere, like one to a name that is gone.
static int failure_of_errno() {
  return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? OS_ABSENT : 1;
}

static os_file_type type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return OS_TYPE_DIRECTORY;
  if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) return OS_TYPE_OTHER;
  return OS_TYPE_REGULAR;
}

static void fill_status(const struct stat& found, os_status* status) {
  status->type = type_of_mode(found.st_mode);
  // Windows reports no size for a directory; the server sees the same on both systems.
  status->size = status->type == OS_TYPE_DIRECTORY ? 0 : static_cast<std::uint64_t>(found.st_size);
  status->last_write = static_cast<os_time>(found.st_mtime);
}

int os_file_status(const char* path, os_status* status) {
  struct stat found;
  if (stat(path, &found) != 0) return failure_of_errno();
  fill_status(found, status);
  return 0;
}

static std::int64_t nanoseconds_of(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

int os_open_file_status(os_file f, os_status* status, os_file_version* version) {
  if (os_fault_due(OS_CALL_FILE_STATUS)) {
    errno = EIO;
    return 1;
  }
  struct stat found;
  if (fstat(static_cast<int>(f), &found) != 0) return 1;
  fill_status(found, status);
  *version = {status->size, nanoseconds_of(found.st_mtim), nanoseconds_of(found.st_ctim),
              static_cast<std::uint64_t>(found.st_nlink)};
  return 0;
}

int os_directory_identity(const char* path, os_identity* identity) {
  struct stat found;
  if (stat(path, &found) != 0) return 1;
  identity->volume = static_cast<std::uint64_t>(found.st_dev);
  identity->index = static_cast<std::uint64_t>(found.st_ino);
  return 0;
}

void os_local_time_of(os_time last_write, os_local_time* local) {
  time_t seconds = static_cast<time_t>(last_write);
  tm broken = {};
  if (localtime_r(&seconds, &broken) == nullptr) {
    // Only a time whose year does not fit an int; send the defaults of an unknown time.
    *local = {1900, 1, 1, 0, 0, 0};
    return;
  }
  local->year = broken.tm_year + 1900;
  local->month = broken.tm_mon + 1;
  local->day = broken.tm_mday;
  local->hour = broken.tm_hour;
  local->minute = broken.tm_min;
  local->second = broken.tm_sec & ~1;  // the two-second steps of a DOS time
}

// ---- Directory listing -------------------------------------------------------------------

struct os_listing {
  DIR* directory;  // nullptr when the listing is of one file
  bool match_all;
  name_pattern pattern;
  const dirent* pending;  // the first match, found while opening
  std::string single_name;
  bool single_pending;
  os_entry entry;
};

static os_file_type type_of_dirent(const dirent* found) {
  switch (found->d_type) {
    case DT_REG:
      return OS_TYPE_REGULAR;
    case DT_DIR:
      return OS_TYPE_DIRECTORY;
    case DT_FIFO:
    case DT_CHR:
    case DT_BLK:
    case DT_SOCK:
      return OS_TYPE_OTHER;
    default:  // DT_LNK names a link, not what it points to; DT_UNKNOWN says nothing
      return OS_TYPE_UNKNOWN;
  }
}

// The next entry of the directory that the pattern accepts, read as we go so that memory stays
// at one entry whatever the size of the directory.
static const dirent* next_match(os_listing* listing) {
  while (const dirent* found = readdir(listing->directory)) {
    if (listing->match_all || name_pattern_matches(&listing->pattern, found->d_name)) return found;
  }
  return nullptr;
}

static int open_directory(const char* path, const char* name_pattern_text, os_listing** out) {
  // glibc opens the directory close-on-exec.
  DIR* directory = opendir(path);
  if (directory == nullptr) return failure_of_errno();
  os_listing* listing = new (std::nothrow) os_listing{
      directory, name_pattern_text == nullptr, {}, nullptr, {}, false, {nullptr, OS_TYPE_UNKNOWN}};
  if (listing == nullptr) {
    closedir(directory);
    return 1;
  }
  if (name_pattern_text != nullptr) name_pattern_compile(name_pattern_text, &listing->pattern);
  errno = 0;  // readdir leaves it so at the end, and sets it on a failure
  listing->pending = next_match(listing);
  if (listing->pending == nullptr) {
    int failure = errno == 0 ? OS_ABSENT : 1;
    os_listing_close(listing);
    return failure;
  }
  *out = listing;
  return 0;
}

static int open_single_file(const char* pattern, os_file_type type, os_listing** out) {
  const char* slash = std::strrchr(pattern, '/');
  const char* name = slash == nullptr ? pattern : slash + 1;
  *out = new (std::nothrow) os_listing{nullptr, false, {}, nullptr, name, true, {nullptr, type}};
  return *out == nullptr ? 1 : 0;
}

// Lists `pattern` by the search rules; its first `literal` bytes are a directory's name and its
// separator, taken as they stand, and only the rest may hold wildcards.
static int open_pattern(const std::string& pattern, std::size_t literal, os_listing** out) {
  const char* searched = pattern.c_str() + literal;
  if (!os_is_pattern(searched)) {
    // Taken as a directory without looking at the name itself.
    char last = pattern.empty() ? '\0' : pattern.back();
    if (last == '.' || last == '/') return open_directory(pattern.c_str(), nullptr, out);
    struct stat found;
    if (stat(pattern.c_str(), &found) != 0) return failure_of_errno();
    if (S_ISDIR(found.st_mode)) return open_directory(pattern.c_str(), nullptr, out);
    return open_single_file(pattern.c_str(), type_of_mode(found.st_mode), out);
  }

  // Wildcards are searched for in the last component only.
  std::size_t slash = pattern.rfind('/');
  if (slash == std::string::npos) return open_directory(".", pattern.c_str(), out);
  std::string directory = pattern.substr(0, slash == 0 ? 1 : slash);
  if (slash > literal && os_is_pattern(pattern.substr(literal, slash - literal).c_str()))
    return OS_ABSENT;
  return open_directory(directory.c_str(), pattern.c_str() + slash + 1, out);
}

int os_listing_open(const char* pattern, os_listing** listing) {
  *listing = nullptr;
  if (pattern == nullptr) return OS_ABSENT;
  return open_pattern(pattern, 0, listing);
}

int os_listing_open_in(const char* directory, const char* mask, os_listing** listing) {
  *listing = nullptr;
  if (mask == nullptr) return open_directory(directory, nullptr, listing);
  std::string pattern = directory;
  pattern += '/';
  std::size_t literal = pattern.size();
  return open_pattern(pattern + mask, literal, listing);
}

const os_entry* os_listing_next(os_listing* listing) {
  if (listing->directory == nullptr) {
    if (!listing->single_pending) return nullptr;
    listing->single_pending = false;
    listing->entry.name = listing->single_name.c_str();
    return &listing->entry;
  }
  const dirent* found = listing->pending;
  listing->pending = nullptr;
  if (found == nullptr) found = next_match(listing);
  if (found == nullptr) return nullptr;
  listing->entry.name = found->d_name;
  listing->entry.type = type_of_dirent(found);
  return &listing->entry;
}

void os_listing_close(os_listing* listing) {
  if (listing == nullptr) return;
  if (listing->directory != nullptr) closedir(listing->directory);
  delete listing;
}

// ---- Code pages ----------------------------------------------------------------------------

namespace {

const iconv_t NO_CONVERTER = reinterpret_cast<iconv_t>(-1);
constexpr std::size_t CHARSET_SIZE = 64;
constexpr std::size_t WIDE_BUFFER_SIZE = 1024;  // a multiple of the four bytes of a code point
const char WIDE_CHARSET[] = "UTF-32LE";

// The two converters in use, opened on first use and kept: source → UTF-32 → code page. Either
// is NO_CONVERTER when iconv does not know its character set; then only ASCII passes.
struct converter_pair {
  bool opened;
  char source[CHARSET_SIZE];
  int code_page;
  iconv_t to_wide;
  iconv_t from_wide;
};

converter_pair g_converter = {false, "", 0, NO_CONVERTER, NO_CONVERTER};

// The OEM code page and character set of this run's locale, found once.
struct oem_setting {
  bool found;
  int code_page;
  char charset[CHARSET_SIZE];
};

oem_setting g_oem = {false, 437, "UTF-8"};

}  // namespace

static void copy_bounded(char* out, std::size_t capacity, const char* text) {
  std::size_t length = std::strlen(text);
  if (length >= capacity) length = capacity - 1;
  std::memcpy(out, text, length);
  out[length] = '\0';
}

static void open_converters(const char* source, int code_page) {
  if (g_converter.opened && code_page == g_converter.code_page &&
      std::strcmp(source, g_converter.source) == 0) {
    return;
  }
  if (g_converter.to_wide != NO_CONVERTER) iconv_close(g_converter.to_wide);
  if (g_converter.from_wide != NO_CONVERTER) iconv_close(g_converter.from_wide);
  char target[CHARSET_SIZE];
  std::snprintf(target, sizeof target, "CP%d", code_page);
  g_converter.opened = true;
  copy_bounded(g_converter.source, CHARSET_SIZE, source);
  g_converter.code_page = code_page;
  g_converter.to_wide = iconv_open(WIDE_CHARSET, source);
  g_converter.from_wide = iconv_open(target, WIDE_CHARSET);
}

static void put_wide(char** wide, std::size_t* wide_left, std::uint32_t code_point) {
  for (int i = 0; i < 4; ++i) (*wide)[i] = static_cast<char>((code_point >> (8 * i)) & 0xFF);
  *wide += 4;
  *wide_left -= 4;
}

// Decodes source bytes into code points until the input ends or the buffer is full. A byte that
// does not begin a valid character becomes '?' and is skipped.
static void decode_some(char** in, std::size_t* in_left, char** wide, std::size_t* wide_left) {
  while (*in_left > 0 && *wide_left >= 4) {
    if (g_converter.to_wide == NO_CONVERTER) {
      unsigned char byte = static_cast<unsigned char>(**in);
      put_wide(wide, wide_left, byte < 0x80 ? byte : '?');
      ++*in;
      --*in_left;
      continue;
    }
    if (iconv(g_converter.to_wide, in, in_left, wide, wide_left) != static_cast<std::size_t>(-1)) {
      return;
    }
    if (errno == E2BIG) return;
    put_wide(wide, wide_left, '?');  // EILSEQ, or EINVAL for a sequence cut short by the end
    ++*in;
    --*in_left;
  }
}

// Encodes code points into the code page; a character it lacks becomes '?'. 1 when `out` is full.
static int encode(char* wide, std::size_t wide_left, char** out, std::size_t* out_left) {
  while (wide_left > 0) {
    if (g_converter.from_wide == NO_CONVERTER) {
      std::uint32_t code_point = 0;
      for (int i = 3; i >= 0; --i)
        code_point = code_point << 8 | static_cast<unsigned char>(wide[i]);
      if (*out_left == 0) return 1;
      *(*out)++ = code_point < 0x80 ? static_cast<char>(code_point) : '?';
      --*out_left;
      wide += 4;
      wide_left -= 4;
      continue;
    }
    if (iconv(g_converter.from_wide, &wide, &wide_left, out, out_left) !=
        static_cast<std::size_t>(-1)) {
      return 0;
    }
    if (errno == E2BIG || *out_left == 0) return 1;
    *(*out)++ = '?';  // EILSEQ: not in this code page
    --*out_left;
    wide += 4;
    wide_left -= 4;
  }
  return 0;
}

long os_convert_to_code_page(const char* text, const char* source_charset, int code_page, char* out,
                             std::size_t capacity) {
  if (capacity == 0) return -1;
  open_converters(source_charset, code_page);
  if (g_converter.to_wide != NO_CONVERTER)
    iconv(g_converter.to_wide, nullptr, nullptr, nullptr, nullptr);
  if (g_converter.from_wide != NO_CONVERTER) {
    iconv(g_converter.from_wide, nullptr, nullptr, nullptr, nullptr);
  }

  char* in = const_cast<char*>(text);
  std::size_t in_left = std::strlen(text);
  char* written = out;
  std::size_t out_left = capacity - 1;  // the zero always has its place
  char wide_buffer[WIDE_BUFFER_SIZE];
  bool full = false;
  while (in_left > 0 && !full) {
    char* wide = wide_buffer;
    std::size_t wide_left = sizeof wide_buffer;
    decode_some(&in, &in_left, &wide, &wide_left);
    full = encode(wide_buffer, wide - wide_buffer, &written, &out_left) != 0;
  }
  if (!full && g_converter.from_wide != NO_CONVERTER &&
      iconv(g_converter.from_wide, nullptr, nullptr, &written, &out_left) ==
          static_cast<std::size_t>(-1)) {
    full = true;
  }
  if (full) {
    out[0] = '\0';
    return -1;
  }
  *written = '\0';
  return static_cast<long>(written - out);
}

static bool names_no_locale(const char* name) {
  return std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0;
}

// The locale the environment asks for, by the precedence setlocale uses.
static const char* locale_of_environment() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "C";
}

// Reads the locale once and puts the program's own locale back, so that nothing else in the
// C library changes behaviour because paths are converted.
static void find_oem_setting() {
  g_oem.found = true;
  std::string previous;
  if (const char* current = std::setlocale(LC_CTYPE, nullptr)) previous = current;
  const char* name = std::setlocale(LC_CTYPE, "");
  bool installed = name != nullptr;
  std::string locale_name = installed ? name : locale_of_environment();
  g_oem.code_page = oem_code_page_of_locale(locale_name.c_str());
  if (names_no_locale(locale_name.c_str())) {
    copy_bounded(g_oem.charset, CHARSET_SIZE, "UTF-8");  // as file names on Linux are
  } else if (installed) {
    copy_bounded(g_oem.charset, CHARSET_SIZE, nl_langinfo(CODESET));
  } else {
    locale_charset_of(locale_name.c_str(), g_oem.charset, CHARSET_SIZE);
    if (g_oem.charset[0] == '\0') copy_bounded(g_oem.charset, CHARSET_SIZE, "UTF-8");
  }
  if (!previous.empty()) std::setlocale(LC_CTYPE, previous.c_str());
}

// Every locale character set and OEM code page keeps ASCII as it is, so a path of ASCII alone
// needs neither the locale nor a converter: most runs then never load one.
static long copy_ascii(const char* path, char* out, std::size_t capacity) {
  std::size_t length = 0;
  for (; path[length] != '\0'; ++length) {
    if (static_cast<unsigned char>(path[length]) >= 0x80) return -2;
  }
  if (length + 1 > capacity) return -1;
  std::memcpy(out, path, length + 1);
  return static_cast<long>(length);
}

long os_path_to_oem(const char* path, char* out, std::size_t capacity) {
  long ascii_length = copy_ascii(path, out, capacity);
  if (ascii_length != -2) return ascii_length;
  if (!g_oem.found) find_oem_setting();
  return os_convert_to_code_page(path, g_oem.charset, g_oem.code_page, out, capacity);
}

bool os_oem_lead_byte(unsigned char byte) {
  // ASCII is never a lead byte: a name of ASCII alone needs no locale.
  if (byte < 0x80) return false;
  if (!g_oem.found) find_oem_setting();
  return is_lead_byte_of_code_page(g_oem.code_page, byte);
}

std::string os_system_path_form(const char* path, bool) { return path; }
