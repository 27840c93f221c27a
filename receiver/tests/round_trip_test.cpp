// kelt uploads a generated tree to kelt-recv: natively, and as kelt.exe under Wine. The root
// must then hold byte-identical files with their times, and a second upload must send no data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>

#include "stored_files.h"
#include "tests/support/process.h"
#include "tests/support/receiver_process.h"
#include "tests/support/temp_dir.h"
#include "time_zone.h"
#include "transport/packet.h"

namespace fs = std::filesystem;

namespace {

constexpr int KELT_TIMEOUT_S = 120;  // the first Wine start in a fresh prefix is slow

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Relative path -> content of every file in the generated tree.
std::map<std::string, std::string> sample_tree() {
  return {
      {"top.txt", "hello\n"},
      {"empty.dat", ""},
      {"exact.bin", random_bytes(MAX_DATA, 1)},
      {"plus_one.bin", random_bytes(MAX_DATA + 1, 2)},
      {"nested/deeper/deepest/big.bin", random_bytes(5 * MAX_DATA + 123, 3)},
      {"nested/caf\xC3\xA9.txt", "non-ASCII name\n"},
      {"nested/.hidden", std::string("\0\r\n\x1A\xFF", 5)},
  };
}

std::time_t modified_time(const fs::path& path) {
  struct stat status {};
  stat(path.c_str(), &status);
  return status.st_mtime;
}

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = scratch_.path() / "src";
    std::time_t when = 1577934246;  // 2020-01-02 03:04:06 UTC, then every 37 days
    for (const auto& [relative, content] : tree_) {
      write_file(source_ / relative, content);
      timespec times[2] = {{when, 0}, {when, 0}};
      utimensat(AT_FDCWD, (source_ / relative).c_str(), times, 0);
      when += 37 * 86400 + 2;
    }
    fs::create_directories(source_ / "nested/empty_dir");
  }

  // Runs the client twice against one receiver. `client` is the command before its arguments,
  // `directory` the source as the client names it, `stored` where the root keeps it.
  void upload_twice(const std::vector<std::string>& client, const std::string& directory,
                    const fs::path& stored) {
    fs::path root = scratch_.path() / "root";
    receiver_process receiver({"--root", root.string(), "--summary"});
    ASSERT_NE(receiver.port(), 0) << receiver.error_output();
    std::vector<std::string> argv = client;
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(receiver.port()), directory, "*.*", "in"});

    program_result first = run_program(argv, KELT_TIMEOUT_S);
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_EQ(split_lines(first.output), std::vector<std::string>{});  // kelt is silent
    std::vector<std::string> lines = lines_of_one_connection(receiver);
    ASSERT_EQ(lines.size(), tree_.size() + 1);
    for (std::size_t i = 0; i < tree_.size(); ++i)
      EXPECT_TRUE(lines[i].starts_with("stored in/")) << lines[i];
    EXPECT_TRUE(lines.back().ends_with(counts(data_requests(), total_bytes()))) << lines.back();

    std::vector<std::string> expected_files;
    for (const auto& [relative, content] : tree_) {
      fs::path copy = root / stored / relative;
      expected_files.push_back(fs::relative(copy, root).string());
      EXPECT_TRUE(read_file(copy) == content) << copy;
      std::time_t difference = modified_time(copy) - modified_time(source_ / relative);
      EXPECT_LE(std::abs(difference), 2) << copy;
    }
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(list_tree(root), expected_files);

    program_result second = run_program(argv, KELT_TIMEOUT_S);
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(split_lines(second.output), std::vector<std::string>{});
    lines = lines_of_one_connection(receiver);
    ASSERT_EQ(lines.size(), tree_.size() + 1);
    for (std::size_t i = 0; i < tree_.size(); ++i)
      EXPECT_TRUE(lines[i].starts_with("skipped in/") && lines[i].ends_with(" (unchanged)"))
          << lines[i];
    EXPECT_TRUE(lines.back().ends_with(counts(0, 0))) << lines.back();

    EXPECT_EQ(receiver.stop(SIGTERM), 0);
    EXPECT_EQ(receiver.error_output(), "");
  }

  // Lines up to and including the count line at the end of the next connection.
  static std::vector<std::string> lines_of_one_connection(receiver_process& receiver) {
    std::vector<std::string> lines;
    while (std::optional<std::string> line = receiver.next_line(10000)) {
      lines.push_back(without_client(line));
      if (line->starts_with("connection ")) break;
    }
    return lines;
  }

  // The end of the count line for a whole upload of the tree.
  std::string counts(std::size_t data, std::size_t bytes) const {
    const std::string files = std::to_string(tree_.size());
    return "name=" + files + " info=" + files + " data=" + std::to_string(data) + " end=" + files +
           " bytes=" + std::to_string(bytes);
  }

  std::size_t total_bytes() const {
    std::size_t total = 0;
    for (const auto& entry : tree_) total += entry.second.size();
    return total;
  }

  std::size_t data_requests() const {
    std::size_t count = 0;
    for (const auto& entry : tree_) count += (entry.second.size() + MAX_DATA - 1) / MAX_DATA;
    return count;
  }

  time_zone utc_{"UTC0"};  // inherited by both programs
  temp_dir scratch_;
  fs::path source_;
  const std::map<std::string, std::string> tree_ = sample_tree();
};

TEST_F(RoundTrip, NativeKelt) {
  ASSERT_TRUE(fs::exists(KELT_PATH)) << KELT_PATH << " is not built";
  upload_twice({KELT_PATH}, source_.string(), fs::path("in") / source_.relative_path());
}

// Run by its own test, which sets up the Wine prefix first.
TEST_F(RoundTrip, WindowsKeltUnderWine) {
#ifndef WINE_PATH
  GTEST_SKIP() << "no Windows build configured (KELT_WINDOWS_BUILD_DIR)";
#else
  if (getenv("WINEPREFIX") == nullptr) GTEST_SKIP() << "run through ctest, which sets up Wine";
  ASSERT_TRUE(fs::exists(KELT_EXE_PATH)) << KELT_EXE_PATH << " is not built";
  std::string directory = "Z:" + source_.string();
  std::replace(directory.begin(), directory.end(), '/', '\\');
  upload_twice({WINE_PATH, KELT_EXE_PATH}, directory,
               fs::path("in") / "Z" / source_.relative_path());
#endif
}

}  // namespace
