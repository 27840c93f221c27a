#include "receiver/service/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "receiver/base/text.h"
#include "receiver/view/output.h"

namespace {

enum class read_status { ok, closed, cut_short, idle, too_slow, no_progress, stopped, failed };

using request_clock = std::chrono::steady_clock;

// How often a receive that waits for a request to begin looks at the clock.
constexpr std::chrono::milliseconds WAIT_TICK{500};

// A connection's bytes as they come off its socket, held until a whole request is there. One
// receive takes whatever has arrived, so a request that comes in one piece, as nearly all do,
// costs one call and no wait of its own: the receive itself waits, a tick at a time (the
// socket's time-out), for the idle time-out. Once a request has begun it must be complete within
// the idle time-out of its first byte, so that a client that trickles bytes is dropped like a
// silent one. And the connection must make progress (progressed()) within the idle time-out, so
// that a client that keeps sending requests that lead nowhere is dropped too.
class request_reader {
 public:
  request_reader(int fd, const connection_settings& settings)
      : fd_(fd),
        settings_(settings),
        buffer_(new (std::nothrow) unsigned char[CAPACITY]),
        progress_deadline_(request_clock::now() + idle()) {}
  bool ready() const { return buffer_ != nullptr; }

  // A file stored or skipped, or file data received.
  void progressed() { progress_deadline_ = request_clock::now() + idle(); }

  // The next request: its header (with a fault, when the header is broken) and its payload,
  // valid until the next call.
  read_status next(header_result& header, std::span<const unsigned char>& payload) {
    start_ += taken_;
    taken_ = 0;
    if (start_ == end_) start_ = end_ = 0;
    const request_clock::time_point now = request_clock::now();
    if (now >= progress_deadline_) return read_status::no_progress;
    silence_deadline_ = now + idle();
    begun_ = start_ < end_;  // bytes of this request came with the last one
    if (begun_) deadline_ = now + idle();
    if (read_status status = fill(HEADER_SIZE); status != read_status::ok) return status;
    header = parse_header(buffer_.get() + start_);
    if (header.fault != nullptr) return read_status::ok;
    std::size_t size = HEADER_SIZE + header.header.length;
    if (read_status status = fill(size); status != read_status::ok)
      return status == read_status::closed ? read_status::cut_short : status;
    payload = {buffer_.get() + start_ + HEADER_SIZE, header.header.length};
    taken_ = size;
    return read_status::ok;
  }

  // Whether the bytes already received hold the whole of the next request (or a header that
  // cannot be read), so that handling it takes no receive.
  bool next_is_here() const {
    std::size_t start = start_ + taken_;
    std::size_t have = end_ - start;
    if (have < HEADER_SIZE) return false;
    header_result header = parse_header(buffer_.get() + start);
    return header.fault != nullptr || have >= HEADER_SIZE + header.header.length;
  }

 private:
  static constexpr std::size_t CAPACITY = HEADER_SIZE + MAX_DATA;

  std::chrono::seconds idle() const { return std::chrono::seconds(settings_.idle_timeout_seconds); }
  bool stopping() const { return settings_.stopping != nullptr && settings_.stopping->load(); }

  // Until `wanted` bytes of the request are in the buffer.
  read_status fill(std::size_t wanted) {
    while (end_ - start_ < wanted) {
      if (start_ + wanted > CAPACITY) {
        std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (begun_) {
        // The connection's time runs out first (a request begins after the last progress). When
        // this request has taken the greater part of that time, it is what was too slow.
        const request_clock::time_point until = std::min(deadline_, progress_deadline_);
        const read_status late =
            deadline_ - progress_deadline_ <= std::chrono::milliseconds(idle()) / 2
                ? read_status::too_slow
                : read_status::no_progress;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - request_clock::now());
        if (left.count() <= 0) return late;
        pollfd wait{fd_, POLLIN, 0};
        int ready = poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return read_status::failed;
        if (ready == 0) return late;
        if (ready < 0) continue;
      }
      ssize_t count = recv(fd_, buffer_.get() + end_, CAPACITY - end_, 0);
      if (count > 0) {
        if (!begun_) {
          begun_ = true;
          deadline_ = request_clock::now() + idle();
        }
        end_ += static_cast<std::size_t>(count);
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      if (stopping()) return read_status::stopped;
      if (count == 0) return end_ == start_ ? read_status::closed : read_status::cut_short;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return read_status::failed;
      if (begun_) return read_status::too_slow;
      // A tick with nothing: silent too long, or too long without progress, or wait on.
      const request_clock::time_point now = request_clock::now();
      if (now >= silence_deadline_) return read_status::idle;
      if (now >= progress_deadline_) return read_status::no_progress;
    }
    return read_status::ok;
  }

  int fd_;
  const connection_settings& settings_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t start_ = 0;  // the request being read begins here
  std::size_t end_ = 0;    // and the bytes received end here
  std::size_t taken_ = 0;  // the size of the request last handed out
  bool begun_ = false;
  request_clock::time_point deadline_;           // for the request begun
  request_clock::time_point silence_deadline_;   // for the next request to begin
  request_clock::time_point progress_deadline_;  // for the connection to get anywhere
};

// Files stored or skipped: what the connection has got done. A NAME and an END alone change none
// of it.
std::uint64_t files_done(const connection_board& board) {
  return board.value(stat_index::STORED) + board.value(stat_index::SKIPPED);
}

// Whether a request, answered with `reply`, got the connection anywhere: a file stored or skipped
// (`done_before` is what files_done() said before it), file data taken, or, storing nothing, a
// file's size and time taken as an empty file is.
bool made_progress(const request& req, const session_reply& reply, const connection_board& board,
                   std::uint64_t done_before, bool discard) {
  if (files_done(board) != done_before) return true;
  if (reply.status != REPLY_OK) return false;
  return (req.kind == request_kind::data && !req.data.empty()) ||
         (discard && req.kind == request_kind::info);
}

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

// Replies waiting to go out. A client that sends several requests without waiting (kelt with a
// window) gets the replies to the requests that arrived together in one send, written once the
// last of them is handled; a client that waits for each reply gets each at once, since its next
// request is never already there.
class reply_batch {
 public:
  void add(std::int32_t status) {
    build_reply(bytes_ + count_ * HEADER_SIZE, status);
    ++count_;
  }
  bool full() const { return count_ == CAPACITY; }
  bool empty() const { return count_ == 0; }
  bool send(int fd) {
    std::size_t size = count_ * HEADER_SIZE;
    count_ = 0;
    return send_all(fd, bytes_, size);
  }

 private:
  static constexpr std::size_t CAPACITY = 128;
  unsigned char bytes_[CAPACITY * HEADER_SIZE];
  std::size_t count_ = 0;
};

}  // namespace

void serve_connection(int socket_fd, unsigned long id, const std::string& client,
                      const client_folder& folder, const receiver_context& shared_context,
                      const connection_settings& settings) {
  const std::string where = folder.name.empty() ? client : client + " into " + folder.name;
  const std::string label = "connection " + std::to_string(id) + " from " + where + ": ";
  const std::string from = " from " + where;
  // A client with a folder of its own has its names stored below it exactly as they would be
  // below the root. Every look-up still starts at the root, so the folder moved out of the root
  // mid-connection receives nothing more.
  receiver_context context = shared_context;
  context.folder = folder.components;
  // Replies are written with the same patience as requests are awaited; a receive waits a tick
  // at a time.
  timeval timeout{settings.idle_timeout_seconds, 0};
  setsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  timeval tick{0, static_cast<suseconds_t>(std::chrono::microseconds(WAIT_TICK).count())};
  setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);

  request_reader reader(socket_fd, settings);
  connection_board board(id, client, folder.name);
  session conversation(context, board);
  std::string ending;  // why the connection ended, when that is worth a line on standard error
  const char* cut_off = "connection closed";  // what cut a file in progress short
  file_discard cut_kind = file_discard::connection_closed;
  if (!reader.ready()) ending = "no memory for the connection";
  reply_batch replies;

  while (reader.ready()) {
    // Before a receive that may wait, every request handled so far has its reply on the way.
    if (!replies.empty() && !reader.next_is_here() && !replies.send(socket_fd)) {
      ending = "send failed: " + error_text(errno);
      break;
    }
    header_result header;
    std::span<const unsigned char> payload;
    read_status status = reader.next(header, payload);
    if (status == read_status::idle) {
      ending = "silent for " + std::to_string(settings.idle_timeout_seconds) + " s, dropped";
      cut_off = "client silent too long";
      cut_kind = file_discard::client_silent;
      break;
    }
    if (status == read_status::no_progress) {
      ending = "no progress for " + std::to_string(settings.idle_timeout_seconds) + " s, dropped";
      cut_off = "no progress";
      cut_kind = file_discard::client_too_slow;
      break;
    }
    if (status == read_status::too_slow) {
      ending = "request not complete within " + std::to_string(settings.idle_timeout_seconds) +
               " s, dropped";
      cut_off = "client too slow";
      cut_kind = file_discard::client_too_slow;
      break;
    }
    if (status == read_status::failed) {
      ending = "receive failed: " + error_text(errno);
      break;
    }
    if (status == read_status::cut_short) {
      ending = "closed in the middle of a request";
      break;
    }
    if (status == read_status::stopped) {
      cut_off = "receiver stopped";
      cut_kind = file_discard::receiver_stopped;
    }
    if (status != read_status::ok) break;  // the client left, or the receiver is stopping
    if (header.fault != nullptr) {
      ending = std::string("closed: ") + header.fault;
      cut_off = "broken request";
      cut_kind = file_discard::broken_request;
      break;
    }

    request_result parsed = parse_request(header.header, payload);
    if (parsed.fault != nullptr) {
      ending = std::string("closed: ") + parsed.fault;
      cut_off = "broken request";
      cut_kind = file_discard::broken_request;
      break;
    }
    // A request of a type this receiver does not know: what the client sends next can no
    // longer be read with any trust.
    if (parsed.req.kind == request_kind::unknown) {
      board.count_request(request_type::unknown);
      ending = "closed: unknown request type " + std::to_string(parsed.req.code);
      cut_off = "broken request";
      cut_kind = file_discard::broken_request;
      break;
    }
    const std::uint64_t done_before = files_done(board);
    session_reply reply = conversation.handle(parsed.req);
    if (made_progress(parsed.req, reply, board, done_before, context.discard)) reader.progressed();
    board.count_reply(reply.status == REPLY_OK     ? reply_status::ok
                      : reply.status == REPLY_SKIP ? reply_status::skip
                                                   : reply_status::fail);
    if (!reply.line.empty()) print_line(stdout, reply.line + from);
    if (!reply.problem.empty()) print_line(stderr, label + reply.problem);
    if (reply.close_connection) break;

    replies.add(reply.status);
    if (replies.full() && !replies.send(socket_fd)) {
      ending = "send failed: " + error_text(errno);
      break;
    }
  }
  // Requests answered before the connection ended still get their replies.
  if (!replies.empty() && !replies.send(socket_fd) && ending.empty())
    ending = "send failed: " + error_text(errno);

  // The server closes the socket once this handler is done; the client sees the end now.
  shutdown(socket_fd, SHUT_RDWR);
  if (std::string line = conversation.close(cut_off, cut_kind); !line.empty())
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
