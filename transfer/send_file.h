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
// above 1), the file's END and the replies to its last DATA requests go with the next file's
// requests, or with end_pending_file, and a failure found then is that call's result.
int send_file(const char* path);

// Set by send_file when, with a window, the connection turned out to be gone before this file's
// conversation began (the previous file's end failed): nothing of the file was printed, as when
// the walk finds no connection for a file.
extern bool g_lost_before_file;

// With a window, sends the END still owed for the last file sent and reads every reply still to
// come for it; 0, or 1 when that file failed here. Without a window, or with nothing owed, 0 at
// once.
int end_pending_file();
