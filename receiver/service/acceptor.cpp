#include "receiver/service/acceptor.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "receiver/base/text.h"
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
    print_line(stderr, "accept: " + error_text(errno));
    pollfd none{-1, 0, 0};
    poll(&none, 1, ACCEPT_RETRY_MS);
    return std::nullopt;
  }
  accepted_connection connection{std::move(fd), peer, false, next_id_++, {}, settings};
  const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
  connection.relayed = in_blocks(settings->options.proxies, address);
  if (connection.relayed) return connection;
  if (const char* why =
          admit(host_text(peer), address, settings->options, per_address_, connection.counted_as)) {
    // The line goes out before the close, so that a client that sees the close can read the
    // refusal in the log.
    print_line(stderr, "connection " + std::to_string(connection.id) + " from " + peer_text(peer) +
                           ": refused: " + why);
    connection.fd.reset();
    return std::nullopt;
  }
  return connection;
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
    print_line(stderr,
               "connection " + std::to_string(slot.connection.id) + ": no thread: " + error.what());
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
