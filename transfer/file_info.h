// The INFO payload: seven little-endian 32-bit fields describing the file.
#pragma once

#include "platform/os.h"
#include "transport/packet.h"

// Fills the INFO_SIZE bytes at `out` from a file's status, or with the defaults (size 1,
// 1900-01-01 00:00:00) when `status` is null.
void build_file_info(const os_status* status, unsigned char* out);
