// Sending one file: NAME, INFO, DATA chunks, END, each answered by the server.
#pragma once

#include <cstddef>

#include "platform/os.h"

constexpr std::size_t OEM_NAME_SIZE = 1024;

// Put in front of every name sent; the empty string when the command line gives none.
extern const char* g_prefix;
// The file being sent, open only within one call of send_file.
extern os_file g_file;
// The path in the OEM code page, as the name request carries it.
extern char g_oem_name[OEM_NAME_SIZE];

// 0 when the file was sent whole, up to the size its info announced, or the server chose to skip
// it; 1 on every failure, each reported by one line on standard output.
int send_file(const char* path);
