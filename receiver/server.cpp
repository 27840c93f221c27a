#include "receiver/server.h"

#include <arpa/inet.h>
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
#include <unordered_map>

#include "receiver/output.h"
#include "receiver/store.h"

namespace {

// A failed accept (out of descriptors, say) is retried after this pause, not in a busy loop.
constexpr int ACCEPT_RETRY_MS = 100;

// A connection and its handler. The socket is the server's: it is closed once the handler has
// been joined, so that a stop can shut down every socket still in use without a race.
struct client {
  std::thread thread;
  std::atomic<bool> done{false};
  int fd = -1;
  std::uint32_t address = 0;  // host byte order
};

// Connections open per client address; only the accepting thread touches it.
using address_counts = std::unordered_map<std::uint32_t, int>;

// Joins the handlers that have finished; returns how many are still running.
std::size_t reap(std::list<client>& clients, address_counts& per_address) {
  for (auto it = clients.begin(); it != clients.end();) {
    if (it->done.load()) {
      it->thread.join();
      close(it->fd);
      if (--per_address[it->address] <= 0) per_address.erase(it->address);
      it = clients.erase(it);
    } else {
      ++it;
    }
  }
  return clients.size();
}

std::string address_text(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

// Why a client from `address` is not served; nullptr when it is.
const char* refusal(std::uint32_t address, const server_settings& settings,
                    const address_counts& per_address) {
  if (!settings.allow.empty()) {
    bool allowed = false;
    for (const address_block& block : settings.allow) allowed = allowed || block.contains(address);
    if (!allowed) return "not in the allow list";
  }
  if (settings.max_per_address > 0) {
    auto open = per_address.find(address);
    if (open != per_address.end() && open->second >= settings.max_per_address)
      return "too many connections from this address";
  }
  return nullptr;
}

}  // namespace

void run_server(int listen_fd, const receiver_context& context, const server_settings& settings) {
  const int stop_fd = settings.connection.stop_fd;
  std::atomic<bool> stopping{false};
  connection_settings connection = settings.connection;
  connection.stopping = &stopping;
  // Each finishing handler writes a byte here, so that a waiting accept loop wakes up.
  int finished[2];
  if (pipe2(finished, O_CLOEXEC | O_NONBLOCK) != 0) {
    print_line(stderr, "pipe: " + error_text(errno));
    return;
  }

  std::list<client> clients;
  address_counts per_address;
  unsigned long next_id = 1;
  for (;;) {
    bool room = reap(clients, per_address) < static_cast<std::size_t>(settings.max_clients);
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

    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      print_line(stderr, "accept: " + error_text(errno));
      poll(waits, 1, ACCEPT_RETRY_MS);
      continue;
    }
    const std::string who = address_text(peer);
    const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
    unsigned long id = next_id++;
    if (const char* why = refusal(address, settings, per_address)) {
      close(fd);
      print_line(stderr, "connection " + std::to_string(id) + " from " + who + ": refused: " + why);
      continue;
    }
    // Every request waits for its reply: no use holding a reply back to fill a segment.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    client& slot = clients.emplace_back();
    slot.fd = fd;
    slot.address = address;
    ++per_address[address];
    int wake = finished[1];
    try {
      slot.thread = std::thread([fd, id, who, wake, &slot, &context, &connection] {
        serve_connection(fd, id, who, context, connection);
        slot.done.store(true);
        char byte = 1;
        [[maybe_unused]] ssize_t ignored = write(wake, &byte, 1);
      });
    } catch (const std::system_error& error) {
      print_line(stderr, "connection " + std::to_string(id) + ": no thread: " + error.what());
      close(fd);
      if (--per_address[address] <= 0) per_address.erase(address);
      clients.pop_back();
    }
  }

  // Every handler waiting in a receive wakes up to an end of stream and ends its connection.
  stopping.store(true);
  for (client& running : clients) shutdown(running.fd, SHUT_RDWR);
  for (client& running : clients) {
    running.thread.join();
    close(running.fd);
  }
  close(finished[0]);
  close(finished[1]);
}
