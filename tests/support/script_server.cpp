/*
 * Serves one client connection on a background thread, reading request after request until either
 * side ends it. The constructor is listening before it starts the thread, so a client may connect
 * as soon as it returns. serve() records each well-formed request, calls the script with it, and
 * then either carries out the script's answer through answer() or, with an upstream, relays the
 * request and brings the reply back. The thread writes the records and counters without a lock,
 * and finish() joins it before handing them out.
 */
#include "tests/support/script_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "transport/packet.h"

namespace {

constexpr int ACCEPT_WAIT_MS = 120000;
// Set on both the client's and the upstream's socket: after 60 s of silence recv() fails, which
// ends the connection and with it the thread.
constexpr int RECEIVE_WAIT_S = 60;

bool read_exactly(int fd, unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A close, an error and a time-out all end here, and bytes already read are not reported, so
    // the caller cannot tell a clean end from a request cut short.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_exactly(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    // A client that has already gone gives an error here instead of a SIGPIPE that could end the
    // test process. A size of 0 never gets this far and counts as success, as relay() needs for
    // requests without a payload.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void reply_header(unsigned char* out, std::uint32_t magic, std::int32_t status,
                  std::uint32_t length) {
  store_u32(out, magic);
  // The cast keeps the bits, so a status of -1 travels as 0xFFFFFFFF and reads back as -1.
  store_u32(out + 4, static_cast<std::uint32_t>(status));
  store_u32(out + 8, length);
}

// Passes one request on and its reply back; false when either way fails.
bool relay(int fd, int upstream_fd, const unsigned char* header, const unsigned char* payload,
           std::size_t length) {
  unsigned char reply[HEADER_SIZE];
  // The steps run in order and stop at the first failure. Only a header is read back, so upstream
  // replies must carry no payload: its bytes would be taken for the start of the next reply.
  return write_exactly(upstream_fd, header, HEADER_SIZE) &&
         write_exactly(upstream_fd, payload, length) &&
         read_exactly(upstream_fd, reply, HEADER_SIZE) && write_exactly(fd, reply, HEADER_SIZE);
}

// The connection to the server requests are passed on to, or -1.
int connect_upstream(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    timeval wait = {RECEIVE_WAIT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

reply_action answer_ok(std::size_t, const recorded_request&) { return reply_action::reply(0); }

script_server::script_server(reply_script script, bool keep_data)
    : script_server(std::move(script), keep_data, 0) {}

script_server::script_server(reply_script script, std::uint16_t upstream)
    : script_server(std::move(script), true, upstream) {}

script_server::script_server(reply_script script, bool keep_data, std::uint16_t upstream)
    : script_(std::move(script)), keep_data_(keep_data), upstream_(upstream) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in `address` is 0, so bind() picks a free one, and getsockname() writes it back into
  // `address` for port_.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("listen");
  port_ = ntohs(address.sin_port);
  if (pipe2(client_done_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, because serve() uses the listener and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

script_server::~script_server() {
  if (thread_.joinable()) {
    // Wakes a serve() still waiting for a connection, so that join() need not sit out the accept
    // wait. A connection already accepted is not touched, and join() waits for it to end. The
    // listener is closed only after the join, so its number cannot be reused while the thread
    // still polls it.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
  }
  if (listener_ >= 0) close(listener_);
  close(client_done_[0]);
  close(client_done_[1]);
}

const std::vector<recorded_request>& script_server::finish() {
  // The client is done: a connection it made is already in the listen queue, so a server still
  // waiting for one need wait no longer.
  char byte = 1;
  // The byte stays in the pipe, so it is seen even if serve() starts polling later. A second
  // finish() finds the thread already joined and returns the same records.
  [[maybe_unused]] ssize_t ignored = write(client_done_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  return requests_;
}

std::string script_server::data() const {
  std::string all;
  for (const auto& r : requests_)
    if (r.code == PKT_DATA) all.append(r.payload.begin(), r.payload.end());
  return all;
}

// True tells serve() to read the next request, false to close the connection. The closing is left
// to serve(), so RESET only sets the linger option here and the reset goes out with that later
// close.
bool script_server::answer(int fd, const reply_action& action) {
  unsigned char header[HEADER_SIZE];
  switch (action.kind) {
    case reply_action::STATUS:
      reply_header(header, PACKET_MAGIC, action.status, 0);
      return write_exactly(fd, header, HEADER_SIZE);
    case reply_action::CLOSE:
      return false;
    case reply_action::RESET: {
      // Closing with a zero linger time sends a reset instead of the orderly end.
      linger abort = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      return false;
    }
    case reply_action::SILENT: {
      // Hold the connection until the client gives up on it.
      unsigned char byte;
      // Whatever the client still sends is dropped; the loop ends when it closes or stays silent
      // for RECEIVE_WAIT_S.
      while (recv(fd, &byte, 1, 0) > 0) {
      }
      return false;
    }
    case reply_action::WRONG_MAGIC:
      // Flipping one bit makes the magic certain to differ, while status and length stay well
      // formed.
      reply_header(header, PACKET_MAGIC ^ 0x01000000u, action.status, 0);
      return write_exactly(fd, header, HEADER_SIZE);
    case reply_action::WITH_PAYLOAD: {
      reply_header(header, PACKET_MAGIC, action.status, action.payload_length);
      std::vector<unsigned char> payload(action.payload_length, 'x');
      return write_exactly(fd, header, HEADER_SIZE) &&
             write_exactly(fd, payload.data(), payload.size());
    }
    case reply_action::SPLIT:
      reply_header(header, PACKET_MAGIC, action.status, 0);
      if (!write_exactly(fd, header, 5)) return false;
      // The pause lets the first 5 bytes arrive alone, so that a client has to put the header
      // together from two reads.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return write_exactly(fd, header + 5, HEADER_SIZE - 5);
    case reply_action::PARTIAL:
      reply_header(header, PACKET_MAGIC, action.status, 0);
      // `partial_bytes` must not exceed HEADER_SIZE, the size of the buffer it is sent from.
      write_exactly(fd, header, action.partial_bytes);
      return false;
  }
  return false;
}

void script_server::serve() {
  pollfd waiting[] = {{listener_, POLLIN, 0}, {client_done_[0], POLLIN, 0}};
  if (poll(waiting, 2, ACCEPT_WAIT_MS) < 1) return;
  if (!(waiting[0].revents & POLLIN)) {
    // Told the client is done before its connection was seen: take one already queued.
    pollfd queued = {listener_, POLLIN, 0};
    if (poll(&queued, 1, 0) != 1 || !(queued.revents & POLLIN)) return;
  }
  int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  connected_ = true;
  timeval wait = {RECEIVE_WAIT_S, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  int one = 1;
  // Small writes leave at once; otherwise the second part of a SPLIT reply could be held back
  // until the first is acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // Port 0 stands for no upstream. When one is asked for but cannot be reached, the client is
  // closed with nothing recorded.
  int upstream_fd = upstream_ != 0 ? connect_upstream(upstream_) : -1;
  if (upstream_ != 0 && upstream_fd < 0) {
    close(fd);
    return;
  }

  std::vector<unsigned char> payload(MAX_DATA);
  for (std::size_t index = 0;; ++index) {
    unsigned char header[HEADER_SIZE];
    if (!read_exactly(fd, header, HEADER_SIZE)) break;
    recorded_request request = {load_u32(header),
                                static_cast<std::int32_t>(load_u32(header + 4)),
                                load_u32(header + 8),
                                {}};
    // The length is checked before the payload is read, which keeps the read within the MAX_DATA
    // buffer. A request that fails here, or whose payload is cut short, is still recorded, with an
    // empty payload, but the script is not called for it and the connection ends.
    bool well_formed = request.magic == PACKET_MAGIC && request.length <= MAX_DATA;
    if (well_formed && !read_exactly(fd, payload.data(), request.length)) well_formed = false;
    if (well_formed) {
      if (request.code == PKT_DATA) {
        data_bytes_ += request.length;
        // Keeps the last 64 DATA bytes across packets. With 64 held, a packet of 100 adds its
        // bytes 36 to 99 and the old 64 are erased; a packet of 10 pushes out the oldest 10.
        std::size_t keep = std::min<std::size_t>(request.length, 64);
        data_tail_.append(payload.begin() + (request.length - keep),
                          payload.begin() + request.length);
        if (data_tail_.size() > 64) data_tail_.erase(0, data_tail_.size() - 64);
      }
      if (request.code != PKT_DATA || keep_data_)
        request.payload.assign(payload.begin(), payload.begin() + request.length);
    }
    requests_.push_back(std::move(request));
    if (!well_formed) break;
    // The script runs on this thread, and the reference it gets holds only for the call, since a
    // later push_back() may move the records.
    reply_action action = script_(index, requests_.back());
    if (upstream_fd >= 0) {
      if (!relay(fd, upstream_fd, header, payload.data(), requests_.back().length)) break;
      continue;
    }
    if (action.hold_ms > 0) {
      pollfd next = {fd, POLLIN, 0};
      // poll() takes nothing from the socket, so a request that arrives early is still whole for
      // the next turn of the loop.
      requests_.back().next_before_answer = poll(&next, 1, action.hold_ms) == 1;
    }
    if (!answer(fd, action)) break;
  }
  if (upstream_fd >= 0) close(upstream_fd);
  close(fd);
}
