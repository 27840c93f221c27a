#include "receiver/service/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "receiver/conversation/name_map.h"
#include "receiver/conversation/store.h"
#include "receiver/service/admission.h"
#include "receiver/service/clients.h"
#include "receiver/service/connection.h"
#include "receiver/service/proxy_protocol.h"
#include "receiver/service/signals.h"
#include "receiver/view/metrics.h"
#include "receiver/view/output.h"

namespace {

// A failed accept (out of descriptors, say) is retried after this pause, not in a busy loop.
constexpr int ACCEPT_RETRY_MS = 100;

// When the receiver stops taking connections, the handshakes already under way are let in until
// none has come for this long (at most HANDOVER_MAX_MS in all), then the socket is closed.
constexpr int HANDOVER_QUIET_MS = 100;
constexpr int HANDOVER_MAX_MS = 1000;

using server_clock = std::chrono::steady_clock;

// A connection and its handler. The socket is the server's: it is closed once the handler has
// been joined, so that a stop can shut down every socket still in use without a race.
struct client {
  std::thread thread;
  std::atomic<bool> done{false};
  int fd = -1;
  std::string counted_as;  // the key the connection holds in the per-address counts, if any
};

// Connections open per client address. The accepting thread counts direct clients, a handler
// the clients a proxy relays (known only once its header is read): a lock, taken once when a
// connection starts and once when it ends, never per file.
class address_counts {
 public:
  // Counts one more connection from `address`, unless it already has `limit` (0: no limit).
  bool add(const std::string& address, int limit) {
    std::lock_guard guard(lock_);
    int& open = counts_[address];
    if (limit > 0 && open >= limit) {
      if (open == 0) counts_.erase(address);
      return false;
    }
    ++open;
    return true;
  }
  void remove(const std::string& address) {
    std::lock_guard guard(lock_);
    auto it = counts_.find(address);
    if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
  }

 private:
  std::mutex lock_;
  std::unordered_map<std::string, int> counts_;
};

// Joins the handlers that have finished; returns how many are still running.
std::size_t reap(std::list<client>& clients, address_counts& per_address) {
  for (auto it = clients.begin(); it != clients.end();) {
    if (it->done.load()) {
      it->thread.join();
      close(it->fd);
      if (!it->counted_as.empty()) per_address.remove(it->counted_as);
      it = clients.erase(it);
    } else {
      ++it;
    }
  }
  return clients.size();
}

bool in_blocks(const std::vector<address_block>& blocks, std::uint32_t address) {
  for (const address_block& block : blocks)
    if (block.contains(address)) return true;
  return false;
}

// Why a client is not served; nullptr when it is, and then it is counted as `host` (the
// address without its port; `ipv4` empty for an IPv6 client a proxy relays).
const char* admit(const std::string& host, std::optional<std::uint32_t> ipv4,
                  const receiver_options& settings, address_counts& per_address,
                  std::string& counted_as) {
  if (!settings.allow.empty() && !(ipv4 && in_blocks(settings.allow, *ipv4))) {
    count_connection_refused(connection_refusal::allow_list);
    return "not in the allow list";
  }
  if (!per_address.add(host, settings.max_per_address)) {
    count_connection_refused(connection_refusal::per_address_limit);
    return "too many connections from this address";
  }
  counted_as = host;
  return nullptr;
}

// Drops every segment that would open a connection (SYN without ACK) and lets all others
// through, the last step of a handshake under way among them. A new client's connection attempt
// then goes unanswered until the socket is closed, and is refused from then on.
bool refuse_new_handshakes(int listen_fd) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),  // the TCP flags, the header's 14th byte
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return setsockopt(listen_fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

std::string connections_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " connection" : " connections");
}

// A connection accepted and admitted, not yet handed to a handler: while the receiver stops
// taking connections, those still in the listen queue are taken in and wait here for room.
struct admitted {
  int fd = -1;
  sockaddr_in peer{};
  bool relayed = false;
  unsigned long id = 0;
  std::string counted_as;
  settings_ptr settings;
};

class acceptor {
 public:
  acceptor(int finished_fd, address_counts& per_address, std::atomic<bool>& stopping)
      : finished_fd_(finished_fd), per_address_(per_address), stopping_(stopping) {}

  std::size_t open() { return reap(clients_, per_address_); }
  std::size_t waiting() const { return waiting_.size(); }

  // Takes the next connection off `listen_fd`; nullopt when there was none, or it was refused.
  std::optional<admitted> accept_one(int listen_fd, const settings_ptr& settings) {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK)
        return std::nullopt;
      print_line(stderr, "accept: " + error_text(errno));
      pollfd none{-1, 0, 0};
      poll(&none, 1, ACCEPT_RETRY_MS);
      return std::nullopt;
    }
    admitted connection{fd, peer, false, next_id_++, {}, settings};
    const std::string host = host_text(peer);
    const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
    connection.relayed = in_blocks(settings->options.proxies, address);
    if (!connection.relayed) {
      const std::string who = host + ":" + std::to_string(ntohs(peer.sin_port));
      if (const char* why =
              admit(host, address, settings->options, per_address_, connection.counted_as)) {
        // The line goes out before the close, so that a client that sees the close can read
        // the refusal in the log.
        print_line(stderr, "connection " + std::to_string(connection.id) + " from " + who +
                               ": refused: " + why);
        close(fd);
        return std::nullopt;
      }
    }
    return connection;
  }

  void wait(admitted connection) { waiting_.push_back(std::move(connection)); }
  // Hands waiting connections to handlers while fewer than `limit` are served.
  void serve_waiting(std::size_t limit) {
    while (!waiting_.empty() && open() < limit) {
      admitted next = std::move(waiting_.front());
      waiting_.pop_front();
      serve(std::move(next));
    }
  }

  void serve(admitted connection);

  // Ends every connection: each handler waiting in a receive wakes up to an end of stream.
  // Returns how many there were.
  std::size_t end_all() {
    std::size_t ended = waiting_.size();
    for (admitted& left : waiting_) {
      close(left.fd);
      if (!left.counted_as.empty()) per_address_.remove(left.counted_as);
    }
    waiting_.clear();
    stopping_.store(true);
    for (client& running : clients_)
      if (!running.done.load()) ++ended;
    for (client& running : clients_) shutdown(running.fd, SHUT_RDWR);
    for (client& running : clients_) {
      running.thread.join();
      close(running.fd);
    }
    clients_.clear();
    return ended;
  }

 private:
  int finished_fd_;
  address_counts& per_address_;
  std::atomic<bool>& stopping_;
  std::list<client> clients_;
  std::deque<admitted> waiting_;
  unsigned long next_id_ = 1;
};

void acceptor::serve(admitted connection) {
  // Every request waits for its reply: no use holding a reply back to fill a segment.
  int on = 1;
  setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  client& slot = clients_.emplace_back();
  slot.fd = connection.fd;
  slot.counted_as = connection.counted_as;
  const int fd = connection.fd;
  const unsigned long id = connection.id;
  try {
    slot.thread = std::thread([fd, id, peer = connection.peer, relayed = connection.relayed,
                               wake = finished_fd_, settings = connection.settings, &slot,
                               &per_address = per_address_, &stopping = stopping_] {
      const receiver_options& options = settings->options;
      connection_settings per_connection;
      per_connection.stopping = &stopping;
      per_connection.idle_timeout_seconds = options.idle_timeout;
      per_connection.summary = options.summary;
      std::string who = host_text(peer) + ":" + std::to_string(ntohs(peer.sin_port));
      client_identity identity{host_text(peer), ntohl(peer.sin_addr.s_addr), {}};
      bool serve = true;
      bool health_check = false;
      if (relayed) {
        const std::string label = "connection " + std::to_string(id) + " from " + who;
        const char* fault = nullptr;
        std::optional<proxy_source> source =
            read_proxy_header(fd, peer, per_connection.idle_timeout_seconds, fault, health_check);
        serve = source.has_value();
        // A proxy that connects and leaves without a byte (a health check) is no refusal.
        if (!source && fault != nullptr) {
          count_connection_refused(connection_refusal::proxy_header);
          print_line(stderr, label + ": closed: " + fault);
        }
        if (source) {
          std::string real = source->address.find(':') == std::string::npos
                                 ? source->address + ":" + std::to_string(source->port)
                                 : "[" + source->address + "]:" + std::to_string(source->port);
          if (const char* why =
                  admit(source->address, source->ipv4, options, per_address, slot.counted_as)) {
            print_line(stderr, "connection " + std::to_string(id) + " from " + real + " via " +
                                   who + ": refused: " + why);
            serve = false;
          }
          who = real + " via " + who;
          identity = {source->address, source->ipv4, source->certificate};
        }
      }
      client_folder folder;
      if (serve && options.clients) {
        if (!identity.certificate.empty()) who += " as " + printable(identity.certificate, false);
        serve = take_folder(*options.clients, identity, health_check,
                            "connection " + std::to_string(id) + " from " + who, settings->context,
                            folder);
      }
      if (serve) {
        count_connection_accepted();
        serve_connection(fd, id, who, folder, settings->context, per_connection);
      }
      shutdown(fd, SHUT_RDWR);
      slot.done.store(true);
      char byte = 1;
      [[maybe_unused]] ssize_t ignored = write(wake, &byte, 1);
    });
  } catch (const std::system_error& error) {
    count_connection_refused(connection_refusal::over_capacity);
    print_line(stderr, "connection " + std::to_string(id) + ": no thread: " + error.what());
    close(fd);
    if (!connection.counted_as.empty()) per_address_.remove(connection.counted_as);
    clients_.pop_back();
  }
}

// Stops taking connections: new handshakes are refused, the connections that already reached
// the listen queue (and handshakes under way) are taken in to wait for a handler, and the socket
// is closed, so that a balancer's health check fails and another receiver can bind the port.
void close_listener(int& listen_fd, acceptor& connections, const settings_ptr& settings) {
  refuse_new_handshakes(listen_fd);
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  const auto give_up = server_clock::now() + std::chrono::milliseconds(HANDOVER_MAX_MS);
  for (;;) {
    while (std::optional<admitted> connection = connections.accept_one(listen_fd, settings))
      connections.wait(std::move(*connection));
    auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - server_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{listen_fd, POLLIN, 0};
    int ready = poll(&wait, 1, std::min<int>(HANDOVER_QUIET_MS, static_cast<int>(left.count())));
    if (ready == 0) break;
    if (ready < 0 && errno != EINTR) break;
  }
  close(listen_fd);
  listen_fd = -1;
}

}  // namespace

void run_server(int listen_fd, settings_ptr settings, const server_hooks& hooks) {
  std::atomic<bool> stopping{false};
  // Each finishing handler writes a byte here, so that a waiting accept loop wakes up.
  int finished[2];
  if (pipe2(finished, O_CLOEXEC | O_NONBLOCK) != 0) {
    print_line(stderr, "pipe: " + error_text(errno));
    close(listen_fd);
    return;
  }
  address_counts per_address;
  acceptor connections(finished[1], per_address, stopping);

  bool draining = false;
  server_clock::time_point drain_deadline;
  const char* ended_by = nullptr;  // why the connections left are ended, once they are
  auto next_tick = server_clock::now() + std::chrono::milliseconds(std::max(hooks.tick_ms, 0));
  for (;;) {
    const std::size_t limit = static_cast<std::size_t>(settings->options.max_clients);
    connections.serve_waiting(limit);
    const std::size_t open = connections.open();
    if (draining && open == 0 && connections.waiting() == 0) break;
    const bool room = open < limit;

    auto now = server_clock::now();
    int timeout = -1;
    if (hooks.tick_ms >= 0)
      timeout = static_cast<int>(
          std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(next_tick - now).count()));
    if (draining) {
      int left = static_cast<int>(std::max<long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(drain_deadline - now).count()));
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    pollfd waits[3] = {
        {hooks.signal_fd, POLLIN, 0}, {finished[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
    int ready = poll(waits, listen_fd >= 0 && room ? 3 : 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      print_line(stderr, "poll: " + error_text(errno));
      ended_by = "at once";
      break;
    }
    for (received_signal signal = take_signal(); signal != received_signal::none;
         signal = take_signal()) {
      if (signal == received_signal::hangup) {
        if (draining)
          print_line(stderr, "reload: not while draining; the settings stay");
        else
          settings = hooks.reload(settings, connections.open() + connections.waiting());
      } else if (signal == received_signal::terminate && !draining) {
        close_listener(listen_fd, connections, settings);
        draining = true;
        metrics_draining();
        const std::size_t left = connections.open() + connections.waiting();
        drain_deadline =
            server_clock::now() + std::chrono::seconds(settings->options.drain_timeout);
        print_line(stdout, "draining: " + connections_text(left) + " open, ended in " +
                               std::to_string(settings->options.drain_timeout) +
                               " s at the latest");
        if (hooks.stopping) hooks.stopping(left);
      } else {
        ended_by = "at once";  // SIGINT, or a second SIGTERM
      }
    }
    if (ended_by != nullptr) break;
    if (draining && server_clock::now() >= drain_deadline) {
      ended_by = "at the drain time-out";
      break;
    }
    if (waits[1].revents != 0) {
      char drain[64];
      while (read(finished[0], drain, sizeof drain) > 0) {
      }
    }
    if (hooks.tick_ms >= 0 && server_clock::now() >= next_tick) {
      hooks.tick(connections.open() + connections.waiting(), draining);
      next_tick = server_clock::now() + std::chrono::milliseconds(hooks.tick_ms);
    }
    if (listen_fd >= 0 && room && (waits[2].revents & POLLIN) != 0)
      if (std::optional<admitted> connection = connections.accept_one(listen_fd, settings))
        connections.serve(std::move(*connection));
  }

  if (listen_fd >= 0) {
    refuse_new_handshakes(listen_fd);
    close(listen_fd);
    if (hooks.stopping) hooks.stopping(connections.open() + connections.waiting());
  }
  std::size_t ended = connections.end_all();
  if (ended_by == nullptr)
    print_line(stdout, "drained: every connection finished");
  else
    print_line(stdout,
               std::string("stopped ") + ended_by + ": " + connections_text(ended) + " ended");
  close(finished[0]);
  close(finished[1]);
}
