#include "receiver/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <string>
#include <system_error>
#include <thread>

#include "receiver/output.h"
#include "receiver/store.h"

namespace {

// A failed accept (out of descriptors, say) is retried after this pause, not in a busy loop.
constexpr int ACCEPT_RETRY_MS = 100;

struct client {
  std::thread thread;
  std::atomic<bool> done{false};
};

// Joins the handlers that have finished; returns how many are still running.
std::size_t reap(std::list<client>& clients) {
  for (auto it = clients.begin(); it != clients.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = clients.erase(it);
    } else {
      ++it;
    }
  }
  return clients.size();
}

}  // namespace

void run_server(int listen_fd, const receiver_context& context, const server_settings& settings) {
  const int stop_fd = settings.connection.stop_fd;
  // Each finishing handler writes a byte here, so that a waiting accept loop wakes up.
  int finished[2];
  if (pipe2(finished, O_CLOEXEC | O_NONBLOCK) != 0) {
    print_line(stderr, "pipe: " + error_text(errno));
    return;
  }

  std::list<client> clients;
  unsigned long next_id = 1;
  for (;;) {
    bool room = reap(clients) < static_cast<std::size_t>(settings.max_clients);
    pollfd waits[3] = {{stop_fd, POLLIN, 0}, {finished[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
    int ready = poll(waits, room ? 3 : 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      print_line(stderr, "poll: " + error_text(errno));
      break;
    }
    if (waits[0].revents != 0) break;
    if (waits[1].revents != 0) {
      char drain[64];
      while (read(finished[0], drain, sizeof drain) > 0) {
      }
    }
    if (!room || waits[2].revents == 0) continue;

    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      print_line(stderr, "accept: " + error_text(errno));
      poll(waits, 1, ACCEPT_RETRY_MS);
      continue;
    }
    // Every request waits for its reply: no use holding a reply back to fill a segment.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    client& slot = clients.emplace_back();
    unsigned long id = next_id++;
    int wake = finished[1];
    try {
      slot.thread = std::thread([fd, id, wake, &slot, &context, &settings] {
        serve_connection(fd, id, context, settings.connection);
        slot.done.store(true);
        char byte = 1;
        [[maybe_unused]] ssize_t ignored = write(wake, &byte, 1);
      });
    } catch (const std::system_error& error) {
      print_line(stderr, "connection " + std::to_string(id) + ": no thread: " + error.what());
      close(fd);
      clients.pop_back();
    }
  }

  for (client& running : clients) running.thread.join();
  close(finished[0]);
  close(finished[1]);
}
