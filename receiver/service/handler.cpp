#include "receiver/service/handler.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include "receiver/service/client_name.h"
#include "receiver/service/client_record.h"
#include "receiver/service/proxy_protocol.h"
#include "receiver/view/metrics.h"
#include "receiver/view/output.h"

namespace {

// Who a connection's client is, as its lines name it.
struct client_seen {
  std::string who;  // ADDR:PORT, then " via " the proxy's when relayed
  client_identity identity;
  bool health_check = false;  // a proxy's header that names no client
};

// The PROXY header that the proxy puts first, read without taking a byte past it, within the
// idle time-out. The client it names, or the proxy itself for a header that names none (a
// health check, and then `health_check` is set); nullopt, with `fault` set, when the connection
// must be closed.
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

// A relayed connection's client, from the header its proxy sends, admitted as a direct client
// is at the door; false when the connection is to be closed.
bool take_relayed_client(accepted_connection& connection, address_counts& per_address,
                         client_seen& client) {
  const receiver_options& options = connection.settings->options;
  const char* fault = nullptr;
  std::optional<proxy_source> source = read_proxy_header(
      connection.fd.get(), connection.peer, options.idle_timeout, fault, client.health_check);
  if (!source) {
    // A proxy that connects and leaves without a byte (a health check) is no refusal.
    if (fault != nullptr) {
      count_connection_refused(connection_refusal::proxy_header);
      print_line(stderr, door_line({connection.id, client.who, {}}, "closed", fault,
                                   connection_refusal::proxy_header));
    }
    return false;
  }
  client.who = source_text(*source) + " via " + client.who;
  client.identity = {source->address, source->ipv4, source->certificate};
  connection_refusal code{};
  if (const char* why =
          admit(source->address, source->ipv4, options, per_address, connection.counted_as, code)) {
    print_line(stderr,
               door_line({connection.id, client.who, source->address}, "refused", why, code));
    return false;
  }
  return true;
}

}  // namespace

void handle_connection(accepted_connection& connection, address_counts& per_address,
                       const std::atomic<bool>& stopping) {
  const receiver_settings& settings = *connection.settings;
  const receiver_options& options = settings.options;
  client_seen client{peer_text(connection.peer),
                     {host_text(connection.peer), ntohl(connection.peer.sin_addr.s_addr), {}}};
  bool serve = !connection.relayed || take_relayed_client(connection, per_address, client);
  client_folder folder;
  client_placement placed;
  if (serve && options.clients) {
    if (!client.identity.certificate.empty())
      client.who += " as " + printable(client.identity.certificate, false);
    serve = take_folder(*options.clients, client.identity, client.health_check,
                        {connection.id, client.who, client.identity.address}, settings.context,
                        placed, folder);
  }
  if (serve) {
    count_connection_accepted();
    // A proxy's health check has no record.
    const std::string name = client_name(client.identity, placed);
    const bool recorded = !client.health_check && !name.empty();
    const std::time_t started = std::time(nullptr);
    if (recorded) receiver_client_record().connected(name, started);
    connection_outcome outcome =
        serve_connection(connection.fd.get(), connection.id, client.who, name, folder,
                         settings.context, {&stopping, options.idle_timeout, options.summary});
    if (recorded) receiver_client_record().ended(name, started, std::time(nullptr), outcome);
  }
  shutdown(connection.fd.get(), SHUT_RDWR);
}
