#include "receiver/conversation/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "stored_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"
#include "time_zone.h"

namespace fs = std::filesystem;

namespace {

// Equals the default date of info_payload only when those fields are read as UTC, which the
// fixture's utc_ member arranges.
constexpr std::time_t INFO_TIME_UTC = 1623752430;  // 2021-06-15 10:20:30 UTC

// One request and the status its reply must carry; the payload is the raw body, without the
// header.
struct step {
  std::int32_t code;
  std::string payload;
  std::int32_t reply;
};

class SessionTest : public ::testing::Test {
 protected:
  // open_root creates the directory as well as opening it, so nothing has to make root_ first. A
  // failed ASSERT here keeps the test body from running.
  void SetUp() override {
    root_ = scratch_.path() / "root";
    root_fd_ = open_root(root_.string());
    ASSERT_GE(root_fd_, 0);
    context_.store.root_fd = root_fd_;
  }
  // Runs before the members are destroyed, so the descriptor is closed before scratch_ removes the
  // tree.
  void TearDown() override { close(root_fd_); }

  // Passes one request through parsing and handling. The header announces exactly the payload's
  // size, so a step cannot test a mismatch between the two. Empty lines and problems are not
  // recorded, which lets a test compare the lists with just what was reported.
  session_reply send(session& s, std::int32_t code, const std::string& payload) {
    request_header header{code, static_cast<std::uint32_t>(payload.size())};
    request_result parsed = parse_request(
        header, {reinterpret_cast<const unsigned char*>(payload.data()), payload.size()});
    EXPECT_EQ(parsed.fault, nullptr);
    session_reply reply = s.handle(parsed.req);
    if (!reply.line.empty()) lines_.push_back(reply.line);
    if (!reply.problem.empty()) problems_.push_back(reply.problem);
    return reply;
  }

  // Sends the steps in order and checks each reply.
  void run(session& s, const std::vector<step>& steps) {
    // A mismatch does not stop the loop: later steps still run, and the index in the message tells
    // which one differed.
    for (std::size_t i = 0; i < steps.size(); ++i)
      EXPECT_EQ(send(s, steps[i].code, steps[i].payload).status, steps[i].reply) << "step " << i;
  }

  // Sends one complete file, with the content in a single DATA request and the announced size
  // taken from it. It expects OK at INFO, so it fails if an unchanged copy is already stored.
  void upload(session& s, const std::string& name, const std::string& content) {
    run(s, {{PKT_NAME, name_payload(name), REPLY_OK},
            {PKT_INFO, info_payload(content.size()), REPLY_OK},
            {PKT_DATA, content, REPLY_OK},
            {PKT_END, "", REPLY_OK}});
  }

  // Declared first so that the zone is set before the other members exist and put back after they
  // are gone.
  time_zone utc_{"UTC0"};
  temp_dir scratch_;
  fs::path root_;
  int root_fd_ = -1;
  // Must stay above context_, which is initialised from it.
  oem_decoder decoder_{437};
  receiver_context context_{decoder_, {}, false};
  // These collect across all sessions and files of one test and are never cleared, so expectations
  // list everything since the test began.
  std::vector<std::string> lines_;
  std::vector<std::string> problems_;
};

TEST_F(SessionTest, StoresAFileSentInChunksThenSkipsItWhenUnchanged) {
  session s(context_);
  const std::string chunk(MAX_DATA, '\x5A');
  run(s, {{PKT_NAME, name_payload("in\\\\data\\caf\x82.bin"), REPLY_OK},
          {PKT_INFO, info_payload(MAX_DATA + 1), REPLY_OK},
          {PKT_DATA, chunk, REPLY_OK},
          {PKT_DATA, "\x01", REPLY_OK},
          {PKT_END, "", REPLY_OK}});
  fs::path stored = root_ / "in/data/caf\xC3\xA9.bin";
  EXPECT_EQ(read_file(stored), chunk + "\x01");
  struct stat status;
  ASSERT_EQ(stat(stored.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, INFO_TIME_UTC);

  run(s, {{PKT_NAME, name_payload("in\\\\data\\caf\x82.bin"), REPLY_OK},
          {PKT_INFO, info_payload(MAX_DATA + 1), REPLY_SKIP},
          {PKT_DATA, "late data", REPLY_FAIL},
          {PKT_END, "", REPLY_OK}});
  EXPECT_EQ(read_file(stored), chunk + "\x01");
  EXPECT_EQ(lines_, (std::vector<std::string>{"stored in/data/caf\xC3\xA9.bin (61441 bytes)",
                                              "skipped in/data/caf\xC3\xA9.bin (unchanged)"}));
}

TEST_F(SessionTest, AnEmptyFileIsStoredWithoutData) {
  session s(context_);
  run(s, {{PKT_NAME, name_payload("\\empty"), REPLY_OK},
          {PKT_INFO, info_payload(0), REPLY_OK},
          {PKT_END, "", REPLY_OK}});
  EXPECT_TRUE(fs::is_regular_file(root_ / "empty"));
  EXPECT_EQ(fs::file_size(root_ / "empty"), 0u);
}

// A client that asks about a file first (NAME, INFO, END) and is told to send it takes it back:
// no line, the copy stored before untouched, nothing left of the file (the directories made for
// it included); sent whole later, it is stored.
TEST_F(SessionTest, AnEndWithoutDataAfterAWantedInfoTakesTheFileBackQuietly) {
  session s(context_);
  upload(s, "\\kept.txt", "old");
  const std::vector<std::string> names = {"\\kept.txt", "new\\dir\\asked.txt"};
  for (const std::string& name : names)
    run(s, {{PKT_NAME, name_payload(name), REPLY_OK},
            {PKT_INFO, info_payload(5, 2022, 1, 1, 0, 0, 0), REPLY_OK},
            {PKT_END, "", REPLY_OK}});
  EXPECT_EQ(lines_, std::vector<std::string>{"stored kept.txt (3 bytes)"});
  EXPECT_EQ(problems_, std::vector<std::string>{});
  EXPECT_EQ(list_tree(root_), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(files_in_progress(root_), std::vector<std::string>{});
  EXPECT_EQ(read_file(root_ / "kept.txt"), "old");

  upload(s, "new\\dir\\asked.txt", "whole");
  EXPECT_EQ(read_file(root_ / "new/dir/asked.txt"), "whole");
  EXPECT_EQ(lines_.back(), "stored new/dir/asked.txt (5 bytes)");
}

TEST_F(SessionTest, RefusesRequestsOutOfOrderAndRecoversAtTheNextEnd) {
  const std::string name = name_payload("\\a.txt");
  const std::string info = info_payload(3);
  const std::vector<std::vector<step>> cases = {
      {{PKT_INFO, info, REPLY_FAIL}},
      {{PKT_DATA, "abc", REPLY_FAIL}},
      {{PKT_END, "", REPLY_FAIL}},
      {{77, "what", REPLY_FAIL}},
      {{PKT_NAME, name, REPLY_OK}, {PKT_NAME, name, REPLY_FAIL}, {PKT_END, "", REPLY_OK}},
      {{PKT_NAME, name, REPLY_OK}, {PKT_DATA, "abc", REPLY_FAIL}, {PKT_END, "", REPLY_OK}},
      {{PKT_NAME, name, REPLY_OK}, {PKT_END, "", REPLY_OK}},
      {{PKT_NAME, name, REPLY_OK},
       {PKT_INFO, info, REPLY_OK},
       {PKT_DATA, "ab", REPLY_OK},
       {PKT_INFO, info, REPLY_FAIL},
       {PKT_DATA, "c", REPLY_FAIL},
       {PKT_END, "", REPLY_OK}},
      {{PKT_NAME, name, REPLY_OK},
       {PKT_INFO, info, REPLY_OK},
       {PKT_NAME, name, REPLY_FAIL},
       {PKT_END, "", REPLY_OK}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    session s(context_);
    run(s, cases[i]);
    EXPECT_EQ(list_tree(root_), std::vector<std::string>{});  // nothing stored, nothing left
    upload(s, "\\b.txt", "xyz");                              // the session goes on
    EXPECT_EQ(read_file(root_ / "b.txt"), "xyz");
    fs::remove(root_ / "b.txt");
  }
}

TEST_F(SessionTest, DiscardsAFileWhoseSizeDiffersFromTheAnnouncedOne) {
  session s(context_);
  run(s, {{PKT_NAME, name_payload("\\short"), REPLY_OK},
          {PKT_INFO, info_payload(10), REPLY_OK},
          {PKT_DATA, "12345", REPLY_OK},
          {PKT_END, "", REPLY_FAIL},
          {PKT_NAME, name_payload("\\long"), REPLY_OK},
          {PKT_INFO, info_payload(3), REPLY_OK},
          {PKT_DATA, "12345", REPLY_OK},
          {PKT_END, "", REPLY_FAIL}});
  EXPECT_EQ(list_tree(root_), std::vector<std::string>{});
  EXPECT_EQ(lines_, (std::vector<std::string>{"discarded short: received 5 of 10 bytes",
                                              "discarded long: received 5 of 3 bytes"}));
}

TEST_F(SessionTest, RefusalsAreAnsweredAndReportedWithTheReason) {
  fs::create_directories(root_ / "dir");
  session s(context_);
  run(s, {{PKT_NAME, name_payload("in\\..\\..\\x"), REPLY_FAIL},
          {PKT_END, "", REPLY_OK},
          {PKT_NAME, name_payload("\\bad-time"), REPLY_OK},
          {PKT_INFO, info_payload(1, 2021, 2, 30, 0, 0, 0), REPLY_FAIL},
          {PKT_END, "", REPLY_OK},
          {PKT_NAME, name_payload("\\dir"), REPLY_OK},
          {PKT_INFO, info_payload(1), REPLY_FAIL},
          {PKT_END, "", REPLY_OK}});
  EXPECT_EQ(lines_, (std::vector<std::string>{"refused in\\..\\..\\x: parent directory in name",
                                              "refused bad-time: no valid modification time",
                                              "refused dir: is a directory"}));
}

// kelt with a window sends INFO with NAME, and DATA before the previous DATA is answered: what it
// sent before it read a refusal gets the refusal again, with no line of its own, and the file's
// END closes its conversation.
TEST_F(SessionTest, RequestsSentAheadOfARefusalGetTheRefusalQuietly) {
  context_.max_file_size = 4;
  session s(context_);
  run(s, {{PKT_NAME, name_payload("in\\..\\x"), REPLY_FAIL},
          {PKT_INFO, info_payload(3), REPLY_FAIL},
          {PKT_END, "", REPLY_OK},
          {PKT_NAME, name_payload("\\big"), REPLY_OK},
          {PKT_INFO, info_payload(2), REPLY_OK},
          {PKT_DATA, "12345", REPLY_FAIL},
          {PKT_DATA, "678", REPLY_FAIL},
          {PKT_END, "", REPLY_OK}});
  upload(s, "\\next", "abc");
  EXPECT_EQ(lines_, (std::vector<std::string>{"refused in\\..\\x: parent directory in name",
                                              "refused big: larger than the limit of 4 bytes",
                                              "stored next (3 bytes)"}));
  EXPECT_EQ(problems_, std::vector<std::string>{});
  EXPECT_EQ(list_tree(root_), std::vector<std::string>{"next"});
  // A second INFO is still out of order.
  run(s, {{PKT_NAME, name_payload("in\\..\\y"), REPLY_FAIL},
          {PKT_INFO, info_payload(3), REPLY_FAIL},
          {PKT_INFO, info_payload(3), REPLY_FAIL},
          {PKT_END, "", REPLY_OK}});
  EXPECT_EQ(problems_, std::vector<std::string>{"INFO out of order"});
}

TEST_F(SessionTest, AConnectionLostMidFileLeavesNothing) {
  session s(context_);
  run(s, {{PKT_NAME, name_payload("\\partial"), REPLY_OK},
          {PKT_INFO, info_payload(10), REPLY_OK},
          {PKT_DATA, "12345", REPLY_OK}});
  EXPECT_EQ(s.close("connection closed"), "discarded partial: connection closed after 5 bytes");
  EXPECT_EQ(list_tree(root_), std::vector<std::string>{});
}

// Every byte in and answered, but no end: the stored copy stays, and nothing else is left.
TEST_F(SessionTest, AFileWithoutItsEndIsNeverPlaced) {
  const fs::path stored = root_ / "whole";
  write_file(stored, "older");
  session s(context_);
  run(s, {{PKT_NAME, name_payload("\\whole"), REPLY_OK},
          {PKT_INFO, info_payload(5), REPLY_OK},
          {PKT_DATA, "12345", REPLY_OK}});
  EXPECT_EQ(read_file(stored), "older");
  EXPECT_EQ(s.close("connection closed"), "discarded whole: connection closed after 5 bytes");
  EXPECT_EQ(read_file(stored), "older");
  EXPECT_EQ(list_tree(root_), std::vector<std::string>{"whole"});
}

TEST_F(SessionTest, DiscardModeCountsEverythingAndStoresNothing) {
  write_file(root_ / "a.txt", "abc");
  context_.discard = true;
  session s(context_);
  run(s, {{PKT_NAME, name_payload("..\\not-even-checked"), REPLY_OK},
          {PKT_INFO, info_payload(3), REPLY_OK},
          {PKT_DATA, "abc", REPLY_OK},
          {PKT_DATA, "de", REPLY_OK},
          {PKT_END, "", REPLY_OK},
          {PKT_NAME, name_payload("\\a.txt"), REPLY_OK},
          {PKT_INFO, info_payload(3), REPLY_OK},
          {PKT_END, "", REPLY_OK}});
  const request_counts& counts = s.counts();
  EXPECT_EQ(counts.name, 2u);
  EXPECT_EQ(counts.info, 2u);
  EXPECT_EQ(counts.data, 2u);
  EXPECT_EQ(counts.end, 2u);
  EXPECT_EQ(counts.bytes, 5u);
  EXPECT_EQ(lines_, std::vector<std::string>{});
  EXPECT_EQ(list_tree(root_), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(read_file(root_ / "a.txt"), "abc");
}

// The descriptor of the one file in progress in `directory` that this process holds open (named
// as a temporary file, or unnamed: "#INODE (deleted)"), or -1.
int temporary_file_fd(const fs::path& directory) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.parent_path() == directory &&
        (target.extension() == ".tmp" || target.filename().string().starts_with("#")))
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// A file of 4 GiB or more announces the low 32 bits of its size, and is stored when that many
// bytes modulo 4 GiB came; a byte more or less is not. The session's file writes go to /dev/null
// meanwhile, and the file is given its size at the end: a sparse file, with nothing on the disk.
TEST_F(SessionTest, AFileOf4GibOrMoreIsJudgedByTheLow32BitsOfItsSize) {
  constexpr std::uint64_t FOUR_GIB = std::uint64_t{1} << 32;
  struct size_case {
    std::uint64_t received;
    std::int32_t end_reply;
    const char* line;
  };
  const size_case cases[] = {
      {FOUR_GIB + 5, REPLY_OK, "stored big.bin (4294967301 bytes)"},
      {FOUR_GIB + 4, REPLY_FAIL, "discarded big.bin: received 4294967300 of 5 bytes"},
      {FOUR_GIB + 6, REPLY_FAIL, "discarded big.bin: received 4294967302 of 5 bytes"},
  };
  const std::string chunk(MAX_DATA, '\0');
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.line);
    lines_.clear();
    session s(context_);
    run(s, {{PKT_NAME, name_payload("\\big.bin"), REPLY_OK},
            {PKT_INFO, info_payload(FOUR_GIB + 5), REPLY_OK}});
    const int fd = temporary_file_fd(root_);
    ASSERT_GE(fd, 0) << "no file in progress";
    const int file = dup(fd);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(dup2(null, fd), fd);
    close(null);
    for (std::uint64_t sent = 0; sent < c.received; sent += chunk.size()) {
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), c.received - sent));
      ASSERT_EQ(send(s, PKT_DATA, chunk.substr(0, size)).status, REPLY_OK) << "at " << sent;
    }
    ASSERT_EQ(dup2(file, fd), fd);
    close(file);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.received)), 0);

    EXPECT_EQ(send(s, PKT_END, "").status, c.end_reply);
    EXPECT_EQ(lines_, std::vector<std::string>{c.line});
    if (c.end_reply == REPLY_OK) {
      EXPECT_EQ(list_tree(root_), std::vector<std::string>{"big.bin"});
      EXPECT_EQ(fs::file_size(root_ / "big.bin"), c.received);
      fs::remove(root_ / "big.bin");
    }
    EXPECT_EQ(list_tree(root_), std::vector<std::string>{});
  }
}

}  // namespace
