// kelt-recv left running as a service: what a receiver that died leaves behind is removed by the
// next one, flushing on request, limits on files, space and clients, access control, and lines
// that name each client. Every case runs the real binary; strace shows its system calls from
// the outside and fails its flushes on demand.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "stored_files.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/receiver_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"
#include "transport/packet.h"

namespace fs = std::filesystem;

namespace {

class ServiceTest : public ::testing::Test {
 protected:
  fs::path root() const { return scratch_.path() / "root"; }
  std::vector<std::string> with_root(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), {"--root", root().string()});
    return more;
  }
  // strace in front of kelt-recv, writing its trace to `log`.
  static std::vector<std::string> traced(const fs::path& log, const std::string& calls,
                                         std::vector<std::string> more = {}) {
    std::vector<std::string> wrapper = {STRACE_PATH, "-f",         "-qq", "-y",
                                        "-o",        log.string(), "-e",  "trace=" + calls};
    wrapper.insert(wrapper.end(), more.begin(), more.end());
    return wrapper;
  }

  temp_dir scratch_;
};

#define REQUIRE_STRACE() \
  if (std::string(STRACE_PATH).empty()) GTEST_SKIP() << "strace is not installed"

// Sends a file as kelt does: NAME, INFO, DATA until one is refused, and END whenever the name
// went through. The first status other than 0, or 0.
std::int32_t send_as_kelt(raw_client& client, const std::string& name, const std::string& content) {
  std::int32_t status = client.exchange(PKT_NAME, name_payload(name)).value_or(-100);
  if (status == REPLY_OK)
    status = client.exchange(PKT_INFO, info_payload(content.size())).value_or(-100);
  for (std::size_t at = 0; status == REPLY_OK && at < content.size(); at += MAX_DATA)
    status = client.exchange(PKT_DATA, content.substr(at, MAX_DATA)).value_or(-100);
  EXPECT_EQ(client.exchange(PKT_END, ""), REPLY_OK) << name;
  return status;
}

// NAME, INFO for `size` bytes, then `chunks` full chunks: a file left in progress.
// A file over a copy stored before it, which is written to a temporary file in the receiver's
// folder (a new file has no name at all until its end).
void begin_file(raw_client& client, const std::string& name, std::uint32_t size, int chunks) {
  ASSERT_TRUE(upload(client, name, "stored before"));
  ASSERT_EQ(client.exchange(PKT_NAME, name_payload(name)), REPLY_OK);
  ASSERT_EQ(client.exchange(PKT_INFO, info_payload(size)), REPLY_OK);
  for (int i = 0; i < chunks; ++i)
    ASSERT_EQ(client.exchange(PKT_DATA, std::string(MAX_DATA, 'p')), REPLY_OK);
}

TEST_F(ServiceTest, AKilledReceiversPartialFilesGoAtTheNextStartAndALiveOnesStay) {
  receiver_process live(with_root());
  auto killed = std::make_unique<receiver_process>(with_root());
  EXPECT_TRUE(live.startup_lines().empty());
  raw_client to_live(live.port());
  raw_client to_killed(killed->port());
  begin_file(to_live, "in\\live.bin", 3 * MAX_DATA, 1);
  begin_file(to_killed, "in\\dead.bin", 3 * MAX_DATA, 2);
  ASSERT_EQ(files_in_progress(root()).size(), 2u);

  killed->stop(SIGKILL);
  killed.reset();
  ASSERT_EQ(files_in_progress(root()).size(), 2u) << "a killed receiver cleans nothing up";

  receiver_process next(with_root());
  EXPECT_EQ(next.startup_lines(),
            std::vector<std::string>{
                "removed 1 partial file (122880 bytes) left by 1 receiver no longer running"});
  ASSERT_EQ(files_in_progress(root()).size(), 1u) << "the live receiver's file is kept";

  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(to_live.exchange(PKT_DATA, std::string(MAX_DATA, 'p')), REPLY_OK);
  ASSERT_EQ(to_live.exchange(PKT_END, ""), REPLY_OK);
  EXPECT_EQ(read_file(root() / "in/live.bin"), std::string(3 * MAX_DATA, 'p'));
  EXPECT_EQ(list_tree(root()), (std::vector<std::string>{"in/dead.bin", "in/live.bin"}));

  EXPECT_EQ(live.stop(SIGTERM), 0);
  EXPECT_EQ(next.stop(SIGTERM), 0);
  EXPECT_EQ(reserved_entries(root()), std::vector<std::string>{"clients.db"})
      << "a clean stop leaves no folder or lock, only the record of clients";
}

// The names in the receivers' folder, sorted, but for the record of clients and its journal.
std::vector<std::string> instance_entries(const fs::path& root) {
  std::vector<std::string> names = reserved_entries(root);
  std::erase_if(names, [](const std::string& name) { return name.starts_with("clients.db"); });
  return names;
}

// Start-up takes only names of the receiver's own form from ROOT/.kelt-recv, and removes only
// plain files inside it: nothing planted there leads it to a stored file, a running receiver's
// lock or anything outside, and no FIFO makes it wait.
TEST_F(ServiceTest, StartUpRemovesOnlyDeadReceiversFilesWhateverIsPlanted) {
  fs::path outside = scratch_.path() / "outside";
  write_file(outside / "keep.txt", "outside");
  write_file(root() / "report.txt", "a stored report");
  write_file(root() / "data.bin", "stored data");
  receiver_process live(with_root());
  raw_client to_live(live.port());
  begin_file(to_live, "in\\live.bin", 2 * MAX_DATA, 1);
  const fs::path folder = root() / ".kelt-recv";
  const std::vector<std::string> live_entries = instance_entries(root());
  ASSERT_EQ(live_entries.size(), 2u);  // its folder and its lock

  // "...lock" alone: it once made start-up remove the root's files, as the folder "..".
  write_file(folder / "...lock", "");
  {
    receiver_process next(with_root());
    EXPECT_EQ(next.startup_lines(), std::vector<std::string>{});
    EXPECT_EQ(next.stop(SIGTERM), 0);
  }
  EXPECT_EQ(read_file(root() / "report.txt"), "a stored report");

  auto plant_lock = [&](const std::string& name) { write_file(folder / (name + ".lock"), ""); };
  // A dead receiver's, as it leaves them: removed.
  plant_lock("otherhost-4242-00000000deadbeef");
  write_file(folder / "otherhost-4242-00000000deadbeef" / "0.tmp", std::string(100, 'd'));
  // Locks of no instance's form: "...lock" once removed the root's files, "..lock" the locks.
  const std::vector<std::string> foreign = {"...lock", "..lock",   ".lock",
                                            "x.lock",  "h-1.lock", "h-1-00000000000000XY.lock"};
  for (const std::string& name : foreign) write_file(folder / name, "");
  // Of the form, but a lock that is no plain file, or a folder that is none.
  fs::create_symlink(outside / "keep.txt", folder / "h-1-0000000000000001.lock");
  ASSERT_EQ(mkfifo((folder / "h-2-0000000000000002.lock").c_str(), 0600), 0);
  plant_lock("h-3-0000000000000003");
  fs::create_directory_symlink(outside, folder / "h-3-0000000000000003");
  plant_lock("h-4-0000000000000004");
  fs::create_directory_symlink("..", folder / "h-4-0000000000000004");
  plant_lock("h-5-0000000000000005");
  ASSERT_EQ(mkfifo((folder / "h-5-0000000000000005").c_str(), 0600), 0);
  // A folder with a link, a FIFO and one plain file in it.
  plant_lock("h-6-0000000000000006");
  fs::create_directories(folder / "h-6-0000000000000006");
  fs::create_symlink(outside / "keep.txt", folder / "h-6-0000000000000006" / "0.tmp");
  ASSERT_EQ(mkfifo((folder / "h-6-0000000000000006" / "1.tmp").c_str(), 0600), 0);
  write_file(folder / "h-6-0000000000000006" / "2.tmp", "0123456789");

  {
    receiver_process next(with_root());
    ASSERT_FALSE(next.settings_line().empty()) << next.error_output();
    // The dead receiver and the four with a plain lock: their plain files, and their locks.
    EXPECT_EQ(next.startup_lines(),
              std::vector<std::string>{
                  "removed 2 partial files (110 bytes) left by 5 receivers no longer running"});
    EXPECT_EQ(next.stop(SIGTERM), 0);
  }
  std::vector<std::string> left = instance_entries(root());
  std::vector<std::string> expected = live_entries;
  expected.insert(expected.end(), foreign.begin(), foreign.end());
  expected.insert(expected.end(),
                  {"h-1-0000000000000001.lock", "h-2-0000000000000002.lock", "h-3-0000000000000003",
                   "h-4-0000000000000004", "h-5-0000000000000005", "h-6-0000000000000006"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  std::vector<std::string> in_mixed;
  for (const auto& entry : fs::directory_iterator(folder / "h-6-0000000000000006"))
    in_mixed.push_back(entry.path().filename().string());
  std::sort(in_mixed.begin(), in_mixed.end());
  EXPECT_EQ(in_mixed, (std::vector<std::string>{"0.tmp", "1.tmp"}));

  EXPECT_EQ(read_file(outside / "keep.txt"), "outside");
  EXPECT_EQ(read_file(root() / "report.txt"), "a stored report");
  EXPECT_EQ(read_file(root() / "data.bin"), "stored data");
  // The live receiver's file in progress is whole and goes on.
  ASSERT_EQ(to_live.exchange(PKT_DATA, std::string(MAX_DATA, 'p')), REPLY_OK);
  ASSERT_EQ(to_live.exchange(PKT_END, ""), REPLY_OK);
  EXPECT_EQ(read_file(root() / "in/live.bin"), std::string(2 * MAX_DATA, 'p'));
  EXPECT_EQ(live.stop(SIGTERM), 0);
}

#define REQUIRE_UNSHARE()                                                              \
  if (std::string(UNSHARE_PATH).empty() ||                                             \
      run_program({UNSHARE_PATH, "--pid", "--uts", "--fork", "true"}, 10).status != 0) \
  GTEST_SKIP() << "cannot make PID and UTS namespaces here"

// Two receivers with one host name and one process number, as PID 1 of two containers that share
// a host name: each has an instance of its own, neither waits for the other, and a third start
// removes what the one killed left, and only that.
TEST_F(ServiceTest, ReceiversWithOneHostNameAndProcessNumberEachHaveTheirOwn) {
  REQUIRE_UNSHARE();
  const std::vector<std::string> as_pid_1 = {
      UNSHARE_PATH,   "--pid",   "--uts", "--fork",
      "--kill-child", "/bin/sh", "-c",    "hostname twin && exec \"$0\" \"$@\""};
  auto first = std::make_unique<receiver_process>(with_root(), RLIM_INFINITY, as_pid_1);
  ASSERT_NE(first->port(), 0) << first->error_output();
  receiver_process second(with_root(), RLIM_INFINITY, as_pid_1);
  ASSERT_NE(second.port(), 0) << "the second did not start: " << second.error_output();

  std::vector<std::string> locks;
  for (const std::string& name : instance_entries(root()))
    if (name.ends_with(".lock")) locks.push_back(name);
  ASSERT_EQ(locks.size(), 2u);
  for (const std::string& lock : locks)
    EXPECT_TRUE(std::regex_match(lock, std::regex("twin-1-[0-9a-f]{16}\\.lock"))) << lock;

  raw_client to_first(first->port());
  raw_client to_second(second.port());
  begin_file(to_first, "\\first.bin", 3 * MAX_DATA, 2);
  begin_file(to_second, "\\second.bin", 2 * MAX_DATA, 1);
  ASSERT_EQ(files_in_progress(root()).size(), 2u);

  first->stop(SIGKILL);
  first.reset();
  receiver_process third(with_root(), RLIM_INFINITY, as_pid_1);
  EXPECT_EQ(third.startup_lines(),
            std::vector<std::string>{
                "removed 1 partial file (122880 bytes) left by 1 receiver no longer running"});
  ASSERT_EQ(to_second.exchange(PKT_DATA, std::string(MAX_DATA, 'p')), REPLY_OK);
  ASSERT_EQ(to_second.exchange(PKT_END, ""), REPLY_OK);
  EXPECT_EQ(read_file(root() / "second.bin"), std::string(2 * MAX_DATA, 'p'));
  EXPECT_EQ(second.stop(SIGTERM), 0);
  EXPECT_EQ(third.stop(SIGTERM), 0);
  EXPECT_EQ(reserved_entries(root()), std::vector<std::string>{"clients.db"});
}

// What start-up asks of the file system, on a root with no stored file and on one with 2,000.
TEST_F(ServiceTest, StartUpNeverLooksAtWhatIsStored) {
  REQUIRE_STRACE();
  auto calls_at_start = [&](int files) {
    temp_dir place;
    fs::path stored_root = place.path() / "root";
    for (int i = 0; i < files; ++i)
      write_file(stored_root / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i)), "x");
    fs::path log = place.path() / "trace";
    {
      receiver_process receiver(
          {"--root", stored_root.string()}, RLIM_INFINITY,
          traced(log, "openat,getdents64,newfstatat,fstat,statx,unlinkat,mkdirat,flock"));
      EXPECT_FALSE(receiver.settings_line().empty());
      EXPECT_EQ(receiver.stop(SIGTERM), 0);
    }
    return split_lines(read_file(log)).size();
  };
  std::size_t on_an_empty_root = calls_at_start(0);
  EXPECT_GT(on_an_empty_root, 5u) << "nothing traced";
  EXPECT_EQ(calls_at_start(2000), on_an_empty_root);
}

// A receiver's folder goes before its lock, at start-up for one that died and at a clean stop
// for its own: a crash between the two leaves a lock, which the next start takes up, never a
// folder without one, which no start would ever look at again.
TEST_F(ServiceTest, AReceiversFolderIsRemovedBeforeItsLock) {
  REQUIRE_STRACE();
  const fs::path folder = root() / ".kelt-recv";
  write_file(folder / "h-7-0000000000000007.lock", "");
  write_file(folder / "h-7-0000000000000007" / "0.tmp", "left");
  const fs::path log = scratch_.path() / "trace";
  {
    receiver_process receiver(with_root(), RLIM_INFINITY, traced(log, "unlinkat"));
    EXPECT_EQ(receiver.startup_lines(),
              std::vector<std::string>{
                  "removed 1 partial file (4 bytes) left by 1 receiver no longer running"});
    EXPECT_EQ(receiver.stop(SIGTERM), 0);
  }
  // strace -y: "PID unlinkat(FD</root/.kelt-recv>, "NAME", FLAGS) = 0"
  const std::regex removal(R"re(unlinkat\(\d+<[^>]*/\.kelt-recv>, "([^"]+)", (\w+)\) = 0)re");
  std::vector<std::string> removed;  // "folder NAME" or "lock NAME", in order
  for (const std::string& line : split_lines(read_file(log))) {
    std::smatch found;
    if (!std::regex_search(line, found, removal)) continue;
    const std::string name = found[1];
    if (found[2] == "AT_REMOVEDIR")
      removed.push_back("folder " + name);
    else if (name.ends_with(".lock"))
      removed.push_back("lock " + name.substr(0, name.size() - 5));
  }
  ASSERT_EQ(removed.size(), 4u) << read_file(log);
  EXPECT_EQ(removed[0], "folder h-7-0000000000000007");
  EXPECT_EQ(removed[1], "lock h-7-0000000000000007");
  const std::string own = removed[2].substr(removed[2].find(' ') + 1);
  EXPECT_EQ(removed[2], "folder " + own);
  EXPECT_EQ(removed[3], "lock " + own);
  EXPECT_EQ(reserved_entries(root()), std::vector<std::string>{"clients.db"});
}

// A file system of 8 MiB (and `options` beside), mounted for the length of one test; skipped
// where mounting is not allowed.
class small_file_system {
 public:
  explicit small_file_system(const fs::path& where, const std::string& options = "size=8m")
      : where_(where) {
    fs::create_directories(where);
    mounted_ = mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~small_file_system() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

TEST_F(ServiceTest, AFullDiskAndTheFreeSpaceReserveRefuseFilesAndTheNextIsStored) {
  small_file_system small(root());
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  {
    receiver_process receiver(with_root());
    raw_client client(receiver.port());
    EXPECT_EQ(send_as_kelt(client, "\\big.bin", std::string(12 << 20, 'b')), REPLY_FAIL);
    EXPECT_EQ(without_client(receiver.next_line()),
              "refused big.bin: write failed: No space left on device");
    EXPECT_EQ(files_in_progress(root()), std::vector<std::string>{});
    EXPECT_TRUE(upload(client, "\\small.bin", "fits"));
    EXPECT_EQ(without_client(receiver.next_line()), "stored small.bin (4 bytes)");
    EXPECT_EQ(receiver.stop(SIGTERM), 0);
  }
  {
    // 8 MiB free at the start of the file, less than 5 MiB once 4 MiB of it are in.
    receiver_process receiver(with_root({"--min-free", "5M"}));
    raw_client client(receiver.port());
    EXPECT_EQ(send_as_kelt(client, "\\six.bin", std::string(6 << 20, 's')), REPLY_FAIL);
    EXPECT_EQ(without_client(receiver.next_line()),
              "refused six.bin: less than 5242880 bytes free");
    EXPECT_EQ(files_in_progress(root()), std::vector<std::string>{});
    EXPECT_EQ(receiver.stop(SIGTERM), 0);
  }
  {
    // Short of the reserve, a new file is refused at its info; an unchanged one is still skipped.
    receiver_process receiver(with_root({"--min-free", "100M"}));
    raw_client client(receiver.port());
    ASSERT_EQ(client.exchange(PKT_NAME, name_payload("\\new.bin")), REPLY_OK);
    EXPECT_EQ(client.exchange(PKT_INFO, info_payload(1)), REPLY_FAIL);
    EXPECT_EQ(client.exchange(PKT_END, ""), REPLY_OK);
    EXPECT_EQ(without_client(receiver.next_line()),
              "refused new.bin: less than 104857600 bytes free");
    ASSERT_EQ(client.exchange(PKT_NAME, name_payload("\\small.bin")), REPLY_OK);
    EXPECT_EQ(client.exchange(PKT_INFO, info_payload(4)), REPLY_SKIP);
    EXPECT_EQ(client.exchange(PKT_END, ""), REPLY_OK);
    EXPECT_EQ(receiver.stop(SIGTERM), 0);
  }
  EXPECT_EQ(list_tree(root()), std::vector<std::string>{"small.bin"});
}

// The reserve counts a block for each directory a file needs, judged before any is made: with a
// reserve of three blocks less than is free, a file that needs four new directories is refused
// and makes none, one that needs two is stored.
TEST_F(ServiceTest, TheFreeSpaceReserveCountsABlockForEachDirectoryToBeMade) {
  small_file_system small(root());
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  {
    // What is free is measured once the record of clients has this client in it.
    receiver_process first(with_root());
    {
      raw_client client(first.port());
      EXPECT_TRUE(upload(client, "\\first", ""));
    }
    EXPECT_EQ(first.stop(SIGTERM), 0);
    fs::remove(root() / "first");
  }
  const std::string reserve = std::to_string(fs::space(root()).available - 3 * 4096);
  receiver_process receiver(with_root({"--min-free", reserve}));
  raw_client client(receiver.port());
  EXPECT_EQ(send_as_kelt(client, "\\a\\b\\c\\d\\deep.txt", "x"), REPLY_FAIL);
  EXPECT_EQ(without_client(receiver.next_line()),
            "refused a/b/c/d/deep.txt: less than " + reserve + " bytes free");
  EXPECT_TRUE(upload(client, "\\a\\b\\near.txt", "x"));
  EXPECT_EQ(without_client(receiver.next_line()), "stored a/b/near.txt (1 bytes)");
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  EXPECT_EQ(list_tree(root()), std::vector<std::string>{"a/b/near.txt"});
  EXPECT_FALSE(fs::exists(root() / "a/b/c"));
}

// Files refused at their size and time, or given up later, leave no directory behind: on a file
// system of 64 inodes, 40 such files 12 levels deep each (440 directories, had they stayed)
// leave the tree as it was, and the next file is stored.
TEST_F(ServiceTest, RefusedAndDiscardedFilesLeaveNoDirectoriesOnAFileSystemOfFewInodes) {
  small_file_system small(root(), "size=8m,nr_inodes=64");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct row {
    const char* what;
    std::vector<std::string> options;
    std::uint32_t size;  // announced
    std::string data;    // sent before the end, or before the connection is closed
    bool closed;         // the connection closes mid-file
  };
  const std::vector<row> rows = {
      {"over the size limit", {"--max-file-size", "10"}, 100, "", false},
      {"short of the free space reserve", {"--min-free", "1G"}, 1, "", false},
      {"discarded as short", {}, 5, "ab", false},
      {"cut off mid-file", {}, 5, "ab", true},
  };
  for (const row& r : rows) {
    receiver_process receiver(with_root(r.options));
    for (int file = 0; file < 40; ++file) {
      auto client = std::make_unique<raw_client>(receiver.port());
      std::string name = "\\top" + std::to_string(file);
      for (int depth = 1; depth <= 11; ++depth) name += "\\" + std::to_string(depth);
      ASSERT_EQ(client->exchange(PKT_NAME, name_payload(name + "\\f.bin")), REPLY_OK) << r.what;
      ASSERT_TRUE(client->exchange(PKT_INFO, info_payload(r.size))) << r.what;
      if (!r.data.empty()) {
        ASSERT_TRUE(client->exchange(PKT_DATA, r.data)) << r.what;
      }
      if (r.closed)
        client.reset();
      else
        ASSERT_TRUE(client->exchange(PKT_END, "")) << r.what;
      // The refusal or discard is on its way once its line is.
      ASSERT_TRUE(receiver.next_line()) << r.what << " " << file;
    }
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(root()))
      if (entry.path().filename() != ".kelt-recv") left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{}) << r.what;
    if (r.options.empty()) {
      raw_client client(receiver.port());
      EXPECT_TRUE(upload(client, "\\ok\\1\\2\\small.bin", "fits")) << r.what;
      EXPECT_EQ(without_client(receiver.next_line()), "stored ok/1/2/small.bin (4 bytes)");
      fs::remove_all(root() / "ok");
    }
    EXPECT_EQ(receiver.stop(SIGTERM), 0) << r.what;
  }
}

TEST_F(ServiceTest, AFileOverTheSizeLimitIsRefusedAndTheConnectionGoesOn) {
  receiver_process receiver(with_root({"--max-file-size", "100000"}));
  struct {
    const char* name;
    std::uint32_t announced;
    std::size_t sent;
    bool stored;
  } cases[] = {
      // Announced over the limit: refused at its info.
      {"announced.bin", 200000, 200000, false},
      {"one-over.bin", 100001, 100001, false},
      // Announced within it, as a file of 4 GiB and more is by its low 32 bits, but longer:
      // refused at the chunk that takes it past the limit, its partial file removed.
      {"longer.bin", 5, 2 * MAX_DATA, false},
      {"one-over-sent.bin", 100000, 100001, false},
      {"exact.bin", 100000, 100000, true},
  };
  raw_client client(receiver.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(c.sent, 'l');
    std::int32_t status =
        client.exchange(PKT_NAME, name_payload(std::string("\\") + c.name)).value_or(-100);
    if (status == REPLY_OK)
      status = client.exchange(PKT_INFO, info_payload(c.announced)).value_or(-100);
    for (std::size_t at = 0; status == REPLY_OK && at < content.size(); at += MAX_DATA)
      status = client.exchange(PKT_DATA, content.substr(at, MAX_DATA)).value_or(-100);
    EXPECT_EQ(client.exchange(PKT_END, ""), REPLY_OK);
    EXPECT_EQ(status, c.stored ? REPLY_OK : REPLY_FAIL);
    EXPECT_EQ(without_client(receiver.next_line()),
              c.stored
                  ? std::string("stored ") + c.name + " (100000 bytes)"
                  : std::string("refused ") + c.name + ": larger than the limit of 100000 bytes");
    EXPECT_EQ(files_in_progress(root()), std::vector<std::string>{});
  }
  EXPECT_EQ(list_tree(root()), std::vector<std::string>{"exact.bin"});
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

TEST_F(ServiceTest, OnlyAllowedAddressesAreServed) {
  receiver_process receiver(with_root({"--allow", "127.0.0.2/31"}));
  EXPECT_NE(receiver.settings_line().find(" allow=127.0.0.2/31"), std::string::npos)
      << receiver.settings_line();
  raw_client outside(receiver.port(), "127.0.0.1");
  ASSERT_TRUE(outside.connected());
  EXPECT_TRUE(outside.closed_by_peer());
  for (const char* inside : {"127.0.0.2", "127.0.0.3"}) {
    raw_client client(receiver.port(), inside);
    EXPECT_TRUE(upload(client, std::string("\\") + inside, "in")) << inside;
  }
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  EXPECT_NE(receiver.error_output().find("connection 1 from " + outside.local_address() +
                                         ": refused: not in the allow list"),
            std::string::npos)
      << receiver.error_output();
  EXPECT_EQ(list_tree(root()), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
}

TEST_F(ServiceTest, ConnectionsBeyondTheLimitOfOneAddressAreClosedAtOnce) {
  receiver_process receiver(with_root({"--max-per-address", "2"}));
  auto first = std::make_unique<raw_client>(receiver.port(), "127.0.0.1");
  raw_client second(receiver.port(), "127.0.0.1");
  ASSERT_EQ(first->exchange(PKT_NAME, name_payload("\\first")), REPLY_OK);
  ASSERT_EQ(second.exchange(PKT_NAME, name_payload("\\second")), REPLY_OK);
  raw_client third(receiver.port(), "127.0.0.1");
  EXPECT_TRUE(third.closed_by_peer());
  raw_client other_address(receiver.port(), "127.0.0.2");
  EXPECT_TRUE(upload(other_address, "\\other", "o"));

  first.reset();
  EXPECT_TRUE(second.exchange(PKT_END, "") == REPLY_OK);
  // Once the first has gone, the address has room again.
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    raw_client again(receiver.port(), "127.0.0.1");
    served = upload(again, "\\again", "a");
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  EXPECT_NE(receiver.error_output().find("from " + third.local_address() +
                                         ": refused: too many connections from this address"),
            std::string::npos)
      << receiver.error_output();
}

TEST_F(ServiceTest, AClientThatTricklesARequestIsDroppedWhileOthersGoOn) {
  receiver_process receiver(with_root({"--idle-timeout", "2"}));
  raw_client trickler(receiver.port());
  const std::string request = header(PACKET_MAGIC, PKT_NAME, 8) + name_payload("\\slowly");
  std::atomic<bool> cut{false};
  auto start = std::chrono::steady_clock::now();
  std::thread trickle([&] {
    // A byte every 400 ms: never silent for the idle time-out, never done within it either.
    for (char byte : request) {
      if (!trickler.send_bytes(std::string(1, byte))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    cut = true;
  });
  raw_client steady(receiver.port());
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(upload(steady, "\\steady" + std::to_string(i), "s")) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(trickler.closed_by_peer(6000));
  auto dropped_after = std::chrono::steady_clock::now() - start;
  trickle.join();
  EXPECT_LT(dropped_after, std::chrono::milliseconds(3500));
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  EXPECT_NE(receiver.error_output().find("request not complete within 2 s, dropped"),
            std::string::npos)
      << receiver.error_output();
  EXPECT_EQ(list_tree(root()).size(), 4u);
}

// The calls of a trace that matter to durability, in order: a flush with the path of what it
// flushes (relative to `base`), a file put in place (linked or renamed), a reply.
std::vector<std::string> durability_calls(const fs::path& log, const fs::path& base) {
  std::vector<std::string> calls;
  static const std::regex call(R"(^\d+ +(\w+)\((?:\d+<([^>]*)>)?)");
  for (const std::string& line : split_lines(read_file(log))) {
    std::smatch found;
    if (!std::regex_search(line, found, call)) continue;
    std::string name = found[1];
    if (name.starts_with("rename") || name.starts_with("link")) name = "put in place";
    if (name == "fsync" || name == "fdatasync") {
      std::string path = fs::relative(found[2].str(), base).string();
      // The record of clients is flushed too with --sync, as a connection begins and ends.
      if (path.starts_with(".kelt-recv/clients.db") || path == ".kelt-recv") continue;
      if (path.starts_with(".kelt-recv/") || fs::path(path).filename().string().starts_with("#"))
        path = "(file in progress)";
      name = "flush " + path;
    }
    if (name == "sendto") name = "reply";
    calls.push_back(name);
  }
  return calls;
}

TEST_F(ServiceTest,
       WithSyncAFileIsFlushedThenPutInPlaceAndItsDirectoryFlushedBeforeItsEndIsAnswered) {
  REQUIRE_STRACE();
  fs::create_directories(root());
  const fs::path base = fs::canonical(root());
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "--sync" : "no --sync");
    fs::path log = scratch_.path() / (sync ? "sync.trace" : "plain.trace");
    {
      receiver_process receiver(
          with_root(sync ? std::vector<std::string>{"--sync"} : std::vector<std::string>{}),
          RLIM_INFINITY,
          traced(log, "fsync,fdatasync,rename,renameat,renameat2,link,linkat,sendto"));
      raw_client client(receiver.port());
      ASSERT_TRUE(
          upload(client, sync ? "new\\a.bin" : "plain\\a.bin", std::string(MAX_DATA + 5, 'a')));
      ASSERT_TRUE(upload(client, sync ? "new\\empty.bin" : "plain\\empty.bin", ""));
      EXPECT_EQ(receiver.stop(SIGTERM), 0);
    }
    // A file goes under its name at its end request, and only there: the answer to that request
    // comes once it is in place and, with --sync, on stable storage.
    std::vector<std::string> expected;
    if (sync) {
      expected = {
          "reply",    // NAME
          "flush .",  // INFO: the new directory, into the root
          "reply",    //
          "reply",    // the first chunk
          "reply",    // the chunk that completes the file: received, nothing more
          "flush (file in progress)",
          "put in place",  // END
          "flush new",
          "reply",  //
          "reply",  // NAME of the empty file
          "reply",  // INFO
          "flush (file in progress)",
          "put in place",  // END
          "flush new",
          "reply",
      };
    } else {
      expected = {"reply", "reply", "reply", "reply",        "put in place",
                  "reply", "reply", "reply", "put in place", "reply"};
    }
    EXPECT_EQ(durability_calls(log, base), expected);
  }
}

// A client that sends requests without waiting for their replies (kelt with a window) gets the
// replies to requests that arrived together in one send; one that waits gets each reply at once.
TEST_F(ServiceTest, RepliesToRequestsThatArriveTogetherGoOutInOneSend) {
  REQUIRE_STRACE();
  const std::vector<std::pair<std::int32_t, std::string>> two_files = {
      {PKT_NAME, name_payload("\\a.txt")},
      {PKT_INFO, info_payload(3)},
      {PKT_DATA, "abc"},
      {PKT_END, ""},
      {PKT_NAME, name_payload("\\in\\..\\..\\up")},
      {PKT_INFO, info_payload(0)},
      {PKT_END, ""}};
  const std::vector<std::int32_t> statuses = {REPLY_OK,   REPLY_OK,   REPLY_OK, REPLY_OK,
                                              REPLY_FAIL, REPLY_FAIL, REPLY_OK};
  for (bool together : {true, false}) {
    SCOPED_TRACE(together ? "sent together" : "each reply awaited");
    fs::path log = scratch_.path() / (together ? "together.trace" : "awaited.trace");
    {
      receiver_process receiver(with_root(), RLIM_INFINITY, traced(log, "sendto,sendmsg,write"));
      fs::remove_all(root() / "a.txt");
      raw_client client(receiver.port());
      std::vector<std::int32_t> replies;
      if (together) {
        std::string all;
        for (const auto& [code, payload] : two_files)
          all += header(PACKET_MAGIC, code, static_cast<std::uint32_t>(payload.size())) + payload;
        ASSERT_TRUE(client.send_bytes(all));
        for (std::size_t i = 0; i < two_files.size(); ++i)
          replies.push_back(client.read_reply().value_or(-100));
      } else {
        for (const auto& [code, payload] : two_files)
          replies.push_back(client.exchange(code, payload).value_or(-100));
      }
      EXPECT_EQ(replies, statuses);
      EXPECT_EQ(read_file(root() / "a.txt"), "abc");
      EXPECT_EQ(receiver.stop(SIGTERM), 0);
    }
    std::vector<std::string> sends;
    for (const std::string& line : split_lines(read_file(log))) {
      std::smatch found;
      // strace -y: "PID sendto(FD<socket:[INODE]>, ..., MSG_NOSIGNAL, NULL, 0) = COUNT"
      static const std::regex socket_send(R"(^\d+ +(sendto|sendmsg)\(\d+<(TCP|socket).* = (\d+)$)");
      if (std::regex_search(line, found, socket_send)) sends.push_back(found[3]);
    }
    EXPECT_EQ(sends, together ? std::vector<std::string>{"84"} : std::vector<std::string>(7, "12"));
  }
}

// A flush that fails at a file's end: the file is not stored, and its end is left unanswered,
// since kelt does not look at the status of that answer.
TEST_F(ServiceTest, AFailedFlushLeavesTheEndUnansweredAndTheFileNotStored) {
  REQUIRE_STRACE();
  fs::path log = scratch_.path() / "trace";
  receiver_process receiver(with_root({"--sync"}), RLIM_INFINITY,
                            traced(log, "fsync", {"-e", "inject=fsync:error=EIO"}));
  write_file(root() / "a.bin", "stored before");
  {
    raw_client client(receiver.port());
    ASSERT_EQ(client.exchange(PKT_NAME, name_payload("\\a.bin")), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_INFO, info_payload(5)), REPLY_OK);
    EXPECT_EQ(client.exchange(PKT_DATA, "12345"), REPLY_OK);
    EXPECT_EQ(client.exchange(PKT_END, ""), std::nullopt);
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(without_client(receiver.next_line()),
              "refused a.bin: cannot flush to stable storage: Input/output error");
  }
  EXPECT_EQ(read_file(root() / "a.bin"), "stored before");
  fs::remove(root() / "a.bin");
  fs::path source = scratch_.path() / "source";
  write_file(source / "full.txt", "12345");
  write_file(source / "empty.txt", "");
  // Its directories made beforehand, so that no flush of a new directory refuses the files first.
  fs::create_directories(root() / source.relative_path());
  program_result kelt = run_program(
      {KELT_PATH, "127.0.0.1", std::to_string(receiver.port()), source.string(), "*.txt"});
  // The connection ends at the first file's end unanswered: kelt reports that file alone and
  // fails the run.
  EXPECT_EQ(kelt.status, 1) << kelt.output;
  EXPECT_TRUE(kelt.output.starts_with(source.string() + "/")) << kelt.output;
  EXPECT_TRUE(kelt.output.ends_with(".txt: error sending file end.\n")) << kelt.output;
  EXPECT_EQ(std::count(kelt.output.begin(), kelt.output.end(), '\n'), 1) << kelt.output;
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  EXPECT_NE(receiver.error_output().find(": closed: a.bin could not be put in place"),
            std::string::npos)
      << receiver.error_output();
  EXPECT_EQ(list_tree(root()), std::vector<std::string>{});
  EXPECT_EQ(files_in_progress(root()), std::vector<std::string>{});
}

// A directory flush that fails after the rename: the file is in place, over the copy before it,
// and said so (stored, but it may not survive a crash); its end is left unanswered all the same,
// so that kelt reports it and sends it again.
TEST_F(ServiceTest, AFailedDirectoryFlushLeavesTheFileInPlaceSaysSoAndLeavesTheEndUnanswered) {
  REQUIRE_STRACE();
  // The directory made beforehand: a connection's thread then flushes the file first, its
  // directory second, and only the second fails.
  fs::create_directories(root() / "sub");
  write_file(root() / "sub/f.txt", "stored before");
  fs::path log = scratch_.path() / "trace";
  receiver_process receiver(with_root({"--sync", "--metrics", "0"}), RLIM_INFINITY,
                            traced(log, "fsync", {"-e", "inject=fsync:error=EIO:when=2"}));
  {
    raw_client client(receiver.port());
    ASSERT_EQ(client.exchange(PKT_NAME, name_payload("sub\\f.txt")), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_INFO, info_payload(5)), REPLY_OK);
    EXPECT_EQ(client.exchange(PKT_DATA, "12345"), REPLY_OK);
    EXPECT_EQ(client.exchange(PKT_END, ""), std::nullopt);
    EXPECT_TRUE(client.closed_by_peer());
  }
  EXPECT_EQ(without_client(receiver.next_line()),
            "stored sub/f.txt (5 bytes), but it may not survive a crash: its directory cannot be "
            "flushed: Input/output error");
  EXPECT_TRUE(receiver.wait_for_error(": closed: sub/f.txt is in place but not flushed"))
      << receiver.error_output();
  EXPECT_EQ(read_file(root() / "sub/f.txt"), "12345");
  EXPECT_EQ(files_in_progress(root()), std::vector<std::string>{});
  std::uint16_t metrics = 0;
  for (const std::string& line : receiver.startup_lines())
    if (line.starts_with("metrics on 127.0.0.1:"))
      metrics = static_cast<std::uint16_t>(std::stoi(line.substr(21)));
  ASSERT_NE(metrics, 0);
  raw_client http(metrics);
  ASSERT_TRUE(http.send_bytes("GET /metrics HTTP/1.0\r\n\r\n"));
  const std::string page = http.read_to_end();
  for (const char* expected :
       {"\nkelt_recv_files_stored_total 1\n", "\nkelt_recv_files_unflushed_total 1\n",
        "\nkelt_recv_files_refused_total{reason=\"storage\"} 0\n"})
    EXPECT_NE(page.find(expected), std::string::npos) << expected << page;
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

TEST_F(ServiceTest, TheSettingsInEffectAreTheSecondLine) {
  receiver_process receiver(
      with_root({"--sync", "--max-file-size", "1G", "--min-free", "512K", "--max-per-address", "4",
                 "--allow", "10.1.2.3/8", "--allow", "0.0.0.0/0", "--proxy-protocol", "192.168.1.7",
                 "--idle-timeout", "9", "--max-clients", "7"}));
  EXPECT_EQ(receiver.settings_line(),
            "settings: root=" + root().string() +
                " max-clients=7 idle-timeout=9s drain-timeout=0s codepage=437 sync=on"
                " max-file-size=1073741824 min-free=524288 max-per-address=4"
                " allow=10.0.0.0/8,0.0.0.0/0 proxy-protocol=192.168.1.7/32");
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

}  // namespace
