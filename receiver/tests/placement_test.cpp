// Where and when kelt-recv puts a file under its name: only at its end, only with the bytes it
// announced, and only in a directory the root leads to at that moment. Until then the copy
// stored before is untouched, whatever the client sends and however the connection ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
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

constexpr std::time_t OLDER_TIME = 1577934246;  // 2020-01-02 03:04:06 UTC: never the time sent
const std::string OLDER_COPY = "seventeen bytes!!";

void set_time(const fs::path& path, std::time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::time_t time_of(const fs::path& path) {
  struct stat status {};
  stat(path.c_str(), &status);
  return status.st_mtime;
}

// A file's content for a failure message: short ones whole, long ones by their size.
std::string shown(const fs::path& path) {
  std::string content = read_file(path);
  return content.size() <= 64 ? "\"" + content + "\"" : std::to_string(content.size()) + " bytes";
}

// The bytes of the files in progress of every receiver on `root`.
std::uintmax_t bytes_in_progress(const fs::path& root) {
  std::uintmax_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root / ".kelt-recv", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code gone;  // a file that ends meanwhile
    std::uintmax_t size = it->path().extension() == ".tmp" ? it->file_size(gone) : 0;
    if (!gone) total += size;
  }
  return total;
}

class PlacementTest : public ::testing::Test {
 protected:
  fs::path root() const { return scratch_.path() / "root"; }
  std::vector<std::string> root_option() const { return {"--root", root().string()}; }

  temp_dir scratch_;
};

struct wire_step {
  std::int32_t code;
  std::string payload;
  std::int32_t reply;
};

struct placement_case {
  const char* what;
  std::vector<wire_step> steps;
  bool cut;            // the connection is closed after the steps, with no end
  std::string line;    // what the receiver prints for the file
  std::string stored;  // what the name holds afterwards
};

TEST_F(PlacementTest, NothingButAWholeFileAtItsEndReplacesTheStoredCopy) {
  const std::string name = name_payload("\\k");
  const std::string chunk(MAX_DATA, 'c');
  auto file = [&](std::uint32_t size, std::vector<wire_step> rest) {
    std::vector<wire_step> steps = {{PKT_NAME, name, REPLY_OK},
                                    {PKT_INFO, info_payload(size), REPLY_OK}};
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
  };
  const wire_step data = {PKT_DATA, chunk, REPLY_OK};
  const wire_step end = {PKT_END, "", REPLY_OK};
  const wire_step end_refused = {PKT_END, "", REPLY_FAIL};
  // A file of 4 GiB + 122880 bytes announces 122880: two chunks meet its size long before its end.
  const std::uint32_t two_chunks = 2 * MAX_DATA;

  const placement_case cases[] = {
      {"data past the announced size",
       file(3, {{PKT_DATA, "abc", REPLY_OK}, {PKT_DATA, "EXTRA", REPLY_OK}, end_refused}), false,
       "discarded k: received 8 of 3 bytes", OLDER_COPY},
      {"a second size and time", file(0, {{PKT_INFO, info_payload(0), REPLY_FAIL}, end}), false,
       "refused k: INFO out of order", OLDER_COPY},
      {"a name in the middle of the file",
       file(3, {{PKT_DATA, "abc", REPLY_OK}, {PKT_NAME, name_payload("\\zz"), REPLY_FAIL}, end}),
       false, "refused k: NAME out of order", OLDER_COPY},
      {"cut in the middle", file(10, {{PKT_DATA, "abc", REPLY_OK}}), true,
       "discarded k: connection closed after 3 bytes", OLDER_COPY},
      {"cut with every byte in", file(3, {{PKT_DATA, "abc", REPLY_OK}}), true,
       "discarded k: connection closed after 3 bytes", OLDER_COPY},
      {"cut past a multiple of 61440 that matches the announced size",
       file(two_chunks, {data, data, data}), true,
       "discarded k: connection closed after 184320 bytes", OLDER_COPY},
      {"ended past a multiple of 61440 that matches the announced size",
       file(two_chunks, {data, data, data, end_refused}), false,
       "discarded k: received 184320 of 122880 bytes", OLDER_COPY},
      {"exactly two chunks", file(two_chunks, {data, data, end}), false, "stored k (122880 bytes)",
       chunk + chunk},
      {"an empty file", file(0, {end}), false, "stored k (0 bytes)", ""},
  };

  receiver_process receiver(root_option());
  const fs::path stored = root() / "k";
  const std::string shown_older = "\"" + OLDER_COPY + "\"";
  for (const placement_case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(stored, OLDER_COPY);
    set_time(stored, OLDER_TIME);
    {
      raw_client client(receiver.port());
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const wire_step& step = c.steps[i];
        if (step.code == PKT_END) {
          EXPECT_EQ(shown(stored), shown_older) << "before the end";
        }
        EXPECT_EQ(client.exchange(step.code, step.payload), step.reply) << "step " << i;
      }
      if (c.cut) {
        EXPECT_EQ(shown(stored), shown_older) << "before the cut";
      } else {
        EXPECT_EQ(without_client(receiver.next_line()), c.line);
        // The connection goes on with the next file.
        EXPECT_TRUE(upload(client, "\\next", "n"));
        EXPECT_EQ(without_client(receiver.next_line()), "stored next (1 bytes)");
        fs::remove(root() / "next");
      }
    }
    if (c.cut) {
      EXPECT_EQ(without_client(receiver.next_line()), c.line);
    }
    EXPECT_TRUE(read_file(stored) == c.stored) << shown(stored);
    if (c.stored == OLDER_COPY) {
      EXPECT_EQ(time_of(stored), OLDER_TIME);
    }
    EXPECT_EQ(files_in_progress(root()), std::vector<std::string>{});
  }
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  EXPECT_EQ(receiver.error_output(), "");
}

// kelt itself, killed a few megabytes into a file of exactly 4 GiB (a sparse one), which it
// announces as 0 bytes: the copy stored before stays as it was, during the upload and after.
TEST_F(PlacementTest, AFileOf4GibCutMidWayLeavesTheOlderCopy) {
  const fs::path source = scratch_.path() / "source";
  const fs::path big = source / "big.bin";
  write_file(big, "");
  fs::resize_file(big, std::uintmax_t{1} << 32);
  set_time(big, OLDER_TIME + 86400);
  const fs::path stored = root() / source.relative_path() / "big.bin";
  write_file(stored, OLDER_COPY);
  set_time(stored, OLDER_TIME);

  receiver_process receiver(root_option());
  child_process kelt(
      {KELT_PATH, "127.0.0.1", std::to_string(receiver.port()), source.string(), "*.bin"});
  constexpr std::uintmax_t SOME_BYTES = 8 << 20;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (bytes_in_progress(root()) < SOME_BYTES && fs::file_size(stored) == OLDER_COPY.size() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(shown(stored), "\"" + OLDER_COPY + "\"") << "during the upload";
  ASSERT_GE(bytes_in_progress(root()), SOME_BYTES) << receiver.error_output();

  kelt.stop(SIGKILL);
  std::string line = without_client(receiver.next_line());
  const std::string display = (source.relative_path() / "big.bin").string();
  EXPECT_TRUE(line.starts_with("discarded " + display + ": connection closed after ")) << line;
  EXPECT_EQ(read_file(stored), OLDER_COPY);
  EXPECT_EQ(time_of(stored), OLDER_TIME);
  EXPECT_EQ(files_in_progress(root()), std::vector<std::string>{});
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

// The directory a connection keeps from its previous file is moved out of the root, between two
// files and in the middle of one: every file still lands below the root, where its name says, or
// not at all. Once as the kernel resolves the directory (openat2) and once, with openat2 failing
// as on kernels before 5.6, as the walk a component at a time does.
TEST_F(PlacementTest, ADirectoryMovedOutOfTheRootReceivesNoFile) {
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path trace = scratch_.path() / "openat2.trace";
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "the walk" : "openat2");
    if (walk && std::string(STRACE_PATH).empty()) GTEST_SKIP() << "strace is not installed";
    fs::remove_all(root());
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    std::vector<std::string> wrapper;
    if (walk)
      wrapper = {STRACE_PATH,
                 "-f",
                 "-qq",
                 "-o",
                 trace.string(),
                 "-e",
                 "trace=openat2",
                 "-e",
                 "inject=openat2:error=ENOSYS"};
    receiver_process receiver(root_option(), RLIM_INFINITY, wrapper);
    raw_client client(receiver.port());
    auto move_away = [&](const char* as) { fs::rename(root() / "e", elsewhere / as); };

    ASSERT_TRUE(upload(client, "e\\a", "a"));
    move_away("1");
    ASSERT_TRUE(upload(client, "e\\b", "b"));

    ASSERT_EQ(client.exchange(PKT_NAME, name_payload("e\\c")), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_INFO, info_payload(2)), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_DATA, "c"), REPLY_OK);
    move_away("2");
    ASSERT_EQ(client.exchange(PKT_DATA, "c"), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_END, ""), REPLY_OK);

    // The moved directory holds a copy that matches: the file is not skipped for it.
    ASSERT_TRUE(upload(client, "e\\d", "d"));
    move_away("3");
    ASSERT_TRUE(upload(client, "e\\d", "d"));

    // A link to the moved directory in its place: the file is refused at its end, unanswered.
    ASSERT_EQ(client.exchange(PKT_NAME, name_payload("e\\f")), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_INFO, info_payload(1)), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_DATA, "f"), REPLY_OK);
    move_away("4");
    fs::create_directory_symlink(elsewhere / "4", root() / "e");
    EXPECT_EQ(client.exchange(PKT_END, ""), std::nullopt);
    EXPECT_TRUE(client.closed_by_peer());

    std::vector<std::string> lines;
    for (int i = 0; i < 6; ++i) lines.push_back(without_client(receiver.next_line()));
    EXPECT_EQ(lines, (std::vector<std::string>{"stored e/a (1 bytes)", "stored e/b (1 bytes)",
                                               "stored e/c (2 bytes)", "stored e/d (1 bytes)",
                                               "stored e/d (1 bytes)",
                                               "refused e/f: symbolic link in path: e"}));
    EXPECT_EQ(list_tree(elsewhere), (std::vector<std::string>{"1/a", "2/b", "3/c", "3/d", "4/d"}));
    EXPECT_TRUE(fs::is_symlink(root() / "e"));
    EXPECT_EQ(files_in_progress(root()), std::vector<std::string>{});
    EXPECT_EQ(receiver.stop(SIGTERM), 0);
    EXPECT_NE(receiver.error_output().find(": closed: e/f could not be put in place"),
              std::string::npos)
        << receiver.error_output();
    if (walk) {
      std::string calls = read_file(trace);
      EXPECT_NE(calls.find("ENOSYS (Function not implemented) (INJECTED)"), std::string::npos)
          << calls;
    }
  }
}

// The same for a client's own folder: it is looked up from the root at each end as well, so
// moved out of the root, between two files or in the middle of one, it receives nothing more.
TEST_F(PlacementTest, AClientFolderMovedOutOfTheRootReceivesNoFile) {
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path rules = scratch_.path() / "clients";
  write_file(rules, "127.0.0.1 shop\n");
  std::vector<std::string> options = root_option();
  options.insert(options.end(), {"--clients", rules.string()});
  receiver_process receiver(options);
  raw_client client(receiver.port());

  ASSERT_TRUE(upload(client, "e\\a", "a"));
  fs::rename(root() / "shop", elsewhere / "1");
  ASSERT_TRUE(upload(client, "e\\b", "b"));
  ASSERT_EQ(client.exchange(PKT_NAME, name_payload("e\\c")), REPLY_OK);
  ASSERT_EQ(client.exchange(PKT_INFO, info_payload(1)), REPLY_OK);
  ASSERT_EQ(client.exchange(PKT_DATA, "c"), REPLY_OK);
  fs::rename(root() / "shop", elsewhere / "2");
  ASSERT_EQ(client.exchange(PKT_END, ""), REPLY_OK);

  EXPECT_EQ(list_tree(elsewhere), (std::vector<std::string>{"1/e/a", "2/e/b"}));
  EXPECT_EQ(list_tree(root() / "shop"), std::vector<std::string>{"e/c"});
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

// A directory made where the file should go, after its size and time: the rename into place
// fails, so the file is refused, its end goes unanswered and the connection is closed; the next
// connection is served as ever.
TEST_F(PlacementTest, ARenameThatFailsClosesTheConnectionWithoutAReply) {
  receiver_process receiver(root_option());
  {
    raw_client client(receiver.port());
    ASSERT_EQ(client.exchange(PKT_NAME, name_payload("\\g.bin")), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_INFO, info_payload(3)), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_DATA, "abc"), REPLY_OK);
    fs::create_directories(root() / "g.bin" / "inside");
    EXPECT_EQ(client.exchange(PKT_END, ""), std::nullopt);
    EXPECT_TRUE(client.closed_by_peer());
  }
  EXPECT_EQ(without_client(receiver.next_line()),
            "refused g.bin: cannot rename into place: Is a directory");
  EXPECT_EQ(files_in_progress(root()), std::vector<std::string>{});
  raw_client next(receiver.port());
  EXPECT_TRUE(upload(next, "\\h.bin", "h"));
  EXPECT_EQ(without_client(receiver.next_line()), "stored h.bin (1 bytes)");
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  EXPECT_NE(receiver.error_output().find("connection 1 from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(receiver.error_output().find(": closed: g.bin could not be put in place"),
            std::string::npos)
      << receiver.error_output();
}

}  // namespace
