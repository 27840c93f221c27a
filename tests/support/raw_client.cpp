/*
 * Opens one blocking TCP connection over loopback and moves raw bytes through it, so that a test
 * decides exactly what goes out and when. send_bytes() pushes a request out whole, read_reply()
 * decodes the fixed-size header that answers it, exchange() pairs the two, and upload() chains
 * exchanges into a file transfer. The calls share one descriptor and keep no read buffer, so bytes
 * taken by one call are gone for the next. A failed connection leaves the descriptor at -1.
 */
#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/wire.h"
#include "transport/packet.h"

raw_client::raw_client(std::uint16_t port, const char* from) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from != nullptr) {
    // The port stays 0, so the system picks a free one and only the address is fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

std::string raw_client::local_address() const {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

raw_client::~raw_client() {
  if (fd_ >= 0) close(fd_);
}

bool raw_client::send_bytes(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
    // end the test process.
    ssize_t sent = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

bool raw_client::send_request(std::int32_t code, const std::string& payload) {
  return send_bytes(request_bytes(code, payload));
}

std::optional<std::int32_t> raw_client::read_reply(int timeout_ms) {
  unsigned char bytes[HEADER_SIZE];
  std::size_t done = 0;
  while (done < HEADER_SIZE) {
    pollfd wait{fd_, POLLIN, 0};
    // The time-out starts again for each piece of the header, so a reply in two pieces may take
    // nearly twice `timeout_ms`.
    if (poll(&wait, 1, timeout_ms) <= 0) return std::nullopt;
    ssize_t count = recv(fd_, bytes + done, HEADER_SIZE - done, 0);
    if (count <= 0) return std::nullopt;
    done += static_cast<std::size_t>(count);
  }
  // Bytes 0-3 hold the magic, 4-7 the status and 8-11 the payload length; a reply that announces a
  // payload is refused.
  if (load_u32(bytes) != PACKET_MAGIC || load_u32(bytes + 8) != 0) return std::nullopt;
  return static_cast<std::int32_t>(load_u32(bytes + 4));
}

std::optional<std::int32_t> raw_client::exchange(std::int32_t code, const std::string& payload) {
  if (!send_request(code, payload)) return std::nullopt;
  return read_reply();
}

bool raw_client::closed_by_peer(int timeout_ms) {
  pollfd wait{fd_, POLLIN, 0};
  if (poll(&wait, 1, timeout_ms) <= 0) return false;
  char byte;
  // An orderly end gives 0 and a reset gives -1, and both count as closed; a byte that arrives
  // instead is consumed.
  return recv(fd_, &byte, 1, 0) <= 0;
}

std::string raw_client::read_to_end(int timeout_ms) {
  std::string bytes;
  char chunk[4096];
  pollfd wait{fd_, POLLIN, 0};
  while (poll(&wait, 1, timeout_ms) > 0) {
    ssize_t count = recv(fd_, chunk, sizeof chunk, 0);
    if (count <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(count));
  }
  return bytes;
}

std::optional<std::chrono::milliseconds> raw_client::wait_for_close(int timeout_ms) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  auto deadline = start + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  while (clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    pollfd wait = {fd_, POLLIN, 0};
    // The cast drops fractions, so 0.4 ms left becomes 0; the added millisecond makes poll() sleep
    // instead of spinning until the deadline.
    if (poll(&wait, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
  }
  return std::nullopt;
}

bool upload(raw_client& client, const std::string& name, const std::string& content, int second) {
  // An empty optional never equals a status, so a lost connection fails here just as a refusal
  // does.
  if (client.exchange(PKT_NAME, name_payload(name)) != REPLY_OK) return false;
  // The size as the wire carries it: its low 32 bits.
  const auto size = static_cast<std::uint32_t>(content.size());
  if (client.exchange(PKT_INFO, info_payload(size, 2021, 6, 15, 10, 20, second)) != REPLY_OK)
    return false;
  // Content of two and a half times MAX_DATA goes out as three packets; empty content sends none
  // and passes straight to PKT_END.
  for (std::size_t at = 0; at < content.size(); at += MAX_DATA)
    if (client.exchange(PKT_DATA, content.substr(at, MAX_DATA)) != REPLY_OK) return false;
  return client.exchange(PKT_END, "") == REPLY_OK;
}
