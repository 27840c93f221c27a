#include "transfer/file_info.h"

#include <cstdint>

void build_file_info(const os_status* status, unsigned char* out) {
  os_local_time local = {1900, 1, 1, 0, 0, 0};
  std::uint32_t size = 1;
  if (status != nullptr) {
    // Only the low 32 bits of the size fit; the data itself is sent whole.
    size = static_cast<std::uint32_t>(status->size);
    os_local_time_of(status->last_write, &local);
  }
  const int fields[] = {local.year, local.month, local.day, local.hour, local.minute, local.second};
  store_u32(out, size);
  for (int i = 0; i < 6; ++i) store_u32(out + 4 + 4 * i, static_cast<std::uint32_t>(fields[i]));
}
