// The calls kelt makes on its socket, counted and failed one at a time through the platform
// layer: without a window (KELT_WINDOW unset or 1) one send per request and one receive per
// reply, as always; with one, the requests that go together share a send. Losing the connection
// at any send or receive prints the lines and gives the result of losing it at that request
// without a window.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "tests/e2e/conversation_model.h"
#include "tests/support/client_runner.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "transfer/walk.h"
#include "transport/connection.h"
#include "transport/exchange.h"
#include "transport/window.h"

namespace {

struct run_result {
  std::vector<std::string> lines;
  int status;
  std::vector<std::string> names;  // NAME payloads as the server received them
  unsigned long sends, receives;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Walks `root` as kelt's main does, with `window`, a fault planned on the `fault_at`th call of
// `call` (none when `fault_at` is -1).
run_result walk_once(const std::string& root, int window, os_call call, int fault_at) {
  script_server server;
  g_server_address = os_parse_address("127.0.0.1");
  g_port = server.port();
  g_window = window;
  os_clear_faults();
  run_result run;
  EXPECT_EQ(open_connection(), 0);
  if (fault_at >= 0) os_inject_fault(call, fault_at, 1);
  testing::internal::CaptureStdout();
  run.status = walk_directory(root.c_str(), "*.*");
  run.lines = lines_of(testing::internal::GetCapturedStdout());
  run.sends = os_calls_made(OS_CALL_SEND);
  run.receives = os_calls_made(OS_CALL_RECEIVE);
  close_connection();
  os_clear_faults();
  g_window = 1;
  for (const auto& r : server.finish())
    if (r.code == PKT_NAME) run.names.push_back(r.text().substr(0, r.payload.size() - 1));
  return run;
}

class WindowCalls : public testing::Test {
 protected:
  void SetUp() override {
    os_net_startup();
    sizes_ = {{"three.bin", 2 * MAX_DATA + 7}, {"small.txt", 5}, {"empty.txt", 0}};
    for (const auto& [name, size] : sizes_) tree_.file(name, std::string(size, 'x'));
    // The files in the order the system lists them, learned from a clean run.
    for (const std::string& name : walk_once(tree_.root(), 1, OS_CALL_SEND, -1).names) {
      std::string base = name.substr(name.rfind('\\') + 1);
      files_.push_back({tree_.root() + "/" + base, name, sizes_.at(base)});
    }
    ASSERT_EQ(files_.size(), sizes_.size());
    clean_ = expected_run(files_, SIZE_MAX, {false, REPLY_OK}).requests;
  }
  void TearDown() override { os_net_cleanup(); }

  temp_dir tree_;
  std::map<std::string, std::uint64_t> sizes_;
  std::vector<model_file> files_;
  std::vector<std::string> clean_;
};

TEST_F(WindowCalls, WithoutAWindowEachRequestIsOneSendAndEachReplyOneReceive) {
  run_result run = walk_once(tree_.root(), 1, OS_CALL_SEND, -1);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.sends, clean_.size());
  EXPECT_EQ(run.receives, clean_.size());
}

TEST_F(WindowCalls, WithAWindowEachSmallFileGoesInOneSend) {
  run_result run = walk_once(tree_.root(), 8, OS_CALL_SEND, -1);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.lines.empty());
  // A file of four chunks or less goes whole, its requests together.
  EXPECT_EQ(run.sends, files_.size());
  EXPECT_EQ(run.receives, clean_.size());
}

TEST_F(WindowCalls, ALostConnectionAtAnyCallEndsTheRunAsWithoutAWindow) {
  for (int window : {1, 8}) {
    // The request each send begins with: with a window, a file's NAME.
    std::vector<std::size_t> first_of_send;
    for (std::size_t i = 0; i < clean_.size(); ++i)
      if (window == 1 || clean_[i][0] == 'N') first_of_send.push_back(i);
    for (os_call call : {OS_CALL_SEND, OS_CALL_RECEIVE}) {
      std::size_t calls = call == OS_CALL_SEND ? first_of_send.size() : clean_.size();
      for (std::size_t k = 0; k < calls; ++k) {
        std::size_t request = call == OS_CALL_SEND ? first_of_send[k] : k;
        SCOPED_TRACE("window " + std::to_string(window) +
                     (call == OS_CALL_SEND ? ", send " : ", receive ") + std::to_string(k) +
                     ", request " + clean_[request]);
        model_run expected = expected_run(files_, request, {true, 0});
        run_result run = walk_once(tree_.root(), window, call, static_cast<int>(k));
        EXPECT_EQ(run.lines, expected.lines);
        EXPECT_EQ(run.status, expected.exit_status);
      }
    }
  }
}

// A read that fails, at any read of the run: with a window the replies to the data already sent
// are judged first, and the run prints and ends as it does without one.
TEST_F(WindowCalls, AFailedReadAnywhereEndsTheRunAsWithoutAWindow) {
  unsigned long reads = 0;
  {
    run_result clean = walk_once(tree_.root(), 1, OS_CALL_SEND, -1);
    ASSERT_EQ(clean.status, 0);
    reads = 4 + files_.size();  // a read per chunk, and one more per file that finds its end
  }
  for (unsigned long k = 0; k < reads; ++k) {
    SCOPED_TRACE("read " + std::to_string(k));
    run_result without = walk_once(tree_.root(), 1, OS_CALL_READ, static_cast<int>(k));
    run_result with = walk_once(tree_.root(), 8, OS_CALL_READ, static_cast<int>(k));
    ASSERT_EQ(without.lines.size(), 1u);
    EXPECT_NE(without.lines[0].find(": error reading file."), std::string::npos);
    EXPECT_EQ(with.lines, without.lines);
    EXPECT_EQ(with.status, without.status);
    EXPECT_EQ(with.names, without.names);
  }
}

// A listener on 127.0.0.1 with the smallest receive buffer, and the one connection it accepts.
class stalled_server {
 public:
  stalled_server() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int smallest = 1;
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~stalled_server() {
    if (connection_ >= 0) close(connection_);
    close(listener_);
  }
  std::uint16_t port() const { return port_; }
  bool accept_one() {
    pollfd waiting = {listener_, POLLIN, 0};
    if (poll(&waiting, 1, 5000) != 1) return false;
    connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return connection_ >= 0;
  }
  // Everything the client sends until it closes, or until 5 s pass without a byte.
  std::string read_to_end() {
    std::string bytes;
    char buffer[65536];
    for (;;) {
      pollfd readable = {connection_, POLLIN, 0};
      if (poll(&readable, 1, 5000) != 1) break;
      ssize_t got = recv(connection_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
  }

 private:
  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
};

// A DATA request of a full payload of `fill` in g_packet, and its bytes as they go.
std::string data_request(char fill) {
  set_packet_code(g_packet, PKT_DATA);
  set_packet_length(g_packet, MAX_DATA);
  set_packet_magic(g_packet);
  std::memset(packet_payload(g_packet), fill, MAX_DATA);
  return std::string(reinterpret_cast<const char*>(g_packet.bytes), HEADER_SIZE + MAX_DATA);
}

// The server stops reading, and a send times out part of the way through a request: the bytes
// that went are a prefix of it, and nothing goes after them, though the server reads again and
// more requests are sent, since the server would read their bytes as the rest of the cut one.
TEST(WindowSend, NothingGoesAfterASendThatTimedOutPartWay) {
  os_net_startup();
  stalled_server server;
  g_server_address = os_parse_address("127.0.0.1");
  g_port = server.port();
  g_window = 8;
  ASSERT_EQ(open_connection(), 0);
  ASSERT_TRUE(server.accept_one());
  int smallest = 1;
  setsockopt(static_cast<int>(g_socket), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
  os_socket_set_send_timeout(g_socket, 100);

  const std::string cut = data_request('a');
  ASSERT_EQ(queue_request(), 0);
  EXPECT_EQ(send_queued_requests(), 1) << "a request larger than both buffers went whole";
  std::string received;
  std::thread reader([&] { received = server.read_to_end(); });
  const std::string after = data_request('b');
  ASSERT_EQ(queue_request(), 0);
  set_packet_code(g_packet, PKT_END);
  set_packet_length(g_packet, 0);
  ASSERT_EQ(queue_request(), 0);
  EXPECT_EQ(send_queued_requests(), 1);
  close_connection();
  reader.join();
  EXPECT_EQ(receive_next_reply(), 1);  // and the window forgets what it was owed
  g_window = 1;
  os_net_cleanup();

  EXPECT_GT(received.size(), 0u);
  EXPECT_LT(received.size(), cut.size());
  EXPECT_TRUE(cut.starts_with(received)) << received.size() << " bytes, not the cut request's";
}

}  // namespace
#endif
