#include "receiver/service/acceptor.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "receiver/base/text.h"
#include "receiver/service/client_name.h"
#include "receiver/service/proxy_protocol.h"
#include "receiver/view/metrics.h"
#include "receiver/view/output.h"

namespace {

// A failed accept (out of descriptors, say) is retried after this pause, not in a busy loop.
constexpr int ACCEPT_RETRY_MS = 100;

}  // namespace

std::size_t acceptor::open() {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->done.load()) {
      it->thread.join();
      forget(it->connection);
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
  return clients_.size();
}

void acceptor::forget(accepted_connection& connection) {
  connection.fd.reset();
  if (!connection.counted_as.empty()) per_address_.remove(connection.counted_as);
}

std::optional<accepted_connection> acceptor::accept_one(int listen_fd,
                                                        const settings_ptr& settings) {
  sockaddr_in peer{};
  socklen_t peer_size = sizeof peer;
  unique_fd fd(accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC));
  if (!fd.valid()) {
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK)
      return std::nullopt;
    const std::string why = error_text(errno);
    print_line(stderr, log_line("accept_failed", "accept: " + why).add("reason", why));
    pollfd none{-1, 0, 0};
    poll(&none, 1, ACCEPT_RETRY_MS);
    return std::nullopt;
  }
  accepted_connection connection{std::move(fd), peer, false, next_id_++, {}, settings};
  const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
  connection.relayed = in_blocks(settings->options.proxies, address);
  if (connection.relayed) return connection;
  connection_refusal code{};
  if (const char* why = admit(host_text(peer), address, settings->options, per_address_,
                              connection.counted_as, code)) {
    // The line goes out before the close, so that a client that sees the close can read the
    // refusal in the log.
    print_line(stderr,
               door_line({connection.id, peer_text(peer), host_text(peer)}, "refused", why, code));
    connection.fd.reset();
    return std::nullopt;
  }
  return connection;
}

namespace {

// Who an over-capacity connection is, as far as the accepting thread can tell without waiting:
// a proxy's client is known when its PROXY header has already arrived, as it nearly always has.
// Nullopt for a proxy's health check, which is no client refused.
std::optional<door_client> client_at_the_door(const accepted_connection& connection) {
  door_client client{connection.id, peer_text(connection.peer), host_text(connection.peer)};
  client_identity identity{client.client, ntohl(connection.peer.sin_addr.s_addr), {}};
  if (connection.relayed) {
    unsigned char header[PROXY_HEADER_MAX];
    const ssize_t seen = recv(connection.fd.get(), header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
    const proxy_result parsed =
        parse_proxy_header({header, seen > 0 ? static_cast<std::size_t>(seen) : 0});
    if (parsed.status == proxy_parse::done && !parsed.source) return std::nullopt;
    if (parsed.status != proxy_parse::done) {
      client.who = "a client not yet named via " + client.who;
      client.client.clear();
      return client;
    }
    const proxy_source& source = *parsed.source;
    client.who = source_text(source) + " via " + client.who;
    identity = {source.address, source.ipv4, source.certificate};
    client.client = source.address;
  }
  if (const auto& rules = connection.settings->options.clients) {
    if (!identity.certificate.empty())
      client.who += " as " + printable(identity.certificate, false);
    client.client = client_name(identity, place_client(*rules, identity));
  }
  return client;
}

}  // namespace

void acceptor::refuse_over_capacity(accepted_connection connection, std::size_t limit) {
  if (std::optional<door_client> refused = client_at_the_door(connection)) {
    count_connection_refused(connection_refusal::over_capacity);
    if (bursts_.refused(capacity_bursts::clock::now()))
      print_line(stderr, door_line(*refused, "refused",
                                   "over capacity (--max-clients " + std::to_string(limit) + ")",
                                   connection_refusal::over_capacity));
  }
  forget(connection);
}

void acceptor::report_refusals(bool room, bool stopping) {
  const std::optional<capacity_bursts::summary> burst =
      stopping ? bursts_.end() : bursts_.due(room, capacity_bursts::clock::now());
  if (!burst) return;
  const std::string text = "over capacity: " + std::to_string(burst->more) + " more " +
                           (burst->more == 1 ? "connection" : "connections") + " refused in " +
                           std::to_string(burst->seconds) + " s" +
                           (burst->still_full ? ", and still full" : "");
  print_line(stderr, log_line("over_capacity", text)
                         .add("refused", burst->more)
                         .add("seconds", burst->seconds)
                         .add_flag("still_full", burst->still_full));
}

void acceptor::serve_waiting(std::size_t limit) {
  while (!waiting_.empty() && open() < limit) {
    accepted_connection next = std::move(waiting_.front());
    waiting_.pop_front();
    serve(std::move(next));
  }
}

void acceptor::serve(accepted_connection connection) {
  // Every request waits for its reply: no use holding a reply back to fill a segment.
  int on = 1;
  setsockopt(connection.fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  client& slot = clients_.emplace_back();
  slot.connection = std::move(connection);
  try {
    slot.thread = std::thread([this, &slot] {
      handle_connection(slot.connection, per_address_, stopping_);
      slot.done.store(true);
      char byte = 1;
      [[maybe_unused]] ssize_t ignored = write(finished_fd_, &byte, 1);
    });
  } catch (const std::system_error& error) {
    count_connection_refused(connection_refusal::over_capacity);
    const std::string why = error.what();
    print_line(stderr,
               log_line("connection_refused",
                        "connection " + std::to_string(slot.connection.id) + ": no thread: " + why)
                   .add("connection", slot.connection.id)
                   .add("reason", "no thread: " + why)
                   .add("code", "over_capacity"));
    forget(slot.connection);
    clients_.pop_back();
  }
}

std::size_t acceptor::end_all() {
  std::size_t ended = waiting_.size();
  for (accepted_connection& left : waiting_) forget(left);
  waiting_.clear();
  stopping_.store(true);
  for (client& running : clients_)
    if (!running.done.load()) ++ended;
  for (client& running : clients_) shutdown(running.connection.fd.get(), SHUT_RDWR);
  for (client& running : clients_) running.thread.join();
  clients_.clear();
  return ended;
}
