/*
 * Serves one client connection until it ends, then closes its socket. Each round of the loop reads
 * a header and its payload, parses them into a request, passes that to the session and sends back
 * a bare header with the resulting status. The session lives as long as the connection and carries
 * the file in progress from one request to the next. Leaving the loop may set a text for standard
 * error and one that tells the session what cut its file short.
 */
#include "receiver/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "receiver/output.h"

namespace {

enum class read_status { ok, closed, cut_short, idle, too_slow, stopped, failed };

using request_clock = std::chrono::steady_clock;

// When the request being read must be complete: set by its first byte, so that a client that
// trickles bytes is dropped like a silent one.
struct request_deadline {
  // False until the request's first byte arrives; `at` holds no usable time before that.
  bool started = false;
  request_clock::time_point at;
};

// Reads exactly `size` bytes. Before the request's first byte the wait is the idle time-out;
// after it, whatever is left of the idle time-out since that byte.
read_status read_exact(int fd, unsigned char* buffer, std::size_t size,
                       const connection_settings& settings, request_deadline& deadline) {
  std::size_t done = 0;
  while (done < size) {
    int wait_ms = settings.idle_timeout_seconds * 1000;
    if (deadline.started) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at - request_clock::now());
      if (left.count() <= 0) return read_status::too_slow;
      if (left.count() < wait_ms) wait_ms = static_cast<int>(left.count());
    }
    pollfd waits[2] = {{settings.stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    int ready = poll(waits, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return read_status::failed;
    }
    // Tested before the client's socket, so a stop wins even when request bytes are already
    // waiting.
    if (waits[0].revents != 0) return read_status::stopped;
    if (ready == 0) return deadline.started ? read_status::too_slow : read_status::idle;
    ssize_t count = recv(fd, buffer + done, size - done, 0);
    // End of stream counts from this call's own first byte: at 0 bytes it is `closed`, after 5
    // bytes of a header `cut_short`.
    if (count == 0) return done == 0 ? read_status::closed : read_status::cut_short;
    if (count < 0) {
      // Nothing was taken, so wait again; the time left is worked out afresh, and retries cannot
      // stretch a request that has begun.
      if (errno == EINTR || errno == EAGAIN) continue;
      return read_status::failed;
    }
    if (!deadline.started) {
      deadline.started = true;
      deadline.at = request_clock::now() + std::chrono::seconds(settings.idle_timeout_seconds);
    }
    done += static_cast<std::size_t>(count);
  }
  return read_status::ok;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL makes a vanished client an
// error here instead of a SIGPIPE, which by default ends the process. On false, errno still holds
// the reason for the caller's message.
bool send_all(int fd, const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

void serve_connection(int socket_fd, unsigned long id, const std::string& client,
                      const receiver_context& context, const connection_settings& settings) {
  const std::string label = "connection " + std::to_string(id) + " from " + client + ": ";
  const std::string from = " from " + client;
  // Replies are written with the same patience as requests are awaited.
  timeval send_timeout{settings.idle_timeout_seconds, 0};
  setsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

  // One buffer serves every request, and a parsed request only points into it, so it must be
  // handled before the next read. parse_header's limit on the length keeps the payload within
  // MAX_DATA.
  auto buffer = std::make_unique<unsigned char[]>(HEADER_SIZE + MAX_DATA);
  unsigned char* payload = buffer.get() + HEADER_SIZE;
  session conversation(context);
  std::string ending;  // why the connection ended, when that is worth a line on standard error
  const char* cut_off = "connection closed";  // what cut a file in progress short

  for (;;) {
    // New for each request but shared by its header and payload: with a time-out of 30 s, both
    // must be in within 30 s of the first header byte.
    request_deadline deadline;
    read_status status = read_exact(socket_fd, buffer.get(), HEADER_SIZE, settings, deadline);
    header_result header = status == read_status::ok ? parse_header(buffer.get()) : header_result{};
    if (status == read_status::ok && header.fault == nullptr) {
      status = read_exact(socket_fd, payload, header.header.length, settings, deadline);
      // The payload read counts from zero again, so a client leaving right after the header looks
      // like a close between requests.
      if (status == read_status::closed) status = read_status::cut_short;
    }
    if (status == read_status::idle) {
      ending = "silent for " + std::to_string(settings.idle_timeout_seconds) + " s, dropped";
      cut_off = "client silent too long";
      break;
    }
    if (status == read_status::too_slow) {
      ending = "request not complete within " + std::to_string(settings.idle_timeout_seconds) +
               " s, dropped";
      cut_off = "client too slow";
      break;
    }
    if (status == read_status::failed) {
      // errno comes from the poll or recv that failed; no call that could change it may be put in
      // between.
      ending = "receive failed: " + error_text(errno);
      break;
    }
    if (status == read_status::cut_short) {
      ending = "closed in the middle of a request";
      break;
    }
    if (status == read_status::stopped) cut_off = "receiver stopped";
    if (status != read_status::ok) break;  // the client left, or the receiver is stopping
    if (header.fault != nullptr) {
      ending = std::string("closed: ") + header.fault;
      cut_off = "broken request";
      break;
    }

    request_result parsed = parse_request(header.header, {payload, header.header.length});
    if (parsed.fault != nullptr) {
      ending = std::string("closed: ") + parsed.fault;
      cut_off = "broken request";
      break;
    }
    session_reply reply = conversation.handle(parsed.req);
    if (!reply.line.empty()) print_line(stdout, reply.line + from);
    if (!reply.problem.empty()) print_line(stderr, label + reply.problem);

    unsigned char reply_bytes[HEADER_SIZE];
    build_reply(reply_bytes, reply.status);
    if (!send_all(socket_fd, reply_bytes, HEADER_SIZE)) {
      ending = "send failed: " + error_text(errno);
      break;
    }
  }

  close(socket_fd);
  // Gives a line only when a file was still in progress and is not merely being counted in discard
  // mode.
  if (std::string line = conversation.close(cut_off); !line.empty())
    print_line(stdout, line + from);
  if (!ending.empty()) print_line(stderr, label + ending);
  if (context.discard || settings.summary) {
    const request_counts& counts = conversation.counts();
    print_line(stdout,
               label + "name=" + std::to_string(counts.name) +
                   " info=" + std::to_string(counts.info) + " data=" + std::to_string(counts.data) +
                   " end=" + std::to_string(counts.end) + " bytes=" + std::to_string(counts.bytes));
  }
}
