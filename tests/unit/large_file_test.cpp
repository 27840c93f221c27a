// A file of 4 GiB or more: its size and its reads need 64 bits on both builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(LargeFile, IsMeasuredAndReadToItsLastByte) {
  const std::uint64_t size = (std::uint64_t(1) << 32) + 3;
  temp_dir dir;
  std::filesystem::path path = dir.path() / "large.bin";
  std::ofstream(path).close();
  // Sparse on the file systems the tests run on, so the disk is not filled.
  std::filesystem::resize_file(path, size - 3);
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(size - 3));
    out.write("end", 3);
  }
  std::string name = path.string();

  os_status status;
  ASSERT_EQ(os_file_status(name.c_str(), &status), 0);
  EXPECT_EQ(status.size, size);

  os_file file = os_file_open_read(name.c_str());
  ASSERT_NE(file, OS_NO_FILE);
  std::vector<unsigned char> buffer(61440);
  std::uint64_t total = 0;
  std::string tail;
  for (long count; (count = os_file_read(file, buffer.data(), buffer.size())) > 0;) {
    total += static_cast<std::uint64_t>(count);
    if (total > size - 61440) tail.assign(buffer.begin(), buffer.begin() + count);
  }
  os_file_close(file);
  EXPECT_EQ(total, size);
  ASSERT_GE(tail.size(), 3u);
  EXPECT_EQ(tail.substr(tail.size() - 3), "end");
}

}  // namespace
