#include "receiver/conversation/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "stored_files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr std::time_t SOME_TIME = 1623752430;

// A view without a copy: the text must live until the call using it returns, which a temporary
// string in the same expression does.
std::span<const unsigned char> bytes_of(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A root inside a scratch directory, with a sibling "outside" that nothing may reach.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path() / "root";
    outside_ = scratch_.path() / "outside";
    fs::create_directories(outside_);
    root_fd_ = open_root(root_.string());
    ASSERT_GE(root_fd_, 0);
    settings_.root_fd = root_fd_;
  }
  void TearDown() override { close(root_fd_); }

  std::string store(const std::vector<std::string>& components, const std::string& content,
                    std::time_t modified = SOME_TIME) {
    directory_cache cache;  // each store as a connection of its own: two may run at once
    open_result opened = open_incoming(settings_, cache, components,
                                       static_cast<std::uint32_t>(content.size()), modified);
    if (opened.outcome != open_outcome::receive) return "not received: " + opened.error;
    if (std::string error = opened.file.write(bytes_of(content)); !error.empty()) return error;
    return place_incoming(settings_, cache, components, opened.file, modified).error;
  }

  temp_dir scratch_;
  fs::path root_;
  fs::path outside_;
  int root_fd_ = -1;
  store_settings settings_;  // temporaries beside their targets unless a test says otherwise
  directory_cache cache_;    // as one connection keeps it
};

TEST_F(StoreTest, CreatesTheRootAndItsParents) {
  fs::path deep = scratch_.path() / "a" / "b" / "c";
  int fd = open_root(deep.string());
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(fs::is_directory(deep));
}

TEST_F(StoreTest, StoresAFileWithItsTimeAndLeavesNoTemporaryFile) {
  ASSERT_EQ(store({"in", "data", "a.txt"}, "hello"), "");
  EXPECT_EQ(read_file(root_ / "in/data/a.txt"), "hello");
  struct stat status;
  ASSERT_EQ(stat((root_ / "in/data/a.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, SOME_TIME);
  EXPECT_EQ(list_tree(root_), std::vector<std::string>{"in/data/a.txt"});
}

TEST_F(StoreTest, FindsAFileUnchangedByTheLow32BitsOfItsSizeAndItsTime) {
  ASSERT_EQ(store({"a.txt"}, "12345"), "");
  EXPECT_EQ(open_incoming(settings_, cache_, {"a.txt"}, 5, SOME_TIME).outcome,
            open_outcome::unchanged);
  EXPECT_EQ(open_incoming(settings_, cache_, {"a.txt"}, 5, SOME_TIME + 2).outcome,
            open_outcome::receive);
  EXPECT_EQ(open_incoming(settings_, cache_, {"a.txt"}, 6, SOME_TIME).outcome,
            open_outcome::receive);

  // A sparse file of 4 GiB + 5 bytes announces itself as 5 bytes.
  fs::path big = root_ / "big.bin";
  write_file(big, "");
  fs::resize_file(big, (std::uint64_t{1} << 32) + 5);
  timespec times[2] = {{0, UTIME_OMIT}, {SOME_TIME, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  EXPECT_EQ(open_incoming(settings_, cache_, {"big.bin"}, 5, SOME_TIME).outcome,
            open_outcome::unchanged);
}

TEST_F(StoreTest, NeverFollowsASymbolicLinkPlantedInsideTheRoot) {
  fs::create_directory_symlink(outside_, root_ / "link");
  open_result through_link = open_incoming(settings_, cache_, {"link", "escape.txt"}, 1, SOME_TIME);
  EXPECT_EQ(through_link.outcome, open_outcome::refused);
  EXPECT_EQ(through_link.error, "symbolic link in path: link");

  // A link in the target's place is replaced, not written through.
  write_file(outside_ / "target.txt", "outside");
  fs::create_symlink(outside_ / "target.txt", root_ / "a.txt");
  ASSERT_EQ(store({"a.txt"}, "inside"), "");
  EXPECT_FALSE(fs::is_symlink(root_ / "a.txt"));
  EXPECT_EQ(read_file(root_ / "a.txt"), "inside");

  EXPECT_EQ(read_file(outside_ / "target.txt"), "outside");
  EXPECT_EQ(list_tree(outside_), std::vector<std::string>{"target.txt"});
}

// A link on the way to a file is refused wherever it leads, also when it stays inside the root:
// the kernel's look-up beneath the root would follow that one, the walk never does.
TEST_F(StoreTest, RefusesALinkOnTheWayWhetherItLeavesTheRootOrNot) {
  fs::create_directories(root_ / "real" / "inner");
  struct link_case {
    const char* link;  // below the root
    fs::path target;   // as the link holds it
    std::vector<std::string> components;
    const char* error;
  };
  const link_case cases[] = {
      {"alias", "real", {"alias", "x.txt"}, "symbolic link in path: alias"},
      {"alias", "real", {"alias", "inner", "x.txt"}, "symbolic link in path: alias"},
      {"real/back", "..", {"real", "back", "real", "x.txt"}, "symbolic link in path: back"},
      {"absolute", root_ / "real", {"absolute", "x.txt"}, "symbolic link in path: absolute"},
      {"away", "../outside", {"away", "x.txt"}, "symbolic link in path: away"},
  };
  for (const link_case& c : cases) {
    SCOPED_TRACE(c.link);
    fs::create_directory_symlink(c.target, root_ / c.link);
    directory_cache fresh;  // each as a connection's first file
    open_result opened = open_incoming(settings_, fresh, c.components, 1, SOME_TIME);
    EXPECT_EQ(opened.outcome, open_outcome::refused);
    EXPECT_EQ(opened.error, c.error);
    fs::remove(root_ / c.link);
  }
  EXPECT_EQ(list_tree(root_), std::vector<std::string>{});
  EXPECT_EQ(list_tree(outside_), std::vector<std::string>{});
}

TEST_F(StoreTest, RefusesADirectoryInTheTargetsPlaceOrAFileInADirectorys) {
  fs::create_directories(root_ / "dir");
  write_file(root_ / "file", "x");
  open_result on_directory = open_incoming(settings_, cache_, {"dir"}, 1, SOME_TIME);
  EXPECT_EQ(on_directory.outcome, open_outcome::refused);
  EXPECT_EQ(on_directory.error, "is a directory");
  open_result below_file = open_incoming(settings_, cache_, {"file", "x.txt"}, 1, SOME_TIME);
  EXPECT_EQ(below_file.outcome, open_outcome::refused);
  EXPECT_EQ(below_file.error, "not a directory: file");
  // The name in the reason is escaped as the name in the line is: it may hold a line separator.
  write_file(root_ / "a\u2028stored b", "x");
  open_result below_odd =
      open_incoming(settings_, cache_, {"a\u2028stored b", "x.txt"}, 1, SOME_TIME);
  EXPECT_EQ(below_odd.error, "not a directory: a\\u2028stored b");
}

TEST_F(StoreTest, AFileNotCommittedLeavesNothingBehind) {
  write_file(root_ / "a.txt", "old");
  {
    open_result opened = open_incoming(settings_, cache_, {"a.txt"}, 3, SOME_TIME);
    ASSERT_EQ(opened.outcome, open_outcome::receive);
    ASSERT_EQ(opened.file.write(bytes_of("new")), "");
    EXPECT_EQ(list_tree(root_).size(), 2u);  // the target and the temporary file beside it
  }
  EXPECT_EQ(list_tree(root_), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read_file(root_ / "a.txt"), "old");
}

TEST_F(StoreTest, AFailedWriteLosesNoStoredFile) {
  write_file(root_ / "a.txt", "old");
  open_result opened = open_incoming(settings_, cache_, {"a.txt"}, 20000, SOME_TIME);
  ASSERT_EQ(opened.outcome, open_outcome::receive);

  // A file size limit fails writes the way a full disk does.
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = 4096;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &limited);
  std::string error = opened.file.write(bytes_of(std::string(20000, 'x')));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(error, "write failed: File too large");
  EXPECT_FALSE(opened.file.is_open());
  EXPECT_EQ(read_file(root_ / "a.txt"), "old");
  EXPECT_EQ(list_tree(root_), std::vector<std::string>{"a.txt"});
}

TEST_F(StoreTest, TwoWritersOfOneNameLeaveOneWholeFile) {
  const std::string first(300000, 'a');
  const std::string second(300000, 'b');
  std::string results[2];
  std::thread writer_a([&] { results[0] = store({"same.bin"}, first); });
  // Another time, so that the later one never finds the earlier one unchanged.
  std::thread writer_b([&] { results[1] = store({"same.bin"}, second, SOME_TIME + 2); });
  writer_a.join();
  writer_b.join();
  EXPECT_EQ(results[0], "");
  EXPECT_EQ(results[1], "");
  std::string stored = read_file(root_ / "same.bin");
  EXPECT_TRUE(stored == first || stored == second);
  EXPECT_EQ(list_tree(root_), std::vector<std::string>{"same.bin"});
}

}  // namespace
