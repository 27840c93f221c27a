// kelt's handling of whatever a server sends back. The input is the server's whole byte stream:
// it waits in one end of a socket pair whose other end is kelt's connection, and kelt walks a
// small directory until the connection is gone. What must hold for any input:
// - the walk ends, with the connection closed, once the replies run out;
// - every request sent is well formed, and exactly one request follows the last good reply: kelt
//   sends nothing after an exchange has failed;
// - no descriptor is left open.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/walk.h"
#include "transport/connection.h"
#include "transport/packet.h"

namespace {

std::string g_tree;
int g_free_descriptor = -1;  // the lowest free descriptor between inputs

void fail(const char* what) {
  std::fprintf(stderr, "reply_fuzzer: %s\n", what);
  std::abort();
}

// A file of two chunks, one of one, an empty one: every step of the conversation is reached.
void make_tree() {
  char pattern[] = "/tmp/kelt-reply-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) fail("mkdtemp");
  g_tree = pattern;
  std::ofstream(g_tree + "/two.bin", std::ios::binary) << std::string(MAX_DATA + 7, 't');
  std::ofstream(g_tree + "/one.txt", std::ios::binary) << "one";
  std::ofstream(g_tree + "/empty.txt", std::ios::binary);
}

void remove_tree() { std::filesystem::remove_all(g_tree); }

int lowest_free_descriptor() {
  int fd = dup(0);
  if (fd < 0) fail("dup");
  close(fd);
  return fd;
}

// How many replies at the start of `stream` a correct client accepts: whole 12-byte headers with
// the right magic and no payload.
std::size_t good_replies(const std::uint8_t* stream, std::size_t size) {
  std::size_t good = 0;
  for (std::size_t at = 0; at + HEADER_SIZE <= size; at += HEADER_SIZE, ++good)
    if (load_u32(stream + at) != PACKET_MAGIC || load_u32(stream + at + 8) != 0) break;
  return good;
}

// The server's side: one thread for the whole run reads everything kelt sends on the socket it is
// handed, until kelt closes its end, so that no send of kelt waits on a full socket buffer. The
// buffer keeps its capacity from one input to the next.
class request_reader {
 public:
  request_reader() : thread_([this] { run(); }) { thread_.detach(); }

  void start(int fd) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    done_ = false;
    changed_.notify_all();
  }

  const std::vector<unsigned char>& wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    return sent_;
  }

 private:
  void run() {
    static unsigned char buffer[65536];
    for (;;) {
      int fd;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return fd_ >= 0; });
        fd = fd_;
      }
      sent_.clear();
      for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        sent_.insert(sent_.end(), buffer, buffer + n);
      }
      std::lock_guard lock(mutex_);
      fd_ = -1;
      done_ = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;
  bool done_ = true;
  std::vector<unsigned char> sent_;
  std::thread thread_;
};

// Checks the form of every request sent; returns their number.
std::size_t count_requests(const std::vector<unsigned char>& sent) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < sent.size()) {
    if (sent.size() - at < HEADER_SIZE) fail("a request cut short");
    std::uint32_t magic = load_u32(&sent[at]);
    std::int32_t code = static_cast<std::int32_t>(load_u32(&sent[at + 4]));
    std::uint32_t length = load_u32(&sent[at + 8]);
    if (magic != PACKET_MAGIC) fail("a request with a wrong magic");
    if (code < PKT_NAME || code > PKT_END) fail("a request with an unknown code");
    if (length > MAX_DATA || sent.size() - at - HEADER_SIZE < length) fail("a bad length");
    if ((code == PKT_END && length != 0) || (code == PKT_INFO && length != INFO_SIZE) ||
        (code == PKT_DATA && length == 0) ||
        (code == PKT_NAME && (length == 0 || sent[at + 11 + length] != 0)))
      fail("a request whose payload does not fit its code");
    at += HEADER_SIZE + length;
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // kelt reports on standard output; the fuzzer's own output goes to standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("freopen");
  make_tree();
  std::atexit(remove_tree);
  g_free_descriptor = lowest_free_descriptor();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The socket buffer holds the whole stream and every request it can answer.
  if (size > 4096) return -1;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("socketpair");
  int server = ends[1];
  if (size > 0 && write(server, data, size) != static_cast<ssize_t>(size)) fail("write");
  shutdown(server, SHUT_WR);

  static request_reader* reader = new request_reader;
  reader->start(server);
  g_socket = ends[0];
  // Each pass makes at least one exchange, and each good one takes 12 bytes, so this ends.
  while (g_socket != OS_NO_SOCKET) walk_directory(g_tree.c_str(), "*.*");

  std::size_t requests = count_requests(reader->wait());
  if (requests != good_replies(data, size) + 1) fail("requests and good replies do not match");
  close(server);
  if (lowest_free_descriptor() != g_free_descriptor) fail("a descriptor left open");
  return 0;
}
