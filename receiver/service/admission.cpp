/*
 * Settles a connection's client in two steps. The PROXY header is first peeked at and then
 * consumed up to its last byte, which leaves the socket at the client's first request. The
 * client's identity is then matched against the rules, and the folder found is handed back for the
 * connection to store under. Neither step closes the connection's socket on a refusal; that falls
 * to the caller.
 */
#include "receiver/service/admission.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "receiver/conversation/store.h"
#include "receiver/view/metrics.h"
#include "receiver/view/output.h"

std::string host_text(const sockaddr_in& peer) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return text;
}

std::optional<proxy_source> read_proxy_header(int fd, const sockaddr_in& proxy, int timeout_s,
                                              const char*& fault, bool& health_check) {
  unsigned char header[PROXY_HEADER_MAX];
  std::size_t have = 0;
  // One deadline covers the whole header: it is set before the loop, so a peer that sends a byte
  // at a time gains no extra time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  fault = nullptr;
  for (;;) {
    // Rounded up, so that with 0.4 ms left poll waits 1 ms; rounding down would give 0 and time
    // out early.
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
      // A close before the first byte leaves the fault null, so the caller gets nullopt with
      // nothing to report.
      if (seen < 0 || have > 0) fault = "closed before its PROXY header was complete";
      return std::nullopt;
    }
    proxy_result parsed = parse_proxy_header({header, have + static_cast<std::size_t>(seen)});
    if (parsed.status == proxy_parse::bad) {
      fault = parsed.fault;
      return std::nullopt;
    }
    // An incomplete header is taken as far as it has come, or the next poll would return at once
    // for the same peeked bytes. A complete one is taken to its end: of 28 bytes with 12 taken
    // earlier, 16 remain.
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
    // Made now, and proven free of links, so that a bad folder is refused before any request.
    int fd = open_folder(context.store.root_fd, placed.folder, context.store.sync, fault);
    if (fd < 0)
      fault = "folder " + placed.folder_text + ": " + fault;
    else
      close(fd);
  }
  if (!fault.empty()) {
    count_connection_refused(connection_refusal::folder);
    print_line(stderr, label + ": refused: " + fault + " (rule at " + rules.file + ":" +
                           std::to_string(placed.rule->line) + ")");
    return false;
  }
  // Written only once nothing can refuse the client any more, so a refusal leaves the caller's
  // folder as it was.
  folder.components = placed.folder;
  folder.name = placed.folder_text;
  return true;
}
