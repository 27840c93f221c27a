// Clients that send many requests before they read the replies (kelt with a window): replies in
// order and kept up with, the receiver's bounds when a client does not read them, and a close by
// the receiver that leaves the client every reply it was sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "stored_files.h"
#include "tests/support/raw_client.h"
#include "tests/support/receiver_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"
#include "transport/packet.h"

namespace fs = std::filesystem;

namespace {

// A stream of requests and the replies it is to get, in order.
struct conversation {
  std::string bytes;
  std::vector<std::int32_t> replies;

  void add(std::int32_t code, const std::string& payload, std::int32_t reply) {
    bytes += request_bytes(code, payload);
    replies.push_back(reply);
  }
  // A small file sent whole: NAME, INFO, DATA, END without waiting.
  void whole_file(const std::string& name, const std::string& content, std::int32_t info_reply,
                  std::int32_t name_reply = REPLY_OK) {
    const std::int32_t refused = name_reply == REPLY_OK ? info_reply : name_reply;
    add(PKT_NAME, name_payload(name), name_reply);
    add(PKT_INFO, info_payload(content.size()), refused);
    add(PKT_DATA, content, refused == REPLY_OK ? REPLY_OK : REPLY_FAIL);
    add(PKT_END, "", REPLY_OK);
  }
};

// What the receiver sent until it ended the connection, and how it ended it: with its side shut
// (the client reads the end of the stream), or with a reset.
struct received {
  std::vector<std::int32_t> replies;
  bool reset = false;
  bool ended = false;  // within the time given
};

// Reads until the receiver ends the connection, `wanted` replies have come, or nothing comes
// for `timeout_ms`.
received read_replies(int fd, int timeout_ms, std::size_t wanted = SIZE_MAX) {
  received got;
  std::string bytes;
  char chunk[65536];
  while (bytes.size() / HEADER_SIZE < wanted) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, timeout_ms) <= 0) break;
    ssize_t count = recv(fd, chunk, sizeof chunk, 0);
    if (count <= 0) {
      got.ended = true;
      got.reset = count < 0 && errno == ECONNRESET;
      break;
    }
    bytes.append(chunk, static_cast<std::size_t>(count));
  }
  for (std::size_t at = 0; at + HEADER_SIZE <= bytes.size(); at += HEADER_SIZE)
    got.replies.push_back(static_cast<std::int32_t>(
        load_u32(reinterpret_cast<const unsigned char*>(bytes.data()) + at + 4)));
  return got;
}

// Sends `bytes` on a thread of its own, so that the test may read (or not) meanwhile; each send
// waits 20 s at most. done() tells whether every byte went.
class sender {
 public:
  sender(int fd, const std::string& bytes) {
    timeval patience{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    thread_ = std::thread([this, fd, &bytes] {
      std::size_t at = 0;
      while (at < bytes.size()) {
        ssize_t sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent <= 0) break;
        at += static_cast<std::size_t>(sent);
      }
      all_sent_ = at == bytes.size();
    });
  }
  ~sender() { join(); }
  bool done() {
    join();
    return all_sent_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::thread thread_;
  bool all_sent_ = false;
};

// A connection to 127.0.0.1:`port` with a small receive buffer, so that replies the client
// leaves unread soon fill what the sockets hold; set before it connects, so that the window it
// offers is small from the start.
class small_window_connection {
 public:
  explicit small_window_connection(std::uint16_t port)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int size = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  }
  ~small_window_connection() { close(fd_); }
  small_window_connection(const small_window_connection&) = delete;
  small_window_connection& operator=(const small_window_connection&) = delete;
  int fd() const { return fd_; }
  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

class InFlightTest : public ::testing::Test {
 protected:
  fs::path root() const { return scratch_.path() / "root"; }
  std::vector<std::string> options(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), {"--root", root().string()});
    return more;
  }

  temp_dir scratch_;
};

std::string content_of(int file) { return "file " + std::to_string(file); }

// A thousand files sent whole, with one refused, one unchanged and one asked about first among
// them: every reply in order, the lines those of the files one by one, every other file stored.
TEST_F(InFlightTest, AThousandFilesInFlightGetTheirRepliesInOrderAroundARefusal) {
  constexpr int FILES = 1000;
  constexpr int REFUSED = 400;    // its name leaves the root
  constexpr int UNCHANGED = 600;  // stored before, with the same size and time
  constexpr int ASKED = 800;      // NAME, INFO and END with no data: the client thinks again
  receiver_process receiver(options());
  {
    raw_client first(receiver.port());
    ASSERT_TRUE(upload(first, "in\\f" + std::to_string(UNCHANGED), content_of(UNCHANGED)));
  }
  ASSERT_TRUE(receiver.next_line());

  conversation requests;
  std::vector<std::string> lines;
  for (int i = 0; i < FILES; ++i) {
    const std::string name = "in\\f" + std::to_string(i);
    if (i == REFUSED) {
      requests.whole_file("in\\..\\..\\f", content_of(i), REPLY_FAIL, REPLY_FAIL);
      lines.push_back("refused in\\..\\..\\f: parent directory in name");
    } else if (i == UNCHANGED) {
      requests.whole_file(name, std::string(content_of(i).size(), 's'), REPLY_SKIP);
      lines.push_back("skipped in/f" + std::to_string(i) + " (unchanged)");
    } else if (i == ASKED) {
      requests.add(PKT_NAME, name_payload(name), REPLY_OK);
      requests.add(PKT_INFO, info_payload(100), REPLY_OK);
      requests.add(PKT_END, "", REPLY_OK);
    } else {
      requests.whole_file(name, content_of(i), REPLY_OK);
      lines.push_back("stored in/f" + std::to_string(i) + " (" +
                      std::to_string(content_of(i).size()) + " bytes)");
    }
  }
  raw_client client(receiver.port());
  sender sending(client.fd(), requests.bytes);
  std::vector<std::int32_t> replies;
  while (replies.size() < requests.replies.size()) {
    std::optional<std::int32_t> reply = client.read_reply();
    if (!reply) break;
    replies.push_back(*reply);
  }
  EXPECT_TRUE(sending.done());
  EXPECT_EQ(replies, requests.replies);

  std::vector<std::string> shown;
  for (const std::string& line : receiver.lines(lines.size()))
    shown.push_back(without_client(line));
  ASSERT_EQ(shown.size(), lines.size());
  EXPECT_EQ(shown, lines);
  for (int i = 0; i < FILES; ++i) {
    const fs::path stored = root() / "in" / ("f" + std::to_string(i));
    if (i == ASKED || i == REFUSED)
      EXPECT_FALSE(fs::exists(stored)) << i;
    else
      EXPECT_EQ(read_file(stored), content_of(i)) << i;
  }
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  EXPECT_EQ(receiver.error_output(), "");
}

// A client that sends far more than the sockets hold before it reads a reply: the receiver goes on
// reading while it can and sends as the client reads, so that nothing waits for ever. One that
// then reads gets every reply, in order.
TEST_F(InFlightTest, AClientThatReadsItsRepliesLateGetsThemAll) {
  constexpr int FILES = 10000;  // empty files: 360,000 bytes of replies
  receiver_process receiver(options({"--idle-timeout", "20"}));
  conversation requests;
  for (int i = 0; i < FILES; ++i) {
    requests.add(PKT_NAME, name_payload("late\\e" + std::to_string(i)), REPLY_OK);
    requests.add(PKT_INFO, info_payload(0), REPLY_OK);
    requests.add(PKT_END, "", REPLY_OK);
  }
  small_window_connection late(receiver.port());
  ASSERT_TRUE(late.connected());
  sender sending(late.fd(), requests.bytes);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  received got = read_replies(late.fd(), 10000, requests.replies.size());
  EXPECT_TRUE(sending.done());
  EXPECT_EQ(got.replies.size(), requests.replies.size());
  EXPECT_TRUE(got.replies == requests.replies);
  EXPECT_EQ(list_tree(root() / "late").size(), std::size_t{FILES});
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

// One that never reads them is dropped once its replies have waited the idle time-out, having
// filled what the receiver holds for it, and the receiver serves others meanwhile.
TEST_F(InFlightTest, AClientThatNeverReadsItsRepliesIsDroppedAfterTheIdleTimeOut) {
  receiver_process receiver(options({"--idle-timeout", "5"}));
  raw_client first(receiver.port());
  ASSERT_TRUE(upload(first, "\\same.txt", "same"));
  // The same file again and again, skipped each time: cheap for the receiver, and a reply for
  // every request, 1,080,000 bytes of them.
  conversation requests;
  for (int i = 0; i < 30000; ++i) {
    requests.add(PKT_NAME, name_payload("\\same.txt"), REPLY_OK);
    requests.add(PKT_INFO, info_payload(4, 2021, 6, 15, 10, 20, 30), REPLY_SKIP);
    requests.add(PKT_END, "", REPLY_OK);
  }
  small_window_connection never(receiver.port());
  ASSERT_TRUE(never.connected());
  sender flooding(never.fd(), requests.bytes);
  raw_client other(receiver.port());
  EXPECT_TRUE(upload(other, "\\other.txt", "served"));
  EXPECT_EQ(read_file(root() / "other.txt"), "served");
  ASSERT_TRUE(receiver.wait_for_error("replies not read for 5 s, dropped", 30000))
      << receiver.error_output();
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

// Requests sent after one that makes the receiver close the connection (a request of a type it
// does not know) are read and dropped until the client closes: the client reads every reply to
// the requests before it, and then the end of the stream, not a reset that would destroy them.
// The client is slow to read, so that replies still wait at the receiver when it closes.
TEST_F(InFlightTest, AClientReadsEveryReplyBeforeTheRequestTheReceiverClosesOn) {
  receiver_process receiver(options());
  conversation requests;
  for (int i = 0; i < 2000; ++i)
    requests.whole_file("\\f" + std::to_string(i), std::string(1000, 'f'), REPLY_OK);
  const std::vector<std::int32_t> answered = requests.replies;
  requests.add(104, "what", REPLY_OK);
  for (int i = 0; i < 2000; ++i)
    requests.whole_file("\\after" + std::to_string(i), std::string(1000, 'a'), REPLY_OK);

  small_window_connection client(receiver.port());
  ASSERT_TRUE(client.connected());
  sender sending(client.fd(), requests.bytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  received got = read_replies(client.fd(), 10000);
  EXPECT_TRUE(got.ended);
  EXPECT_FALSE(got.reset);
  EXPECT_TRUE(got.replies == answered) << got.replies.size() << " replies";
  EXPECT_TRUE(receiver.wait_for_error(": closed: unknown request type 104"));
  EXPECT_EQ(list_tree(root()).size(), 2000u);
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

// A client that keeps files in flight through a drain: in the drain's last second the receiver
// ends the connection at a request's boundary, and the client reads the reply to every request
// the receiver took, then the end of the stream. Every file whose end was answered is stored, and
// none other.
TEST_F(InFlightTest, AtTheEndOfADrainAClientGetsTheReplyToEveryRequestTaken) {
  receiver_process receiver(options({"--drain-timeout", "2"}));
  raw_client client(receiver.port());
  std::atomic<bool> reading_done{false};
  std::thread sending([&] {
    // Fifty files at a time, a little apart: a window of 200 requests, a few thousand files in all.
    for (int batch = 0; !reading_done.load(); ++batch) {
      conversation files;
      for (int i = 0; i < 50; ++i)
        files.whole_file("\\b" + std::to_string(batch) + "f" + std::to_string(i), "drained",
                         REPLY_OK);
      if (send(client.fd(), files.bytes.data(), files.bytes.size(), MSG_NOSIGNAL) <= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  receiver.send_signal(SIGTERM);
  received got = read_replies(client.fd(), 10000);
  reading_done.store(true);
  shutdown(client.fd(), SHUT_RDWR);
  sending.join();

  EXPECT_TRUE(got.ended);
  EXPECT_FALSE(got.reset);
  EXPECT_GT(got.replies.size(), 4u * 50);
  EXPECT_EQ(std::count(got.replies.begin(), got.replies.end(), REPLY_OK),
            std::ptrdiff_t(got.replies.size()));
  EXPECT_EQ(receiver.wait_for_exit(), 0);
  // Four replies a file: those of the files whose end was answered.
  EXPECT_EQ(list_tree(root()).size(), got.replies.size() / 4);
  EXPECT_EQ(files_in_progress(root()), std::vector<std::string>{});
}

// The lines of files are written together, a short while after the first: a stored line still
// comes while the connection stays open and nothing else happens.
TEST_F(InFlightTest, AStoredLineIsWrittenWhileTheConnectionStaysOpen) {
  receiver_process receiver(options({"--idle-timeout", "60"}));
  raw_client client(receiver.port());
  ASSERT_TRUE(upload(client, "\\a.txt", "a"));
  const auto stored = std::chrono::steady_clock::now();
  EXPECT_EQ(without_client(receiver.next_line(20000)), "stored a.txt (1 bytes)");
  std::printf(
      "[ figures  ] the stored line came %.0f ms after the end's reply\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stored).count());
  EXPECT_TRUE(upload(client, "\\b.txt", "bb"));  // the connection was open all along
  EXPECT_EQ(without_client(receiver.next_line(20000)), "stored b.txt (2 bytes)");
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

}  // namespace
