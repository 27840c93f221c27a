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
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "receiver/metrics.h"
#include "receiver/name_map.h"
#include "receiver/output.h"
#include "receiver/proxy_protocol.h"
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

std::string host_text(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

bool in_blocks(const std::vector<address_block>& blocks, std::uint32_t address) {
  for (const address_block& block : blocks)
    if (block.contains(address)) return true;
  return false;
}

// Why a client is not served; nullptr when it is, and then it is counted as `host` (the
// address without its port; `ipv4` empty for an IPv6 client a proxy relays).
const char* admit(const std::string& host, std::optional<std::uint32_t> ipv4,
                  const server_settings& settings, address_counts& per_address,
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

// A relayed client: the PROXY header that the proxy puts first, read without taking a byte past
// it, within the idle time-out. The client it names, or the proxy itself for a header that names
// none (a health check, and then `health_check` is set); nullopt, with `fault` set, when the
// connection must be closed.
std::optional<proxy_source> read_proxy_header(int fd, const sockaddr_in& proxy, int timeout_s,
                                              const char*& fault, bool& health_check) {
  unsigned char header[PROXY_HEADER_MAX];
  std::size_t have = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  fault = nullptr;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait{fd, POLLIN, 0};
    int ready = left.count() > 0 ? poll(&wait, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      fault = "no PROXY header in time";
      return std::nullopt;
    }
    // Looked at first, taken after: what follows the header is the client's own.
    ssize_t seen = recv(fd, header + have, sizeof header - have, MSG_PEEK);
    if (seen < 0 && errno == EINTR) continue;
    if (seen <= 0) {
      if (seen < 0 || have > 0) fault = "closed before its PROXY header was complete";
      return std::nullopt;
    }
    proxy_result parsed = parse_proxy_header({header, have + static_cast<std::size_t>(seen)});
    if (parsed.status == proxy_parse::bad) {
      fault = parsed.fault;
      return std::nullopt;
    }
    std::size_t take =
        parsed.status == proxy_parse::done ? parsed.size - have : static_cast<std::size_t>(seen);
    if (recv(fd, header + have, take, MSG_WAITALL) != static_cast<ssize_t>(take)) {
      fault = "closed before its PROXY header was complete";
      return std::nullopt;
    }
    have += take;
    if (parsed.status == proxy_parse::done) {
      if (parsed.source) return parsed.source;
      health_check = true;
      return proxy_source{
          host_text(proxy), ntohs(proxy.sin_port), ntohl(proxy.sin_addr.s_addr), {}};
    }
  }
}

// The folder the rules give a client, opened below the root (made when missing); false, with a
// line and a count, when the client is refused. A proxy's health check that no rule matches is
// closed without either: it was never going to send a file.
bool take_folder(const client_rules& rules, const client_identity& identity, bool health_check,
                 const std::string& label, const receiver_context& context, client_folder& folder) {
  client_placement placed = place_client(rules, identity);
  if (placed.rule == nullptr) {
    if (!health_check) {
      count_connection_refused(connection_refusal::no_rule);
      print_line(stderr, label + ": refused: no rule for this client");
    }
    return false;
  }
  std::string fault = placed.fault;
  if (fault.empty() && !context.discard) {
    folder.fd = open_folder(context.store.root_fd, placed.folder, context.store.sync, fault);
    if (folder.fd < 0) fault = "folder " + placed.folder_text + ": " + fault;
  }
  if (!fault.empty()) {
    count_connection_refused(connection_refusal::folder);
    print_line(stderr, label + ": refused: " + fault + " (rule at " + rules.file + ":" +
                           std::to_string(placed.rule->line) + ")");
    return false;
  }
  folder.name = placed.folder_text;
  return true;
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
    const std::string host = host_text(peer);
    const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
    const bool relayed = in_blocks(settings.proxies, address);
    unsigned long id = next_id++;
    std::string counted_as;
    if (!relayed) {
      const std::string who = host + ":" + std::to_string(ntohs(peer.sin_port));
      if (const char* why = admit(host, address, settings, per_address, counted_as)) {
        close(fd);
        print_line(stderr,
                   "connection " + std::to_string(id) + " from " + who + ": refused: " + why);
        continue;
      }
    }
    // Every request waits for its reply: no use holding a reply back to fill a segment.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    client& slot = clients.emplace_back();
    slot.fd = fd;
    slot.counted_as = counted_as;
    int wake = finished[1];
    // The rules in force when the client came: its own for its whole connection.
    std::shared_ptr<const client_rules> rules = settings.clients;
    try {
      slot.thread = std::thread([fd, id, peer, relayed, wake, rules, &slot, &context, &connection,
                                 &settings, &per_address] {
        std::string who = host_text(peer) + ":" + std::to_string(ntohs(peer.sin_port));
        client_identity identity{host_text(peer), ntohl(peer.sin_addr.s_addr), {}};
        bool serve = true;
        bool health_check = false;
        if (relayed) {
          const std::string label = "connection " + std::to_string(id) + " from " + who;
          const char* fault = nullptr;
          std::optional<proxy_source> source =
              read_proxy_header(fd, peer, connection.idle_timeout_seconds, fault, health_check);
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
                    admit(source->address, source->ipv4, settings, per_address, slot.counted_as)) {
              print_line(stderr, "connection " + std::to_string(id) + " from " + real + " via " +
                                     who + ": refused: " + why);
              serve = false;
            }
            who = real + " via " + who;
            identity = {source->address, source->ipv4, source->certificate};
          }
        }
        client_folder folder;
        if (serve && rules) {
          if (!identity.certificate.empty()) who += " as " + printable(identity.certificate, false);
          serve = take_folder(*rules, identity, health_check,
                              "connection " + std::to_string(id) + " from " + who, context, folder);
        }
        if (serve) {
          count_connection_accepted();
          serve_connection(fd, id, who, folder, context, connection);
        }
        if (folder.fd >= 0) close(folder.fd);
        shutdown(fd, SHUT_RDWR);
        slot.done.store(true);
        char byte = 1;
        [[maybe_unused]] ssize_t ignored = write(wake, &byte, 1);
      });
    } catch (const std::system_error& error) {
      count_connection_refused(connection_refusal::over_capacity);
      print_line(stderr, "connection " + std::to_string(id) + ": no thread: " + error.what());
      close(fd);
      if (!counted_as.empty()) per_address.remove(counted_as);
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
