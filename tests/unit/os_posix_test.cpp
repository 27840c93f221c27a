// What the POSIX platform layer adds to the shared behaviour: socket and descriptor details,
// errno values of injected faults, special files, time zones, entry types from the directory,
// wildcard matching, the locale's code page and the conversion to chosen code pages.
#ifndef _WIN32

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "platform/name_match.h"
#include "platform/oem_code_page.h"
#include "platform/os.h"
#include "platform/os_posix_convert.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// ---- Sockets -------------------------------------------------------------------------------

// A client connected to a listener on 127.0.0.1, and the server's end of it.
struct socket_pair {
  int listener = -1;
  os_socket client = OS_NO_SOCKET;
  int server = -1;
};

// The port is left at 0, so the system picks a free one, and getsockname reads it back for the
// client to connect to. A failed step returns the pair as far as it got; `server` is filled last,
// so callers need only check that it is not negative.
socket_pair connect_pair() {
  socket_pair pair;
  pair.listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(pair.listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(pair.listener, 1) != 0 ||
      getsockname(pair.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return pair;
  }
  pair.client = os_socket_create();
  // The address is passed in network order, as it stands in the sockaddr, but the port in host
  // order.
  if (pair.client == OS_NO_SOCKET ||
      os_socket_connect(pair.client, address.sin_addr.s_addr, ntohs(address.sin_port)) != 0) {
    return pair;
  }
  // The connection was completed through the listen queue, so one thread can play both ends and
  // accept finds it waiting.
  pair.server = accept(pair.listener, nullptr, nullptr);
  return pair;
}

// Takes a half-built pair too and skips the members that were not opened. A test that closes an
// end itself has to set that member to -1 first, or the descriptor would be closed twice.
void close_pair(const socket_pair& pair) {
  if (pair.server >= 0) close(pair.server);
  if (pair.client != OS_NO_SOCKET) os_socket_close(pair.client);
  if (pair.listener >= 0) close(pair.listener);
}

// A signal handler may write only to a few kinds of object; volatile sig_atomic_t is the classic
// one.
volatile sig_atomic_t g_broken_pipes = 0;

void count_broken_pipe(int) { g_broken_pipes = g_broken_pipes + 1; }

// The first send after the peer's close can still succeed, as it is that data which provokes the
// reset. So the loop sends again every 10 ms until an error shows, at most 100 times. SIGPIPE
// would end the whole test program by default; the counting handler turns it into a failed
// expectation.
TEST(PosixSockets, ASendToAClosedPeerRaisesNoSignal) {
  struct sigaction counting = {}, previous = {};
  counting.sa_handler = count_broken_pipe;
  sigaction(SIGPIPE, &counting, &previous);
  g_broken_pipes = 0;

  socket_pair pair = connect_pair();
  ASSERT_GE(pair.server, 0);
  close(pair.server);
  pair.server = -1;
  char block[4096] = {};
  long result = 0;
  for (int attempt = 0; attempt < 100 && result >= 0; ++attempt) {
    result = os_socket_send(pair.client, block, sizeof block);
    if (result >= 0) os_pause(10);
  }
  EXPECT_EQ(result, -1);
  // Which of the two errors comes depends on the state of the connection when the reset arrives.
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
  EXPECT_EQ(g_broken_pipes, 0);

  close_pair(pair);
  sigaction(SIGPIPE, &previous, nullptr);
}

// Reads the options back from the kernel with fcntl and getsockopt, so a function that returned 0
// without setting anything would be noticed.
TEST(PosixSockets, OptionsAreSetAsTheWindowsBuildSetsThem) {
  socket_pair pair = connect_pair();
  ASSERT_GE(pair.server, 0);
  int fd = static_cast<int>(pair.client);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  ASSERT_EQ(os_socket_set_nodelay(pair.client), 0);
  int nodelay = 0;
  socklen_t size = sizeof nodelay;
  getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size);
  EXPECT_NE(nodelay, 0);

  struct timeout_case {
    int milliseconds;
    long seconds, microseconds;
  };
  // One time-out below a second, one of whole seconds and one of both: 1500 ms has to be split
  // into 1 s and 500000 microseconds, since tv_usec must stay below a million.
  for (const timeout_case& c :
       {timeout_case{200, 0, 200000}, timeout_case{5000, 5, 0}, timeout_case{1500, 1, 500000}}) {
    ASSERT_EQ(os_socket_set_receive_timeout(pair.client, c.milliseconds), 0);
    ASSERT_EQ(os_socket_set_send_timeout(pair.client, c.milliseconds), 0);
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
      timeval value = {};
      size = sizeof value;
      getsockopt(fd, SOL_SOCKET, option, &value, &size);
      // The kernel keeps time-outs in its own ticks; a millisecond is below their size.
      long got = value.tv_sec * 1000000L + value.tv_usec;
      long wanted = c.seconds * 1000000L + c.microseconds;
      EXPECT_LE(std::labs(got - wanted), 10000) << c.milliseconds << " ms, option " << option;
    }
  }
  close_pair(pair);
}

// Arms one fault at a time, makes the matching call and checks its failure value, then errno, then
// the text made from errno. Callers that report errors through os_error_text thus see an injected
// fault as they would a real one.
TEST(PosixSockets, InjectedFaultsSetTheErrnoOfTheRealFailure) {
  socket_pair pair = connect_pair();
  ASSERT_GE(pair.server, 0);
  char buffer[4];
  struct fault_case {
    os_call call;
    int error;
  };
  for (const fault_case& c :
       {fault_case{OS_CALL_SOCKET, EMFILE}, fault_case{OS_CALL_CONNECT, ECONNREFUSED},
        fault_case{OS_CALL_SEND, EPIPE}, fault_case{OS_CALL_RECEIVE, ECONNRESET},
        fault_case{OS_CALL_READ, EIO}}) {
    os_inject_fault(c.call, 0, 1);
    // Cleared so that a value left by the case before cannot pass for this one's.
    errno = 0;
    switch (c.call) {
      case OS_CALL_SOCKET:
        EXPECT_EQ(os_socket_create(), OS_NO_SOCKET);
        break;
      case OS_CALL_CONNECT:
        EXPECT_EQ(os_socket_connect(pair.client, htonl(INADDR_LOOPBACK), 1), 1);
        break;
      case OS_CALL_SEND:
        EXPECT_EQ(os_socket_send(pair.client, "x", 1), -1);
        break;
      case OS_CALL_RECEIVE:
        EXPECT_EQ(os_socket_receive(pair.client, buffer, sizeof buffer), -1);
        break;
      default:
        // OS_CALL_READ is the one row that reaches the default branch.
        EXPECT_EQ(os_file_read(0, buffer, sizeof buffer), -1);
        break;
    }
    EXPECT_EQ(errno, c.error) << c.call;
    EXPECT_STREQ(os_error_text(), std::strerror(c.error));
  }
  // Armed faults outlast a test unless they are cleared, and would then hit calls of the next one.
  os_clear_faults();
  close_pair(pair);
}

// ---- Files ---------------------------------------------------------------------------------

class PosixTree : public testing::Test {
 protected:
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }
  void write(const std::string& relative, const std::string& content) const {
    std::ofstream(path(relative), std::ios::binary) << content;
  }
  // A socket file in the tree, bound and left so; 1 when the system will not make one.
  int make_socket_file(const std::string& relative) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string where = path(relative);
    // A path as long as the array would leave no room for the zero that strcpy adds, hence `>=`.
    // With a long temporary directory the tests then go on without the socket instead of failing.
    if (where.size() >= sizeof address.sun_path) return 1;
    std::strcpy(address.sun_path, where.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Closing the descriptor does not remove the name from the directory. When socket() itself
    // failed, bind has refused the -1 and the result is 1 as well.
    close(fd);
    return bound == 0 ? 0 : 1;
  }

  temp_dir dir_;
  // Refers to the path inside `dir_`, so `dir_` must stay declared above it: members are
  // initialised in the order of their declaration.
  const fs::path& root_ = dir_.path();
};

using PosixFiles = PosixTree;

// The access mode is a field of the status flags, not a single bit, so it is masked with O_ACCMODE
// before the comparison. Close-on-exec belongs to the descriptor flags and needs its own query,
// F_GETFD.
TEST_F(PosixFiles, FilesOpenReadOnlyAndCloseOnExec) {
  write("data", "x");
  os_file f = os_file_open_read(path("data").c_str());
  ASSERT_NE(f, OS_NO_FILE);
  int flags = fcntl(static_cast<int>(f), F_GETFL);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(fcntl(static_cast<int>(f), F_GETFD) & FD_CLOEXEC, 0);
  os_file_close(f);
}

// A plain open of a fifo for reading waits until someone opens it for writing; only a non-blocking
// one returns at once. Without a writer, a read then gives 0, the same as the end of a file.
TEST_F(PosixFiles, AFifoWithoutWriterOpensAtOnceAndReadsAsEmpty) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Should the open block, a writer comes after a while to end the wait, and the test fails
  // instead of hanging.
  std::atomic<bool> opened{false};
  std::atomic<bool> rescued{false};
  // Polls `opened` 200 times at 10 ms, so it steps in after about two seconds. Its open for
  // writing meets the reader's waiting open and releases both.
  std::thread rescuer([&] {
    for (int waited = 0; waited < 200 && !opened; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (opened) return;
    rescued = true;
    int writer = open(fifo.c_str(), O_WRONLY);
    if (writer >= 0) close(writer);
  });
  os_file f = os_file_open_read(fifo.c_str());
  opened = true;
  // `opened` is set before the join so that the thread leaves at its next poll, and `rescued` is
  // read after it, when its value is final.
  rescuer.join();
  EXPECT_FALSE(rescued);
  ASSERT_NE(f, OS_NO_FILE);
  char buffer[8];
  EXPECT_EQ(os_file_read(f, buffer, sizeof buffer), 0);
  os_file_close(f);
}

// A caller that took a failed read for the end would treat a cut-off file as complete, so -1 has
// to stay distinct from 0. Reading a directory fails with EISDIR, and offset 0 of the memory file
// is an address where nothing is mapped.
TEST_F(PosixFiles, ReadErrorsGiveMinusOneNotAnEnd) {
  // Both open, and their first read fails: the memory file at offset 0, a directory always.
  for (const std::string& source : {std::string("/proc/self/mem"), path("")}) {
    os_file f = os_file_open_read(source.c_str());
    ASSERT_NE(f, OS_NO_FILE) << source;
    char buffer[16];
    EXPECT_EQ(os_file_read(f, buffer, sizeof buffer), -1) << source;
    os_file_close(f);
  }
}

TEST_F(PosixFiles, StatusFollowsLinksAndSortsSpecialFilesApart) {
  write("file", "12345");
  fs::create_directory(path("dir"));
  fs::create_directory_symlink(path("dir"), path("link_to_dir"));
  fs::create_symlink(path("file"), path("link_to_file"));
  fs::create_symlink(path("missing"), path("dangling"));
  // A link to itself can never be resolved; following it fails with ELOOP, not with ENOENT as the
  // dangling one does.
  fs::create_symlink(path("loop"), path("loop"));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  write("a*b", "x");  // a legal name here, and a name like any other
  fs::create_directory(path("a?dir"));
  bool have_socket = make_socket_file("sock") == 0;
  // A directory that is there, named by a path longer than any the system takes.
  std::string too_long = path("dir");
  while (too_long.size() <= PATH_MAX) too_long += "/.";

  struct status_case {
    std::string path;
    int result;
    os_file_type type;
  };
  // Three results are told apart: 0 for something found, OS_ABSENT for a name that leads nowhere,
  // and 1 for a path the system rejects. A dangling link, a link loop and a path that goes on
  // below a regular file all count as absent. "?ile" is absent although "file" exists, because a
  // status query does not expand wildcards.
  const status_case cases[] = {
      {path("file"), 0, OS_TYPE_REGULAR},
      {path("dir"), 0, OS_TYPE_DIRECTORY},
      {path("link_to_dir"), 0, OS_TYPE_DIRECTORY},
      {path("link_to_file"), 0, OS_TYPE_REGULAR},
      {path("fifo"), 0, OS_TYPE_OTHER},
      {"/dev/null", 0, OS_TYPE_OTHER},
      {path("a*b"), 0, OS_TYPE_REGULAR},
      {path("a?dir"), 0, OS_TYPE_DIRECTORY},
      {path("dangling"), OS_ABSENT, OS_TYPE_UNKNOWN},
      {path("loop"), OS_ABSENT, OS_TYPE_UNKNOWN},
      {path("missing"), OS_ABSENT, OS_TYPE_UNKNOWN},
      {path("file") + "/inside", OS_ABSENT, OS_TYPE_UNKNOWN},
      {path("?ile"), OS_ABSENT, OS_TYPE_UNKNOWN},
      {too_long, 1, OS_TYPE_UNKNOWN},
  };
  for (const status_case& c : cases) {
    os_status status = {OS_TYPE_UNKNOWN, 0, 0};
    EXPECT_EQ(os_file_status(c.path.c_str(), &status), c.result) << c.path;
    // The type is compared only after a success; in the other rows it plays no part.
    if (c.result == 0) {
      EXPECT_EQ(status.type, c.type) << c.path;
    }
  }
  if (have_socket) {
    os_status status;
    ASSERT_EQ(os_file_status(path("sock").c_str(), &status), 0);
    EXPECT_EQ(status.type, OS_TYPE_OTHER);
  }
}

TEST_F(PosixFiles, StatusGivesSizesPastFourGibibytesAndTheModificationSecond) {
  write("big", "");
  // 4 GiB and 3 bytes, 4294967299: a size cut to 32 bits would come out as 3.
  const std::uint64_t big = (std::uint64_t{4} << 30) + 3;
  fs::resize_file(path("big"), big);  // sparse: no disk space is used
  // The access time is left as it is. The modification time lies one nanosecond before the next
  // second, so rounding to the nearest would give 1234567892 instead of 1234567891.
  timespec times[2] = {{0, UTIME_OMIT}, {1234567891, 999999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("big").c_str(), times, 0), 0);

  os_status status;
  ASSERT_EQ(os_file_status(path("big").c_str(), &status), 0);
  EXPECT_EQ(status.size, big);
  EXPECT_EQ(status.last_write, 1234567891);
}

// ---- Local time ----------------------------------------------------------------------------

class LocalTime : public testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    had_zone_ = zone != nullptr;
    // Copied, because the setenv calls in the test may invalidate the pointer that getenv
    // returned.
    if (had_zone_) saved_zone_ = zone;
  }
  // An unset TZ and an empty one mean different things, the system's own zone and UTC, so a
  // variable that was not there is removed rather than set to "".
  void TearDown() override {
    if (had_zone_) {
      setenv("TZ", saved_zone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  bool had_zone_ = false;
  std::string saved_zone_;
};

TEST_F(LocalTime, FieldsFollowTheTimeZoneAndRoundTheSecondDown) {
  struct time_case {
    const char* zone;
    os_time seconds;
    os_local_time expected;
  };
  // Seconds are rounded down to an even number: 1700000001 is 22:13:21 in UTC and is expected as
  // 22:13:20, and -1 is 23:59:59 and becomes 23:59:58. In a TZ value the sign is reversed, so
  // "IST-5:30" lies five and a half hours ahead of UTC. 1688212800 is noon UTC in July and gives
  // 14:00 in summer time, while noon in January gives 13:00.
  const time_case cases[] = {
      {"UTC0", 0, {1970, 1, 1, 0, 0, 0}},
      {"UTC0", 1700000001, {2023, 11, 14, 22, 13, 20}},
      {"UTC0", -1, {1969, 12, 31, 23, 59, 58}},  // before 1980: the true date, not clamped
      {"UTC0", 100000000, {1973, 3, 3, 9, 46, 40}},
      {"UTC0", 4432276803, {2110, 6, 15, 12, 0, 2}},  // after 2107
      {"IST-5:30", 315532800, {1980, 1, 1, 5, 30, 0}},
      {"IST-5:30", 1700000001, {2023, 11, 15, 3, 43, 20}},
      // The offset of the file's own date: summer and winter differ.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1688212800, {2023, 7, 1, 14, 0, 0}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1672574401, {2023, 1, 1, 13, 0, 0}},
  };
  for (const time_case& c : cases) {
    setenv("TZ", c.zone, 1);
    // Makes the C library take up the new TZ; the reentrant localtime_r is not required to look at
    // it by itself.
    tzset();
    os_local_time got;
    os_local_time_of(c.seconds, &got);
    const os_local_time& want = c.expected;
    EXPECT_EQ(got.year, want.year) << c.zone << " " << c.seconds;
    EXPECT_EQ(got.month, want.month) << c.zone << " " << c.seconds;
    EXPECT_EQ(got.day, want.day) << c.zone << " " << c.seconds;
    EXPECT_EQ(got.hour, want.hour) << c.zone << " " << c.seconds;
    EXPECT_EQ(got.minute, want.minute) << c.zone << " " << c.seconds;
    EXPECT_EQ(got.second, want.second) << c.zone << " " << c.seconds;
  }
}

// ---- Listing -------------------------------------------------------------------------------

using PosixListing = PosixTree;

// A wildcard listing reports the type the directory entry carries. For a link that says nothing
// about its target, so the entry stays OS_TYPE_UNKNOWN and the caller has to ask for the status if
// it needs to know.
TEST_F(PosixListing, EntryTypesComeFromTheDirectoryWithoutFollowingLinks) {
  write("file", "x");
  fs::create_directory(path("dir"));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(path("dir"), path("link"));
  bool have_socket = make_socket_file("sock") == 0;

  os_listing* listing = nullptr;
  os_listing_open(path("*").c_str(), &listing);
  ASSERT_NE(listing, nullptr);
  int seen = 0;
  while (const os_entry* entry = os_listing_next(listing)) {
    std::string name = entry->name;
    // The last arm takes "dir" and also "." and "..", which the listing returns too.
    os_file_type want = name == "file"                     ? OS_TYPE_REGULAR
                        : name == "fifo" || name == "sock" ? OS_TYPE_OTHER
                        : name == "link"                   ? OS_TYPE_UNKNOWN
                                                           : OS_TYPE_DIRECTORY;
    EXPECT_EQ(entry->type, want) << name;
    ++seen;
  }
  os_listing_close(listing);
  // The four entries made above plus "." and ".." are six; the socket, where it could be made, is
  // the seventh.
  EXPECT_EQ(seen, have_socket ? 7 : 6);
}

// A pattern without wildcards is answered from the status of that one path, which follows links.
// "link" is therefore a regular file here, while a wildcard listing leaves its type unknown. The
// entry's name is the last part of the path only.
TEST_F(PosixListing, APlainPatternListsOneEntryTypedByItsStatus) {
  write("file", "x");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_symlink(path("file"), path("link"));
  struct single_case {
    const char* name;
    os_file_type type;
  };
  for (const single_case& c :
       {single_case{"file", OS_TYPE_REGULAR}, single_case{"fifo", OS_TYPE_OTHER},
        single_case{"link", OS_TYPE_REGULAR}}) {
    os_listing* listing = nullptr;
    os_listing_open(path(c.name).c_str(), &listing);
    ASSERT_NE(listing, nullptr) << c.name;
    const os_entry* entry = os_listing_next(listing);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_STREQ(entry->name, c.name);
    EXPECT_EQ(entry->type, c.type) << c.name;
    EXPECT_EQ(os_listing_next(listing), nullptr) << c.name;
    os_listing_close(listing);
  }
}

TEST_F(PosixListing, APatternWithoutASlashSearchesTheCurrentDirectory) {
  write("one.txt", "x");
  write("two.log", "x");
  fs::path previous = fs::current_path();
  // The current directory belongs to the whole process, so it is put back below before the
  // expectation and before the tree is removed.
  fs::current_path(root_);
  std::string names;
  for (const char* pattern : {"*.txt", "two.log", "*.none"}) {
    // Null again on each turn, so that the pointer closed on the turn before cannot be mistaken
    // for a match.
    os_listing* listing = nullptr;
    os_listing_open(pattern, &listing);
    if (listing == nullptr) {
      names += "(none) ";
      continue;
    }
    while (const os_entry* entry = os_listing_next(listing))
      names += std::string(entry->name) + " ";
    os_listing_close(listing);
  }
  fs::current_path(previous);
  EXPECT_EQ(names, "one.txt two.log (none) ");
}

TEST_F(PosixListing, AFileNameWithAWildcardCharacterIsMatchedNotOpened) {
  write("a*b", "x");
  write("axb", "x");
  os_listing* listing = nullptr;
  os_listing_open(path("a*b").c_str(), &listing);
  ASSERT_NE(listing, nullptr);
  int seen = 0;
  while (os_listing_next(listing) != nullptr) ++seen;
  os_listing_close(listing);
  // The pattern matches both "a*b" itself and "axb"; opening the path by name would have given one
  // entry.
  EXPECT_EQ(seen, 2);
}

// A directory that a listing returned is listed by its name, wildcards and all; only the
// directory argument is searched for as a pattern.
TEST_F(PosixListing, ADirectoryNamedLikeAPatternIsListedByItsName) {
  fs::create_directory(path("q?dir"));
  fs::create_directory(path("qxdir"));
  write("q?dir/inner.txt", "x");
  write("qxdir/other.txt", "x");
  // Reduces a listing to a set, so the order in which the system returns names does not matter. A
  // failed open becomes a set holding its result as text, which lets one comparison cover both
  // outcomes, and there is then no listing to close.
  auto names = [](int result, os_listing* listing) {
    std::set<std::string> seen;
    if (result != 0) return std::set<std::string>{"(result " + std::to_string(result) + ")"};
    while (const os_entry* entry = os_listing_next(listing)) seen.insert(entry->name);
    os_listing_close(listing);
    seen.erase(".");
    seen.erase("..");
    return seen;
  };
  os_listing* listing = nullptr;
  // With os_listing_open_in the directory is taken literally: "q?dir" must not bring in other.txt
  // from "qxdir", and "q*" fails with 2 because no directory has that name. os_listing_open treats
  // the last part as a pattern, so there "q?dir" finds both directories themselves instead of
  // their contents.
  int result = os_listing_open_in(path("q?dir").c_str(), nullptr, &listing);
  EXPECT_EQ(names(result, listing), std::set<std::string>{"inner.txt"});
  result = os_listing_open_in(path("q?dir").c_str(), "*.txt", &listing);
  EXPECT_EQ(names(result, listing), std::set<std::string>{"inner.txt"});
  result = os_listing_open_in(path("q*").c_str(), "*.txt", &listing);
  EXPECT_EQ(names(result, listing), std::set<std::string>{"(result 2)"});
  result = os_listing_open(path("q?dir").c_str(), &listing);
  EXPECT_EQ(names(result, listing), (std::set<std::string>{"q?dir", "qxdir"}));
}

// A directory that is there but that the system will not list is told apart from one that is not.
TEST_F(PosixListing, ADirectoryThatCannotBeListedIsNotTakenForAMissingOne) {
  fs::create_directory(path("dir"));
  // Each "/." leads back to the same directory, so the path stays correct and only its length
  // makes the system refuse it. That gives 1, while the missing directory gives OS_ABSENT.
  std::string too_long = path("dir");
  while (too_long.size() <= PATH_MAX) too_long += "/.";
  os_listing* listing = nullptr;
  EXPECT_EQ(os_listing_open_in(too_long.c_str(), nullptr, &listing), 1);
  EXPECT_EQ(os_listing_open_in(too_long.c_str(), "*", &listing), 1);
  EXPECT_EQ(os_listing_open(too_long.c_str(), &listing), 1);
  EXPECT_EQ(listing, nullptr);
  EXPECT_EQ(os_listing_open_in(path("missing").c_str(), nullptr, &listing), OS_ABSENT);
}

// Wine takes "*." for "*", so this rule is checked here only.
TEST_F(PosixListing, StarDotListsTheNamesWithoutADot) {
  write("noext", "x");
  write("a.txt", "x");
  fs::create_directory(path("sub"));
  os_listing* listing = nullptr;
  os_listing_open(path("*.").c_str(), &listing);
  ASSERT_NE(listing, nullptr);
  std::set<std::string> names;
  while (const os_entry* entry = os_listing_next(listing)) names.insert(entry->name);
  os_listing_close(listing);
  // Taken out before the comparison, so the test leaves open whether "*." matches these two.
  names.erase(".");
  names.erase("..");
  EXPECT_EQ(names, (std::set<std::string>{"noext", "sub"}));
}

TEST(NameMatch, WindowsSearchRules) {
  struct match_case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const match_case cases[] = {
      {"*.*", "noext", true},
      {"*.*", ".hidden", true},
      {"*.*", "a.b.c", true},
      {"*", "anything.at.all", true},
      {"*.txt", "A.TXT", true},
      {"*.txt", "a.b.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"*.txt", "atxt", false},
      {"*.txt", ".txt", true},
      {"X.*", "x", true},
      {"X.*", "x.y", true},
      {"X.*", "xy", false},
      {"*.", "noext", true},
      {"*.", "a.b", false},
      {"*.", ".hidden", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"ab?", "ab", true},        // '?' may match nothing at the end
      {"a?.txt", "a.txt", true},  // ... or before a dot
      {"a?.txt", "ab.txt", true},
      {"??.c", "abc.c", false},
      {"a*", "a", true},
      {"a*", "ba", false},
      {"*b*", "abc", true},
      {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"literal", "LITERAL", true},
      {"literal", "literals", false},
      {"\xE9*", "\xC9", false},  // only ASCII letters fold
  };
  // One object serves all rows, so each compile has to replace everything the pattern before it
  // left behind.
  name_pattern compiled;
  for (const match_case& c : cases) {
    name_pattern_compile(c.pattern, &compiled);
    EXPECT_EQ(name_pattern_matches(&compiled, c.name), c.matches) << c.pattern << " " << c.name;
  }
}

// ---- Code pages ----------------------------------------------------------------------------

TEST(OemCodePage, LocalesMapToTheCodePagesWindowsGivesThem) {
  struct locale_case {
    const char* locale;
    int code_page;
  };
  // The country can outweigh the language: en_US gives 437 and en_GB 850, zh_CN 936 and zh_TW 950.
  // The modifier can count as well, as sr_RS is 855 but sr_RS@latin 852. The character set does
  // not: ru_RU.KOI8-R still gives 866. An unknown or overlong language falls back to 437.
  const locale_case cases[] = {
      {"", 437},
      {"C", 437},
      {"POSIX", 437},
      {"C.UTF-8", 437},
      {"en_US.UTF-8", 437},
      {"en", 437},
      {"en_GB.UTF-8", 850},
      {"en_AU", 850},
      {"de_DE.UTF-8@euro", 850},
      {"fr_CA.UTF-8", 850},
      {"pt_BR", 850},
      {"nb_NO.UTF-8", 850},
      {"pl_PL.ISO-8859-2", 852},
      {"cs_CZ.UTF-8", 852},
      {"sr_RS@latin", 852},
      {"sr_RS.UTF-8", 855},
      {"ru_RU.KOI8-R", 866},
      {"uk_UA.UTF-8", 866},
      {"bg_BG", 866},
      {"el_GR.UTF-8", 737},
      {"tr_TR.UTF-8", 857},
      {"he_IL.UTF-8", 862},
      {"ar_EG.UTF-8", 720},
      {"lt_LT.UTF-8", 775},
      {"ja_JP.eucJP", 932},
      {"zh_CN.GB18030", 936},
      {"zh_SG", 936},
      {"ko_KR.EUC-KR", 949},
      {"zh_TW.Big5", 950},
      {"zh_HK.UTF-8", 950},
      {"th_TH.UTF-8", 874},
      {"xx_YY.UTF-8", 437},
      {"averyveryveryverylonglanguagename_XX", 437},
  };
  for (const locale_case& c : cases) {
    EXPECT_EQ(oem_code_page_of_locale(c.locale), c.code_page) << c.locale;
  }
  EXPECT_EQ(oem_code_page_of_locale(nullptr), 437);
}

TEST(OemCodePage, TheCharacterSetIsReadFromTheLocaleName) {
  // Has room for 15 characters and the zero. "ISO-8859-1" fits; the 20 characters of the last name
  // do not, and the result is then empty, not a shortened name that could mean another character
  // set.
  char charset[16];
  locale_charset_of("de_DE.ISO-8859-1@euro", charset, sizeof charset);
  EXPECT_STREQ(charset, "ISO-8859-1");
  locale_charset_of("de_DE", charset, sizeof charset);
  EXPECT_STREQ(charset, "");
  locale_charset_of("xx.AVERYLONGCHARSETNAME", charset, sizeof charset);
  EXPECT_STREQ(charset, "");
}

TEST(OemConversion, CharactersBecomeTheirCodePageBytesOrAQuestionMark) {
  struct conversion_case {
    const char* text;
    const char* source;
    int code_page;
    std::string expected;
  };
  // A character the page lacks gives one '?', however many bytes it had, while undecodable input
  // gives one for each bad byte. In "\xC3\xC3\xA9" the first byte is replaced and decoding resumes
  // at the very next one, so the é after it survives. The same two bytes of é thus give one '?'
  // for page 720 but two for the unknown source.
  const conversion_case cases[] = {
      {"d\xC3\xA9j\xC3\xA0", "UTF-8", 437, "d\x82j\x85"},  // é à
      {"\xC3\xA9\xC3\xA4", "UTF-8", 850, "\x82\x84"},      // é ä
      {"\xC3\xA4", "UTF-8", 437, "\x84"},
      {"\xD0\x96", "UTF-8", 437, "?"},  // Cyrillic Ж: not in 437
      {"\xD0\x96", "UTF-8", 866, "\x86"},
      {"\xE6\x97\xA5.txt", "UTF-8", 932, "\x93\xFA.txt"},  // 日, two bytes
      {"a\xFF"
       "b",
       "UTF-8", 437, "a?b"},                    // not UTF-8 at all
      {"a\xC3", "UTF-8", 437, "a?"},            // cut short by the end
      {"\xC3\xC3\xA9", "UTF-8", 850, "?\x82"},  // a bad lead byte, then a good character
      {"\xE9", "ISO-8859-1", 437, "\x82"},
      {"a\\b/c", "UTF-8", 850, "a\\b/c"},
      {"\xC3\xA9z", "UTF-8", 720, "?z"},             // a page iconv lacks: ASCII still passes
      {"\xC3\xA9z", "NO-SUCH-CHARSET", 437, "??z"},  // a source iconv lacks, byte by byte
  };
  char out[64];
  for (const conversion_case& c : cases) {
    long length = os_convert_to_code_page(c.text, c.source, c.code_page, out, sizeof out);
    // Must stop the test on a mismatch: a length of -1 would otherwise be used below as a string
    // size and an index.
    ASSERT_EQ(length, static_cast<long>(c.expected.size())) << c.text << " CP" << c.code_page;
    EXPECT_EQ(std::string(out, length), c.expected) << c.text << " CP" << c.code_page;
    EXPECT_EQ(out[length], '\0');
  }
}

TEST(OemConversion, AResultThatDoesNotFitWithItsZeroFails) {
  char out[4];
  // Three characters of two UTF-8 bytes each: three bytes in 850, and the zero.
  EXPECT_EQ(os_convert_to_code_page("\xC3\xA9\xC3\xA9\xC3\xA9", "UTF-8", 850, out, 4), 3);
  // The three bytes alone would fill the buffer; the zero is counted too, so this fails where a
  // size of 4 succeeds.
  EXPECT_EQ(os_convert_to_code_page("\xC3\xA9\xC3\xA9\xC3\xA9", "UTF-8", 850, out, 3), -1);
  // A double-byte character that would be cut in half.
  EXPECT_EQ(os_convert_to_code_page("ab\xE6\x97\xA5", "UTF-8", 932, out, 4), -1);
  // The fallbacks for an unknown source and an unknown page keep the same limit: four characters
  // and the zero need five bytes.
  EXPECT_EQ(os_convert_to_code_page("ab??", "NO-SUCH-CHARSET", 437, out, 4), -1);
  EXPECT_EQ(os_convert_to_code_page("abcd", "UTF-8", 720, out, 4), -1);
  // Even an empty result would need one byte for its zero.
  EXPECT_EQ(os_convert_to_code_page("x", "UTF-8", 437, out, 0), -1);
}

// Checks that no character is lost or doubled where one piece ends and the next begins: 3000
// characters in give 3000 bytes out. The bad byte at the very end has to be replaced after all
// earlier pieces went through, which makes 3001.
TEST(OemConversion, LongTextsPassThroughInPieces) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "\xC3\xA9";  // more than one buffer of code points
  text += "\xFF";
  std::string out(4000, '\0');
  long length = os_convert_to_code_page(text.c_str(), "UTF-8", 437, out.data(), out.size());
  ASSERT_EQ(length, 3001);
  EXPECT_EQ(out.substr(0, 3000), std::string(3000, '\x82'));
  EXPECT_EQ(out[3000], '?');
}

}  // namespace

#endif  // _WIN32
