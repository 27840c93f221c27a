// The one door to the operating system. Everything outside platform/ reaches sockets, files,
// listings, time and code pages through these calls; os_posix.cpp and os_win.cpp implement them
// and keep everything else to themselves.
//
// Paths and text are narrow strings: UTF-8 on Windows, converted to UTF-16 at this door so that
// every name the system holds can be reached; the locale's bytes on POSIX. Results follow the
// program's convention: 0 for success, 1 for failure, unless a call says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The platform's path separator, used when the walk joins a directory and an entry name.
#ifdef _WIN32
constexpr char OS_SEPARATOR = '\\';
#else
constexpr char OS_SEPARATOR = '/';
#endif

// ---- Text ----------------------------------------------------------------------------------

// The program's arguments. On Windows they are read again from the wide command line, split by
// the runtime's own rules, and handed out as UTF-8 that lives until the process ends; argv
// itself when that cannot be done, and always on POSIX.
char** os_program_arguments(int argc, char** argv);

// `text` as the system's narrow calls and old servers know it: in the ANSI code page on Windows,
// by the system's conversion (best-fit forms, '?' for a character without one), living until the
// process ends; `text` itself on POSIX, or when memory runs out.
const char* os_ansi_text(const char* text);

// printf to standard output; on Windows the line is converted as os_ansi_text converts.
void os_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Socket library ----------------------------------------------------------------------

using os_socket = std::intptr_t;
constexpr os_socket OS_NO_SOCKET = -1;
constexpr std::uint32_t OS_ADDRESS_NONE = 0xFFFFFFFFu;

int os_net_startup();  // starts the socket library (version 2.0 on Windows)
void os_net_cleanup();

// A dotted IPv4 address in network byte order, or OS_ADDRESS_NONE when `text` is not one.
std::uint32_t os_parse_address(const char* text);
// The first IPv4 address of host `name`, network byte order, or OS_ADDRESS_NONE.
std::uint32_t os_resolve_host(const char* name);

os_socket os_socket_create();  // a TCP/IPv4 socket, or OS_NO_SOCKET
int os_socket_set_nodelay(os_socket s);
int os_socket_set_receive_timeout(os_socket s, int milliseconds);
int os_socket_set_send_timeout(os_socket s, int milliseconds);
// `address` in network byte order, `port` in host byte order.
int os_socket_connect(os_socket s, std::uint32_t address, std::uint16_t port);
// One send or receive call. Returns the byte count, or -1 on error or time-out; a receive returns
// 0 when the peer has closed. A send never raises a signal; interrupted calls are retried.
long os_socket_send(os_socket s, const void* data, std::size_t size);
long os_socket_receive(os_socket s, void* data, std::size_t size);
void os_socket_shutdown(os_socket s);  // both directions
int os_socket_close(os_socket s);

void os_pause(unsigned milliseconds);
// Microseconds from a fixed moment, never going back: for measuring the link, not for dates.
std::int64_t os_monotonic_microseconds();

// The C runtime's text for its current error number (strerror of errno).
const char* os_error_text();

// ---- Files -------------------------------------------------------------------------------

using os_file = std::intptr_t;
constexpr os_file OS_NO_FILE = -1;

// Opens for reading only, sharing reading and writing with other processes. Directories open too
// on Windows. Never blocks on a FIFO.
os_file os_file_open_read(const char* path);
// Reads up to `size` bytes: the count, 0 at the end of the file, -1 on a read error.
long os_file_read(os_file f, void* buffer, std::size_t size);
void os_file_close(os_file f);

enum os_file_type { OS_TYPE_UNKNOWN, OS_TYPE_DIRECTORY, OS_TYPE_REGULAR, OS_TYPE_OTHER };

// A last-write time as the system keeps it (FILETIME ticks on Windows, seconds on POSIX).
using os_time = std::int64_t;

struct os_status {
  os_file_type type;  // never OS_TYPE_UNKNOWN here
  std::uint64_t size;
  os_time last_write;
};

// A result beside 0 and 1 of the calls that look a path up: nothing is there (no such entry, a
// component that is no directory, a link that leads nowhere, a pattern that matches nothing).
// Their 1 then says that something is there that the system will not let them read: no
// permission, a path too long to reach, an I/O error.
constexpr int OS_ABSENT = 2;

// Whether a path holds a wildcard, '*' or '?': the directory argument is then a pattern that the
// listing searches for (below). No Windows name holds one; a POSIX name may. On Windows a path in
// the "\\?\" form is never one: it names exactly the path after its prefix.
bool os_is_pattern(const char* path);

// The status of what `path` names, taken as it stands (on POSIX a name may hold '*' or '?'; on
// Windows such a path is absent): 0, OS_ABSENT or 1. Links are followed. A directory is
// OS_TYPE_DIRECTORY, a character device, FIFO or socket OS_TYPE_OTHER, anything else regular.
int os_file_status(const char* path, os_status* status);

// What tells one state of an open file from another, at the system's full resolution: a file
// written again within the two seconds that the info shows still differs here.
struct os_file_version {
  std::uint64_t size;
  std::int64_t last_write;  // nanoseconds on POSIX, FILETIME ticks on Windows
  // POSIX only (0 on Windows): the status change time in nanoseconds, which a program that puts
  // the last-write time back cannot put back, and the link count, whose change (the file
  // removed, or another renamed over it) changes that time but not a byte of the file.
  std::int64_t change;
  std::uint64_t links;
};

// The status of the open file `f`, as os_file_status gives it for a path that names that file,
// and its version: 0, or 1 when the system will not say.
int os_open_file_status(os_file f, os_status* status, os_file_version* version);

struct os_local_time {
  int year;                  // the full year
  int month;                 // 1-12
  int day;                   // 1-31
  int hour, minute, second;  // second always even
};

// Who a directory is, whatever the path it was reached by: device and inode on POSIX, volume
// serial number and file index on Windows. Links are followed.
struct os_identity {
  std::uint64_t volume;
  std::uint64_t index;
};

int os_directory_identity(const char* path, os_identity* identity);

// The last-write time in local time, to two seconds, as a Windows program reports it.
void os_local_time_of(os_time last_write, os_local_time* local);

// ---- Directory listing -------------------------------------------------------------------
//
// A pattern is listed by the Windows search rules: a pattern without '*' or '?' that ends in '.',
// '\' or '/' lists that directory's entries; otherwise the pattern is searched for, and a pattern
// without wildcards that names a directory lists that directory's entries, while one that names a
// file lists just that file. '*' and '?' match case-insensitively for ASCII letters, and "*.*"
// matches every name. Directory contents include "." and ".." and hidden entries.

struct os_listing;

struct os_entry {
  const char* name;  // valid until the next call on the listing
  // What the listing knows of the entry without a status call: OS_TYPE_REGULAR or
  // OS_TYPE_DIRECTORY or OS_TYPE_OTHER, or OS_TYPE_UNKNOWN (a link, or a system that does not
  // say). Describes the entry itself, not what a path joined from its name might name.
  os_file_type type;
};

// The listing of `pattern`, the walk's directory argument, by the rules above; on Windows a path
// in the "\\?\" form lists the entries of the directory it names.
int os_listing_open(const char* pattern, os_listing** listing);
// The entries of the directory `directory`, its name taken as it stands, that `mask` chooses by
// the rules above, as the pattern of `directory`, a separator and `mask` would choose them were
// `directory` free of wildcards; every entry when `mask` is null. Entries a listing returned are
// names, never patterns: this is how the walk lists what it found.
int os_listing_open_in(const char* directory, const char* mask, os_listing** listing);
// Both: 0 with `*listing` open; OS_ABSENT when nothing is there or nothing matches; 1 when the
// system will not list it. `*listing` is nullptr unless the result is 0.

// The next entry, or nullptr when the listing has run out (or fails).
const os_entry* os_listing_next(os_listing* listing);
void os_listing_close(os_listing* listing);

// ---- Code pages ----------------------------------------------------------------------------

// Converts `path` to the OEM code page into `out`, zero-terminated. Returns the length of the
// result without its zero, or -1 when the result and its zero do not fit in `capacity` bytes.
// Characters the OEM code page lacks, and bytes not valid in the source, become '?'.
long os_path_to_oem(const char* path, char* out, std::size_t capacity);

// Whether `byte` begins a character of two bytes in the OEM code page os_path_to_oem converts to:
// the byte after it, a backslash among others, is then part of that character.
bool os_oem_lead_byte(unsigned char byte);

// The path in the form the system's calls are handed it: on Windows the "\\?\" form of the full
// path once that reaches 260 characters (for a search pattern, of its directory, with the last
// component kept as typed), or once a name in it ends in a dot or a space, which the plain form
// would drop ("trail.txt." would open "trail.txt"; every name from the first such one on is kept
// as typed), else the path as it stands; on POSIX always the path as it stands. Shown as UTF-8;
// exposed so that tests can see the form Wine would accept either way.
std::string os_system_path_form(const char* path, bool is_pattern);

// ---- Fault injection for tests -------------------------------------------------------------
//
// Lets a test make a system call fail without a broken machine: after `skip` more calls of `call`
// succeed, the next `count` calls fail as the system would fail them. Pauses can be turned into
// no-ops that only add up the time they would have taken.

enum os_call {
  OS_CALL_SOCKET,
  OS_CALL_CONNECT,
  OS_CALL_SEND,
  OS_CALL_RECEIVE,
  OS_CALL_READ,
  OS_CALL_CLOSE,        // a socket's close; the socket is released all the same
  OS_CALL_FILE_STATUS,  // the status of an open file
  OS_CALL_COUNT
};

void os_inject_fault(os_call call, int skip, int count);
// Also sets every call's count back to 0.
void os_clear_faults();
// How often `call` was made since the last os_clear_faults, failed or not.
unsigned long os_calls_made(os_call call);
void os_skip_pauses(bool skip);
unsigned long os_paused_milliseconds();  // total of the pauses skipped since the last reset
