// A recording relay for the deployment tests: listens on 127.0.0.1 (a free port, printed as
// "listening on 127.0.0.1:PORT"), relays every connection to 127.0.0.1:UPSTREAM, and appends
// every byte it passes to RECORD. It stops by itself after SECONDS.
//   kelt_test_tap UPSTREAM RECORD SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex g_record_lock;
std::FILE* g_record = nullptr;

void record(const char* bytes, std::size_t size) {
  std::lock_guard guard(g_record_lock);
  std::fwrite(bytes, 1, size, g_record);
  std::fflush(g_record);
}

bool send_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Copies both ways until either side closes.
void relay(int client, std::uint16_t upstream_port) {
  int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(upstream_port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[65536];
    for (bool open = true; open;) {
      if (poll(ends, 2, -1) < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (ends[i].revents == 0) continue;
        ssize_t count = recv(ends[i].fd, buffer, sizeof buffer, 0);
        open = count > 0 && send_all(ends[1 - i].fd, buffer, static_cast<std::size_t>(count));
        if (count > 0) record(buffer, static_cast<std::size_t>(count));
      }
    }
  }
  close(upstream);
  close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kelt_test_tap UPSTREAM RECORD SECONDS\n");
    return 2;
  }
  auto upstream_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  g_record = std::fopen(argv[2], "ab");
  int seconds = std::atoi(argv[3]);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (g_record == nullptr || listener < 0 ||
      bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    std::perror("kelt_test_tap");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", ntohs(at.sin_port));
  std::fflush(stdout);
  // The whole process ends at the deadline, whatever its relays are doing.
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::_Exit(0);
  }).detach();
  for (;;) {
    int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) std::thread(relay, client, upstream_port).detach();
  }
}
