// The bench's server: listens on 127.0.0.1 (a port of the system's choosing, printed as
// "port N" on the first line), takes one connection at a time, answers every request with
// status 0 unless the connection began with the raw marker, throws the data away, and prints one
// line of counts when a connection ends. Stops on SIGTERM, after --idle seconds without a
// connection or without a byte on one, and after --lifetime seconds in any case.
//
//   bench_sink [--idle SECONDS] [--lifetime SECONDS]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tally.h"

namespace {

using steady = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void on_terminate(int) { g_stop = 1; }

constexpr std::size_t RECEIVE_SIZE = 256 * 1024;
constexpr int WAIT_STEP_MS = 500;  // how often a wait looks at the stop flag and the clocks

struct limits {
  double idle_seconds = 30;
  double lifetime_seconds = 7200;
  steady::time_point started = steady::now();
  bool expired() const {
    return g_stop || steady::now() - started > std::chrono::duration<double>(lifetime_seconds);
  }
};

bool send_all(int s, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t sent = send(s, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Answers each completed request with a bare header of status 0.
bool send_replies(int s, std::size_t count) {
  static unsigned char replies[16 * HEADER_SIZE];
  static bool built = false;
  if (!built) {
    for (std::size_t i = 0; i < 16; ++i) {
      store_u32(replies + i * HEADER_SIZE, PACKET_MAGIC);
      store_u32(replies + i * HEADER_SIZE + 4, static_cast<std::uint32_t>(REPLY_OK));
      store_u32(replies + i * HEADER_SIZE + 8, 0);
    }
    built = true;
  }
  while (count > 0) {
    std::size_t now = count < 16 ? count : 16;
    if (!send_all(s, replies, now * HEADER_SIZE)) return false;
    count -= now;
  }
  return true;
}

const char* mode_name(stream_mode mode) {
  switch (mode) {
    case stream_mode::exchange:
      return "exchange";
    case stream_mode::raw:
      return "raw";
    default:
      return "none";
  }
}

void serve(int s, const limits& limit) {
  static unsigned char buffer[RECEIVE_SIZE];
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A receive time-out rather than poll() keeps the sink at one system call per request.
  timeval step{0, WAIT_STEP_MS * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);

  tally t;
  auto last_byte = steady::now();
  bool lost = false;
  while (!t.broken && !lost && !limit.expired()) {
    ssize_t got = recv(s, buffer, sizeof buffer, 0);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (steady::now() - last_byte > std::chrono::duration<double>(limit.idle_seconds)) {
        lost = true;
      }
      continue;
    }
    last_byte = steady::now();
    std::size_t completed = tally_feed(t, buffer, static_cast<std::size_t>(got));
    if (t.mode == stream_mode::exchange && completed > 0 && !send_replies(s, completed)) break;
  }
  tally_finish(t);
  if (lost) ++t.counts.errors;
  std::printf("mode=%s %s\n", mode_name(t.mode), format_counts(t.counts).c_str());
  std::fflush(stdout);
}

int listen_on_loopback() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 4) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int bound_port(int s) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  limits limit;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--idle") {
      limit.idle_seconds = std::atof(argv[i + 1]);
    } else if (option == "--lifetime") {
      limit.lifetime_seconds = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "bench_sink: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  struct sigaction action {};
  action.sa_handler = on_terminate;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  int listener = listen_on_loopback();
  if (listener < 0) {
    std::perror("bench_sink: listen");
    return 1;
  }
  std::printf("port %d\n", bound_port(listener));
  std::fflush(stdout);

  auto last_connection = steady::now();
  while (!limit.expired()) {
    pollfd waiting{listener, POLLIN, 0};
    int ready = poll(&waiting, 1, WAIT_STEP_MS);
    if (ready <= 0) {
      if (steady::now() - last_connection > std::chrono::duration<double>(limit.idle_seconds)) {
        break;
      }
      continue;
    }
    int s = accept(listener, nullptr, nullptr);
    if (s < 0) continue;
    serve(s, limit);
    close(s);
    last_connection = steady::now();
  }
  close(listener);
  return 0;
}
