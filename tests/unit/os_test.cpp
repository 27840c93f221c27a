// The platform layer's behaviour that both systems must share: sockets against a listener on
// 127.0.0.1, file reading and status, local time, the listing rules and the OEM conversion.
#include "platform/os.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

// Only the listener needs calls that the platform layer does not offer.
#ifdef _WIN32
#include <winsock2.h>
using native_length = int;
#else
#include <netinet/in.h>
#include <sys/socket.h>
using native_length = socklen_t;
#endif

namespace fs = std::filesystem;

namespace {

// ---- Sockets -------------------------------------------------------------------------------

// A listening socket on 127.0.0.1 at a port the system picks. A client's connect completes in
// the backlog, so a test can connect first and accept afterwards, all on one thread.
struct loopback_listener {
  // Stays OS_NO_SOCKET when any step of setting up fails, which is the only failure sign
  // listen_on_loopback gives its caller.
  os_socket socket = OS_NO_SOCKET;
  // In host byte order, ready to pass to os_socket_connect.
  std::uint16_t port = 0;
};

// Binds to port 0 and then asks the socket which port it got, so parallel test runs do not compete
// for a fixed number. On Windows the sockets library must be started first, hence os_net_startup
// before this in SetUp. The caller owns the returned socket and closes it.
loopback_listener listen_on_loopback() {
  loopback_listener listener;
  listener.socket = os_socket_create();
  if (listener.socket == OS_NO_SOCKET) return listener;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = os_parse_address("127.0.0.1");
  address.sin_port = 0;
  native_length size = sizeof address;
  // The type comes from what ::socket returns, int on POSIX and SOCKET on Windows. The call inside
  // decltype is never evaluated, so no extra socket is made.
  auto native = static_cast<decltype(::socket(0, 0, 0))>(listener.socket);
  // The short-circuit keeps the order: each step runs only if the one before it worked.
  // getsockname overwrites address with the bound one, which is where the real port comes from,
  // and it updates size, so size cannot be const.
  if (bind(native, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(native, 4) != 0 ||
      getsockname(native, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    os_socket_close(listener.socket);
    listener.socket = OS_NO_SOCKET;
    return listener;
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

// Blocks until a connection is waiting, so a client must have connected first. The cast of -1 to
// the type accept returns covers both systems: it is plain -1 for int and the all-ones
// INVALID_SOCKET for the unsigned SOCKET.
os_socket accept_one(const loopback_listener& listener) {
  auto native = static_cast<decltype(::socket(0, 0, 0))>(listener.socket);
  auto accepted = accept(native, nullptr, nullptr);
  return accepted == static_cast<decltype(accepted)>(-1) ? OS_NO_SOCKET
                                                         : static_cast<os_socket>(accepted);
}

class Sockets : public testing::Test {
 protected:
  // If an assertion fails here, the test body is skipped but TearDown still runs. It then relies
  // on the OS_NO_SOCKET defaults of the members to tell which sockets exist.
  void SetUp() override {
    ASSERT_EQ(os_net_startup(), 0);
    listener_ = listen_on_loopback();
    ASSERT_NE(listener_.socket, OS_NO_SOCKET);
    loopback_ = os_parse_address("127.0.0.1");
  }
  // Faults are cleared first so that one left armed by a failing test cannot reach the next test.
  // Sockets are closed before the network cleanup. A test that closes a member socket itself must
  // set it to OS_NO_SOCKET, or this loop would close the same value a second time.
  void TearDown() override {
    os_clear_faults();
    for (os_socket s : {client_, server_, listener_.socket}) {
      if (s != OS_NO_SOCKET) os_socket_close(s);
    }
    os_net_cleanup();
  }
  // A client connected to the listener, and the server's end of it.
  void connect_pair() {
    // A failed assertion returns from this helper only, and the calling test carries on. Both
    // members are overwritten, so neither may still hold an open socket when this is called.
    client_ = os_socket_create();
    ASSERT_NE(client_, OS_NO_SOCKET);
    ASSERT_EQ(os_socket_connect(client_, loopback_, listener_.port), 0);
    server_ = accept_one(listener_);
    ASSERT_NE(server_, OS_NO_SOCKET);
  }

  loopback_listener listener_;
  // In network byte order, as os_parse_address returns it and os_socket_connect takes it.
  std::uint32_t loopback_ = 0;
  os_socket client_ = OS_NO_SOCKET;
  os_socket server_ = OS_NO_SOCKET;
};

TEST_F(Sockets, BytesTravelBothWaysAndAClosedPeerReadsAsZero) {
  connect_pair();
  EXPECT_EQ(os_socket_set_nodelay(client_), 0);
  // With a limit on the client's calls, a reply that never arrives fails the test instead of
  // hanging it.
  EXPECT_EQ(os_socket_set_receive_timeout(client_, 2000), 0);
  EXPECT_EQ(os_socket_set_send_timeout(client_, 2000), 0);

  ASSERT_EQ(os_socket_send(client_, "request", 7), 7);
  char buffer[16] = {};
  // The receive asks for 16 bytes but returns with the 7 that are there. No terminating zero was
  // sent, so the string below is built from the count.
  ASSERT_EQ(os_socket_receive(server_, buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer, 7), "request");

  ASSERT_EQ(os_socket_send(server_, "reply", 5), 5);
  ASSERT_EQ(os_socket_receive(client_, buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "reply");

  // The client's request has been read in full by now, so the connection ends in order and the
  // client sees 0. Closing with unread data could reset the connection and make that last receive
  // fail instead.
  os_socket_shutdown(server_);
  EXPECT_EQ(os_socket_close(server_), 0);
  server_ = OS_NO_SOCKET;
  EXPECT_EQ(os_socket_receive(client_, buffer, sizeof buffer), 0);
}

TEST_F(Sockets, ConnectToAPortWhereNothingListensFails) {
  // The listener's own port is used because it was certainly free to bind a moment ago, whereas a
  // fixed number might be in use on some machine.
  std::uint16_t closed_port = listener_.port;
  os_socket_close(listener_.socket);
  listener_.socket = OS_NO_SOCKET;
  client_ = os_socket_create();
  ASSERT_NE(client_, OS_NO_SOCKET);
  EXPECT_EQ(os_socket_connect(client_, loopback_, closed_port), 1);
}

// The program must live on to report the failure: no signal may end it.
TEST_F(Sockets, SendingAfterThePeerHasGoneFailsWithoutEndingTheProcess) {
  connect_pair();
  os_socket_close(server_);
  server_ = OS_NO_SOCKET;
  // Bounds each send in case the connection stops taking data without reporting an error.
  os_socket_set_send_timeout(client_, 1000);
  char block[4096] = {};
  long result = 0;
  // The first sends may still be taken in before the reset arrives.
  for (int attempt = 0; attempt < 100 && result >= 0; ++attempt) {
    // The peer answers data for a closed socket with a reset, and only a send after that fails.
    // The pauses give it time to arrive: 100 attempts of 10 ms allow about one second in all.
    result = os_socket_send(client_, block, sizeof block);
    if (result >= 0) os_pause(10);
  }
  EXPECT_EQ(result, -1);
}

TEST_F(Sockets, AReceiveWithNothingToReadGivesUpAfterItsTimeout) {
  connect_pair();
  ASSERT_EQ(os_socket_set_receive_timeout(client_, 200), 0);
  char buffer[8];
  auto start = std::chrono::steady_clock::now();
  // A time-out gives -1, which keeps it apart from the 0 of a peer that closed.
  EXPECT_EQ(os_socket_receive(client_, buffer, sizeof buffer), -1);
  auto waited = std::chrono::steady_clock::now() - start;
  // Half of the 200 ms asked for is enough to prove that the call waited, and leaves room for
  // coarse timers. The wide upper limit allows for a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(Sockets, InjectedFaultsFailTheChosenCallsOnly) {
  // The numbers are how many calls to let through and how many to fail after that. With 1, 1 the
  // first create works, the second fails, and the third, for client_ below, works again.
  os_inject_fault(OS_CALL_SOCKET, 1, 1);
  os_socket first = os_socket_create();
  EXPECT_NE(first, OS_NO_SOCKET);
  EXPECT_EQ(os_socket_create(), OS_NO_SOCKET);
  if (first != OS_NO_SOCKET) os_socket_close(first);

  client_ = os_socket_create();
  ASSERT_NE(client_, OS_NO_SOCKET);
  // Skips none, so the very next connect fails although the listener is up and would have taken
  // it.
  os_inject_fault(OS_CALL_CONNECT, 0, 1);
  EXPECT_EQ(os_socket_connect(client_, loopback_, listener_.port), 1);
  // Closed and reset because connect_pair puts a new socket in client_. Its connect also shows
  // that the fault is used up.
  os_socket_close(client_);
  client_ = OS_NO_SOCKET;

  connect_pair();
  os_inject_fault(OS_CALL_SEND, 0, 1);
  EXPECT_EQ(os_socket_send(client_, "x", 1), -1);
  EXPECT_EQ(os_socket_send(client_, "y", 1), 1);
  char buffer[4];
  // The waiting byte must survive the failed receive, so that the second call still returns it.
  os_inject_fault(OS_CALL_RECEIVE, 0, 1);
  EXPECT_EQ(os_socket_receive(server_, buffer, sizeof buffer), -1);
  EXPECT_EQ(os_socket_receive(server_, buffer, sizeof buffer), 1);
  EXPECT_EQ(buffer[0], 'y');  // the failed send sent nothing
}

std::uint32_t network_order(unsigned a, unsigned b, unsigned c, unsigned d) {
  unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                            static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  std::uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

TEST(Addresses, DottedAddressesParseAndOthersAreNone) {
  struct address_case {
    const char* text;
    std::uint32_t expected;
  };
  const address_case cases[] = {
      {"127.0.0.1", network_order(127, 0, 0, 1)},
      {"192.168.1.10", network_order(192, 168, 1, 10)},
      {"0.0.0.0", network_order(0, 0, 0, 0)},
      {"255.255.255.255", OS_ADDRESS_NONE},  // indistinguishable from "no address"
      {"1.2.3.256", OS_ADDRESS_NONE},
      {"server.example", OS_ADDRESS_NONE},
  };
  // A host name counts as no address here; looking names up is left to os_resolve_host.
  for (const address_case& c : cases) EXPECT_EQ(os_parse_address(c.text), c.expected) << c.text;
}

TEST(Addresses, LocalhostResolvesToTheLoopbackAddress) {
  ASSERT_EQ(os_net_startup(), 0);
  // A non-fatal check, so that the cleanup below still runs when it fails.
  EXPECT_EQ(os_resolve_host("localhost"), network_order(127, 0, 0, 1));
  os_net_cleanup();
}

// ---- Files ---------------------------------------------------------------------------------

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempTree : public testing::Test {
 protected:
  // Joins plain strings and leaves the relative part untouched, because the listing tests depend
  // on trailing separators, "." and wildcards arriving as written. An empty relative part gives
  // the root without a trailing separator.
  std::string path(const std::string& relative) const {
    return relative.empty() ? root_.string() : root_.string() + OS_SEPARATOR + relative;
  }
  // Binary mode keeps Windows from turning line ends into two bytes, which would change sizes. The
  // stream closes on return, so the content is in the file before the test looks at it.
  void write(const std::string& relative, const std::string& content) const {
    std::ofstream out(path(relative), std::ios::binary);
    out << content;
  }

  // Must stay above root_, whose initialiser calls dir_.path(): members are initialised in the
  // order they are declared.
  temp_dir dir_;
  const fs::path& root_ = dir_.path();
};

using Files = TempTree;

TEST_F(Files, ReadingGivesTheContentThenZeroAtTheEnd) {
  write("data.bin", "0123456789");
  os_file f = os_file_open_read(path("data.bin").c_str());
  ASSERT_NE(f, OS_NO_FILE);
  char buffer[16];
  ASSERT_EQ(os_file_read(f, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  // Asks for 16 bytes with 6 of the 10 left, so a short count is no error. Only the 0 that follows
  // marks the end, and it repeats.
  ASSERT_EQ(os_file_read(f, buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(os_file_read(f, buffer, sizeof buffer), 0);
  EXPECT_EQ(os_file_read(f, buffer, sizeof buffer), 0);
  os_file_close(f);
}

TEST_F(Files, AMissingFileDoesNotOpen) {
  EXPECT_EQ(os_file_open_read(path("missing").c_str()), OS_NO_FILE);
}

TEST_F(Files, AnInjectedReadFaultFailsOneReadAndLosesNoData) {
  write("data.bin", "abc");
  os_file f = os_file_open_read(path("data.bin").c_str());
  ASSERT_NE(f, OS_NO_FILE);
  char buffer[8];
  os_inject_fault(OS_CALL_READ, 0, 1);
  EXPECT_EQ(os_file_read(f, buffer, sizeof buffer), -1);
  // All three bytes come back, so the failed read did not move the file position.
  EXPECT_EQ(os_file_read(f, buffer, sizeof buffer), 3);
  // This fixture has no TearDown that clears faults, unlike Sockets, so the test does it.
  os_clear_faults();
  os_file_close(f);
}

TEST_F(Files, StatusGivesTypeAndSizeAndFindsNothingAtMissingOrWildcardPaths) {
  write("data.bin", std::string(1234, 'x'));
  fs::create_directory(path("sub"));

  os_status status;
  ASSERT_EQ(os_file_status(path("data.bin").c_str(), &status), 0);
  EXPECT_EQ(status.type, OS_TYPE_REGULAR);
  EXPECT_EQ(status.size, 1234u);
  ASSERT_EQ(os_file_status(path("sub").c_str(), &status), 0);
  EXPECT_EQ(status.type, OS_TYPE_DIRECTORY);
  // Zero is a rule of the platform layer: stat on a POSIX system usually reports some size for a
  // directory.
  EXPECT_EQ(status.size, 0u);

  // A path is taken as it stands: a wildcard matches nothing, and on Windows no name holds one.
  for (const char* relative : {"missing", "data.*", "data.bi?", "*"}) {
    // "data.*" and "data.bi?" would both find data.bin if the call searched, so OS_ABSENT shows
    // that it does not.
    EXPECT_EQ(os_file_status(path(relative).c_str(), &status), OS_ABSENT) << relative;
  }
}

TEST_F(Files, AFreshFileWasLastWrittenNowInLocalTime) {
  write("now.txt", "x");
  // Taken after the write, so the file's time normally lies slightly before it.
  std::time_t before = std::time(nullptr);
  os_status status;
  ASSERT_EQ(os_file_status(path("now.txt").c_str(), &status), 0);
  os_local_time local;
  os_local_time_of(status.last_write, &local);
  // Local times come in steps of two seconds, rounded down: a file written at second 7 shows
  // second 6.
  EXPECT_EQ(local.second % 2, 0);

  std::tm fields = {};
  // std::tm counts years from 1900 and months from 0, while os_local_time holds the full year and
  // months from 1.
  fields.tm_year = local.year - 1900;
  fields.tm_mon = local.month - 1;
  fields.tm_mday = local.day;
  fields.tm_hour = local.hour;
  fields.tm_min = local.minute;
  fields.tm_sec = local.second;
  // Lets mktime work out whether daylight-saving time applies; a fixed value could put the result
  // an hour off.
  fields.tm_isdst = -1;
  double apart = std::difftime(std::mktime(&fields), before);
  // apart is the file's time minus the clock's. Rounding down pushes it below zero, so the lower
  // limit is the wider one, yet a time-zone mistake would still far exceed either.
  EXPECT_LE(apart, 5.0);
  EXPECT_GE(apart, -10.0);
}

// ---- Listing -------------------------------------------------------------------------------

// Every name a listing yields, and what opening it returned.
struct listed {
  int result = 1;
  // A multiset, so that a name listed twice is seen as two and fails the comparison.
  std::multiset<std::string> names;
};

// Takes over the listing and closes it; a null one, from an open that failed, gives no names.
listed read_listing(int result, os_listing* listing) {
  listed read;
  read.result = result;
  if (listing == nullptr) return read;
  // The bound stops a listing that never reports its end from hanging the test.
  for (int bound = 0; bound < 1000; ++bound) {
    const os_entry* entry = os_listing_next(listing);
    if (entry == nullptr) break;
    read.names.insert(entry->name);
  }
  os_listing_close(listing);
  return read;
}

listed list(const std::string& pattern) {
  os_listing* listing = reinterpret_cast<os_listing*>(1);  // must be set, whatever the result
  int result = os_listing_open(pattern.c_str(), &listing);
  return read_listing(result, listing);
}

listed list_in(const std::string& directory, const char* mask) {
  os_listing* listing = reinterpret_cast<os_listing*>(1);
  int result = os_listing_open_in(directory.c_str(), mask, &listing);
  return read_listing(result, listing);
}

// Erasing by value removes every copy, so doubled dot entries go unnoticed here;
// DirectoryContentsIncludeTheDotEntriesOnce counts them.
std::multiset<std::string> without_dot_entries(std::multiset<std::string> names) {
  names.erase(".");
  names.erase("..");
  return names;
}

class Listing : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    for (const char* name : {"Upper.TXT", "lower.txt", "noext", "a.b.c", ".hidden"}) {
      write(name, "x");
    }
    // The directory has to exist before inner.txt is written, since opening a stream creates no
    // directories.
    fs::create_directory(path("sub"));
    write(std::string("sub") + OS_SEPARATOR + "inner.txt", "x");
  }
};

// The tree's top level as SetUp makes it, without inner.txt because listings do not descend. A new
// file in SetUp must be added here and changes the count of 8 in the entry type test.
const std::multiset<std::string> EVERYTHING = {"Upper.TXT", "lower.txt", "noext",
                                               "a.b.c",     ".hidden",   "sub"};

TEST_F(Listing, PatternsListTheEntriesTheWindowsRulesChoose) {
  // A string rather than a char: adding a char to the literal "sub" would move a pointer instead
  // of joining text.
  const std::string S(1, OS_SEPARATOR);
  struct listing_case {
    std::string pattern;  // relative to the tree; "" is the tree itself
    int result;
    std::multiset<std::string> names;  // "." and ".." left out
  };
  // In "?OWER.txt" the "?" takes one letter and the rest is compared without case, so lower.txt
  // matches and Upper.TXT, whose second letter is p, does not. In "*.c" the star runs across the
  // earlier dot of a.b.c.
  const listing_case cases[] = {
      {"*.txt", 0, {"Upper.TXT", "lower.txt"}},  // case does not matter
      {"*.TXT", 0, {"Upper.TXT", "lower.txt"}},
      {"*.*", 0, EVERYTHING},  // names without a dot too
      {"*", 0, EVERYTHING},
      {"noext.*", 0, {"noext"}},  // "X.*" takes "X" itself
      {"?OWER.txt", 0, {"lower.txt"}},
      {"a.b.*", 0, {"a.b.c"}},
      {"*.c", 0, {"a.b.c"}},
      {"*.hidden", 0, {".hidden"}},
      {"nothing*", OS_ABSENT, {}},
      {"lower.txt", 0, {"lower.txt"}},  // a plain file lists just itself
      {"", 0, EVERYTHING},              // a directory without wildcards lists its entries
      {"sub", 0, {"inner.txt"}},
      {"sub" + S, 0, {"inner.txt"}},
      {"sub" + S + ".", 0, {"inner.txt"}},
      {"sub" + S + "*.txt", 0, {"inner.txt"}},
      {"missing", OS_ABSENT, {}},
      {"missing" + S, OS_ABSENT, {}},
      {"missing" + S + "*", OS_ABSENT, {}},
      {"lower.txt" + S + "*", OS_ABSENT, {}},
      {"s*" + S + "inner.txt", OS_ABSENT, {}},  // wildcards only in the last component
  };
  for (const listing_case& c : cases) {
    listed result = list(path(c.pattern));
    EXPECT_EQ(result.result, c.result) << c.pattern;
    EXPECT_EQ(without_dot_entries(result.names), c.names) << c.pattern;
  }
}

// A directory's own name is no pattern; its mask follows the same rules as the last component
// of a pattern.
TEST_F(Listing, ADirectoryIsListedByItsNameWithAMask) {
  const std::string S(1, OS_SEPARATOR);
  struct listing_case {
    std::string directory;  // relative to the tree
    const char* mask;
    int result;
    std::multiset<std::string> names;  // "." and ".." left out
  };
  // Here "lower.txt" as the directory is absent, while the same name as a pattern or mask lists
  // the file. "s*" is absent too, though as a pattern it would match sub.
  const listing_case cases[] = {
      {"", nullptr, 0, EVERYTHING},
      {"", "*.txt", 0, {"Upper.TXT", "lower.txt"}},
      {"", "*.*", 0, EVERYTHING},
      {"", "?OWER.txt", 0, {"lower.txt"}},
      {"", ".", 0, EVERYTHING},
      {"", "lower.txt", 0, {"lower.txt"}},
      {"", "sub", 0, {"inner.txt"}},  // a plain mask that names a directory lists it
      {"", "nothing*", OS_ABSENT, {}},
      {"", "missing", OS_ABSENT, {}},
      {"sub", nullptr, 0, {"inner.txt"}},
      {"sub", "*.txt", 0, {"inner.txt"}},
      {"missing", nullptr, OS_ABSENT, {}},
      {"missing", "*", OS_ABSENT, {}},
      {"lower.txt", nullptr, OS_ABSENT, {}},
      {"lower.txt", "*", OS_ABSENT, {}},
      {"s*", nullptr, OS_ABSENT, {}},  // no directory of that name
      {"s*", "*.txt", OS_ABSENT, {}},
  };
  for (const listing_case& c : cases) {
    listed result = list_in(path(c.directory), c.mask);
    // A null mask means every entry and cannot be appended to a string, so it gets a label.
    std::string shown = c.directory + " " + (c.mask ? c.mask : "(every entry)");
    EXPECT_EQ(result.result, c.result) << shown;
    EXPECT_EQ(without_dot_entries(result.names), c.names) << shown;
  }
}

TEST_F(Listing, DirectoryContentsIncludeTheDotEntriesOnce) {
  const std::string S(1, OS_SEPARATOR);
  for (const std::string& pattern : {path(""), path("sub") + S, path("sub") + S + ".",
                                     path("sub") + S + "*.*", path("sub") + S + "*"}) {
    listed result = list(pattern);
    EXPECT_EQ(result.names.count("."), 1u) << pattern;
    EXPECT_EQ(result.names.count(".."), 1u) << pattern;
  }
  EXPECT_EQ(list(path("*.txt")).names.count("."), 0u);
  // The cast gives all three elements one type; a bare nullptr beside string literals would leave
  // the list's type undeducible.
  for (const char* mask : {static_cast<const char*>(nullptr), "*.*", "*"}) {
    listed result = list_in(path("sub"), mask);
    EXPECT_EQ(result.names.count("."), 1u) << (mask ? mask : "(every entry)");
    EXPECT_EQ(result.names.count(".."), 1u) << (mask ? mask : "(every entry)");
  }
}

TEST_F(Listing, EntryTypesSayFileOrDirectoryWhereKnown) {
  os_listing* listing = nullptr;
  os_listing_open(path("*").c_str(), &listing);
  ASSERT_NE(listing, nullptr);
  int seen = 0;
  while (const os_entry* entry = os_listing_next(listing)) {
    std::string name = entry->name;
    // Unknown is accepted because some file systems do not report a type along with the name.
    if (name == "sub" || name == "." || name == "..") {
      EXPECT_TRUE(entry->type == OS_TYPE_DIRECTORY || entry->type == OS_TYPE_UNKNOWN) << name;
    } else {
      EXPECT_TRUE(entry->type == OS_TYPE_REGULAR || entry->type == OS_TYPE_UNKNOWN) << name;
    }
    ++seen;
  }
  EXPECT_EQ(os_listing_next(listing), nullptr);  // stays at the end
  os_listing_close(listing);
  // The six names of EVERYTHING plus "." and "..".
  EXPECT_EQ(seen, 8);
}

// ---- Code pages ----------------------------------------------------------------------------

TEST(OemPath, AsciiPassesUnchangedWhenItFitsWithItsZero) {
  // The result counts the bytes without the zero, and a path that does not fit gives -1 rather
  // than a shortened one. "a/b.txt" needs 7 + 1 = 8 bytes, the whole buffer.
  char out[8];
  EXPECT_EQ(os_path_to_oem("dir\\a.txt", out, sizeof out), -1);  // 9 bytes and a zero
  EXPECT_EQ(os_path_to_oem("a/b.txt", out, sizeof out), 7);      // exactly fits
  EXPECT_STREQ(out, "a/b.txt");
  // Even an empty path needs one byte, for its zero.
  EXPECT_EQ(os_path_to_oem("", out, 1), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(os_path_to_oem("a", out, 1), -1);
}

}  // namespace
