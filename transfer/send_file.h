// Sending one file: NAME, INFO, DATA chunks, END, each answered by the server.
#pragma once

#include <cstddef>

#include "platform/os.h"

constexpr std::size_t OEM_NAME_SIZE = 1024;

// Put in front of every name sent; the empty string when the command line gives none.
extern const char* g_prefix;
// Sets g_prefix to `typed` in the OEM code page, converted as the paths are, so that each name
// sent is in one code page from end to end; an ASCII prefix goes as typed.
void set_prefix(const char* typed);
// The file being sent, open only within one call of send_file.
extern os_file g_file;
// The path in the OEM code page, as the name request carries it.
extern char g_oem_name[OEM_NAME_SIZE];

// 0 when the file was sent whole, up to the size its info announced, or the server chose to skip
// it; 1 on every failure, each reported by one line on standard output. With a window (g_window
// above 1), the replies are judged later, as the window needs room or at end_pending_file, and
// a failure found then is that call's result; send_file itself then gives 1 only when the
// connection turned out to be gone before this file.
int send_file(const char* path);

// Set by send_file when, with a window, the connection turned out to be gone before this file
// (a reply to an earlier file was lost): nothing of the file is printed, as when the walk finds
// no connection for a file.
extern bool g_lost_before_file;

// A line of the walk's own, `format` with `path` for its first %s and `reason` for a second. With
// a window it is printed once the replies to the files before it are judged, and not at all
// when the connection turns out to have been lost before it.
void print_in_order(const char* format, const char* path, const char* reason = "");

// With a window, sends what is still to go (the files asked first that the server wants) and
// judges every reply still to come, printing every line held back; 0, or 1 when a file or a line
// since the last call failed. Without a window, or with nothing in flight, 0 at once.
int end_pending_file();
