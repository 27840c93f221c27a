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
#include <optional>
#include <span>

#include "receiver/base/text.h"
#include "receiver/view/output.h"

namespace {

enum class read_status {
  ok,
  closed,
  cut_short,
  idle,
  too_slow,
  no_progress,
  replies_unread,
  stopped,
  failed,
  send_failed
};

using request_clock = std::chrono::steady_clock;

// How often a wait looks at the clock, and whether the receiver is stopping.
constexpr std::chrono::milliseconds WAIT_TICK{500};

// After the receiver ends a connection, how long it goes on reading (and dropping) what the
// client still sends, waiting for the client to close first: a socket closed with requests
// unread answers them with a reset, which destroys the replies the client has not read yet.
constexpr std::chrono::milliseconds LINGER{2000};

// The socket's send buffer (the kernel doubles it for its own bookkeeping).
constexpr int REPLY_BUFFER_BYTES = 128 << 10;

// Replies to the requests handled, waiting to go out. They are written without waiting,
// whenever the socket takes them: a client that sends many requests before it reads the replies
// (kelt with a window) gets them in few sends, and while its side is full the receiver goes on
// reading its requests. Bounded: with as many replies waiting as the queue holds, the receiver
// reads no more until the client takes some.
class reply_queue {
 public:
  static constexpr std::size_t CAPACITY = 4096;  // replies
  // Replies added between two tries to send them, while requests keep coming.
  static constexpr std::size_t SEND_BATCH = 128;

  void add(std::int32_t status) {
    if (end_ == sizeof bytes_) {
      std::memmove(bytes_, bytes_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    build_reply(bytes_ + end_, status);
    end_ += HEADER_SIZE;
    ++added_;
  }
  bool empty() const { return begin_ == end_; }
  // No room for another reply (a reply sent in part holds its place until it is all sent).
  bool full() const { return end_ - begin_ > sizeof bytes_ - HEADER_SIZE; }
  bool due() const { return added_ >= SEND_BATCH; }

  // Sends what the socket takes now; false when the send failed (errno tells why).
  bool send_some(int fd) {
    added_ = 0;
    while (begin_ < end_) {
      ssize_t sent = send(fd, bytes_ + begin_, end_ - begin_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;
      }
      begin_ += static_cast<std::size_t>(sent);
    }
    begin_ = end_ = 0;
    return true;
  }

 private:
  unsigned char bytes_[CAPACITY * HEADER_SIZE];
  std::size_t begin_ = 0;  // the first byte not sent yet
  std::size_t end_ = 0;
  std::size_t added_ = 0;  // since the last try
};

// A connection's bytes as they come off its socket, held until a whole request is there, and
// the replies going back. One receive takes whatever has arrived, so a request that comes in
// one piece, as nearly all do, costs one call and no wait of its own: the receive itself waits,
// a tick at a time (the socket's time-out), for the idle time-out. Once a request has begun it
// must be complete within the idle time-out of its first byte, so that a client that trickles
// bytes is dropped like a silent one. And the connection must make progress (progressed())
// within the idle time-out, so that a client that keeps sending requests that lead nowhere is
// dropped too. Replies that the socket did not take at once are sent as it makes room, in the
// same waits.
class request_reader {
 public:
  request_reader(int fd, const connection_settings& settings, reply_queue& replies)
      : fd_(fd),
        settings_(settings),
        replies_(replies),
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
    // A drain that ends the connections does so at a request's boundary, however busy the
    // client keeps it.
    if (stopping()) return read_status::stopped;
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

  // Sends replies until the queue has room for one more, waiting as long as the idle time-out
  // for the client to read some.
  read_status make_room_for_reply() {
    const request_clock::time_point until = request_clock::now() + idle();
    while (replies_.full()) {
      if (!replies_.send_some(fd_)) return read_status::send_failed;
      if (!replies_.full()) break;
      if (read_status status = await(POLLOUT, until, read_status::replies_unread);
          status != read_status::ok)
        return status;
    }
    return read_status::ok;
  }

  // The end of a connection: the replies still owed go out (a client that still reads them has
  // the idle time-out to, while what it sends meanwhile is read and dropped), then the
  // receiver's side is shut, and unless the client has left already, what it still sends is read
  // and dropped until it closes its side, for LINGER at most. `ended` runs between the two.
  template <typename Ended>
  read_status close_gently(bool client_left, bool client_reads, Ended ended) {
    read_status status = read_status::ok;
    const request_clock::time_point until =
        client_reads ? request_clock::now() + idle() : request_clock::now();
    while (!replies_.empty()) {
      if (!replies_.send_some(fd_)) {
        status = read_status::send_failed;
        break;
      }
      if (replies_.empty()) break;
      status = await(client_left ? POLLOUT : POLLOUT | POLLIN, until, read_status::replies_unread);
      if (status != read_status::ok) break;
      if (!client_left) client_left = !drop_input();
    }
    shutdown(fd_, SHUT_WR);
    ended(status);
    const request_clock::time_point linger_until =
        request_clock::now() + std::min<std::chrono::milliseconds>(LINGER, idle());
    while (!client_left && await(POLLIN, linger_until, read_status::idle) == read_status::ok)
      client_left = !drop_input();
    return status;
  }

 private:
  static constexpr std::size_t CAPACITY = HEADER_SIZE + MAX_DATA;

  std::chrono::seconds idle() const { return std::chrono::seconds(settings_.idle_timeout_seconds); }
  bool stopping() const { return settings_.stopping != nullptr && settings_.stopping->load(); }

  // Until `wanted` bytes of the request are in the buffer.
  read_status fill(std::size_t wanted) {
    while (end_ - start_ < wanted) {
      make_room(wanted);
      // Before a receive that may wait, every request handled so far has its reply on the way.
      if (!replies_.empty() && !replies_.send_some(fd_)) return read_status::send_failed;
      read_status status = read_status::ok;
      if (!replies_.empty())
        status = await_either();
      else if (begun_)
        status = await_rest();
      if (status == read_status::ok) status = receive(replies_.empty() ? 0 : MSG_DONTWAIT);
      if (status != read_status::ok) return status;
    }
    return read_status::ok;
  }

  // Moves the request begun to the front of the buffer when `wanted` bytes of it would not fit.
  void make_room(std::size_t wanted) {
    if (start_ + wanted <= CAPACITY) return;
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }

  // The connection's time runs out first (a request begins after the last progress). When this
  // request has taken the greater part of that time, it is what was too slow.
  read_status late_status() const {
    return deadline_ - progress_deadline_ <= std::chrono::milliseconds(idle()) / 2
               ? read_status::too_slow
               : read_status::no_progress;
  }

  // Once a request has begun, waits for more of it: ok when bytes are there to take.
  read_status await_rest() const {
    return await(POLLIN, std::min(deadline_, progress_deadline_), late_status());
  }

  // With replies the socket has not taken, waits for bytes to read or for room to send more
  // replies (and sends them): ok when either came, `late` when the client's time ran out, which
  // with replies unread is taken as the client not reading them.
  read_status await_either() {
    const request_clock::time_point until = begun_
                                                ? std::min(deadline_, progress_deadline_)
                                                : std::min(silence_deadline_, progress_deadline_);
    const read_status late = begun_ ? late_status() : read_status::replies_unread;
    read_status status = await(POLLIN | POLLOUT, until, late);
    if (status == read_status::ok && !replies_.send_some(fd_)) return read_status::send_failed;
    return status;
  }

  // Waits until the socket is ready for `events`: ok, or `late` once `until` has passed, or
  // stopped when the receiver stops.
  read_status await(short events, request_clock::time_point until, read_status late) const {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - request_clock::now());
      if (left.count() <= 0) return late;
      pollfd wait{fd_, events, 0};
      int ready = poll(&wait, 1, static_cast<int>(std::min(left, WAIT_TICK).count()));
      if (ready > 0) return read_status::ok;
      if (ready < 0 && errno != EINTR) return read_status::failed;
      if (stopping()) return read_status::stopped;
    }
  }

  // Reads and drops what has come; false once the client has closed its side (or the
  // connection failed).
  bool drop_input() {
    ssize_t count = recv(fd_, buffer_.get(), CAPACITY, MSG_DONTWAIT);
    return count > 0 || (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }

  // One receive, which waits a tick at most (none with MSG_DONTWAIT): ok while the request may
  // go on coming.
  read_status receive(int flags) {
    ssize_t count = recv(fd_, buffer_.get() + end_, CAPACITY - end_, flags);
    if (count > 0) {
      if (!begun_) {
        begun_ = true;
        deadline_ = request_clock::now() + idle();
      }
      end_ += static_cast<std::size_t>(count);
      return read_status::ok;
    }
    if (count < 0 && errno == EINTR) return read_status::ok;
    if (stopping()) return read_status::stopped;
    if (count == 0) return end_ == start_ ? read_status::closed : read_status::cut_short;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return read_status::failed;
    if (flags & MSG_DONTWAIT) return read_status::ok;  // the wait before it looked at the clock
    if (begun_) return read_status::too_slow;
    return quiet_tick();
  }

  // A tick with nothing: silent too long, or too long without progress, or wait on (ok).
  read_status quiet_tick() const {
    const request_clock::time_point now = request_clock::now();
    if (now >= silence_deadline_) return read_status::idle;
    if (now >= progress_deadline_) return read_status::no_progress;
    return read_status::ok;
  }

  int fd_;
  const connection_settings& settings_;
  reply_queue& replies_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t start_ = 0;  // the request being read begins here
  std::size_t end_ = 0;    // and the bytes received end here
  std::size_t taken_ = 0;  // the size of the request last handed out
  bool begun_ = false;
  request_clock::time_point deadline_;           // for the request begun
  request_clock::time_point silence_deadline_;   // for the next request to begin
  request_clock::time_point progress_deadline_;  // for the connection to get anywhere
};

// The lines one connection may print of each kind that a client can provoke at will (a
// refusal, a discard, a file skipped again, a request that fits no file); the rest are counted
// and summed up in one line at the connection's end, so that no client floods the log.
constexpr std::uint64_t LINES_PER_KIND = 100;

class line_budget {
 public:
  // Whether a line of `kind` may be printed; counts it when it may not.
  bool allow(line_kind kind) {
    if (kind == line_kind::stored || kind == line_kind::skipped) return true;
    return take(shown_[std::size_t(kind)], held_[std::size_t(kind)]);
  }
  bool allow_problem() { return take(problems_shown_, problems_held_); }

  // "N refused, ..." for the lines held back; empty when none was.
  std::string held_text() const {
    static constexpr const char* NAMES[] = {"", "", "skipped again", "refused", "discarded"};
    std::string text;
    auto add = [&text](std::uint64_t count, const char* what) {
      if (count == 0) return;
      if (!text.empty()) text += ", ";
      text += std::to_string(count) + " " + what;
    };
    for (std::size_t kind = 0; kind < std::size_t(line_kind::count); ++kind)
      add(held_[kind], NAMES[kind]);
    add(problems_held_, problems_held_ == 1 ? "request problem" : "request problems");
    return text;
  }

 private:
  static bool take(std::uint64_t& shown, std::uint64_t& held) {
    if (shown < LINES_PER_KIND) {
      ++shown;
      return true;
    }
    ++held;
    return false;
  }

  std::uint64_t shown_[std::size_t(line_kind::count)] = {};
  std::uint64_t held_[std::size_t(line_kind::count)] = {};
  std::uint64_t problems_shown_ = 0;
  std::uint64_t problems_held_ = 0;
};

// How a connection ended: the line for standard error (none when the client just left), and
// what cut a file in progress short.
struct ending {
  std::string line;
  const char* cut_off = "connection closed";
  file_discard cut_kind = file_discard::connection_closed;
  bool client_left = false;     // the client closed its side, or the connection failed
  bool replies_unread = false;  // the client stopped reading its replies
};

ending broken_request(const std::string& why) {
  return {"closed: " + why, "broken request", file_discard::broken_request};
}

// Why the reading of a request stopped with `status`.
ending read_ending(read_status status, int idle_timeout_seconds) {
  switch (status) {
    case read_status::failed:
      return {"receive failed: " + error_text(errno), "connection closed",
              file_discard::connection_closed, true};
    case read_status::send_failed:
      return {"send failed: " + error_text(errno), "connection closed",
              file_discard::connection_closed, true};
    case read_status::idle:
      return {"silent for " + std::to_string(idle_timeout_seconds) + " s, dropped",
              "client silent too long", file_discard::client_silent};
    case read_status::no_progress:
      return {"no progress for " + std::to_string(idle_timeout_seconds) + " s, dropped",
              "no progress", file_discard::client_too_slow};
    case read_status::replies_unread:
      return {"replies not read for " + std::to_string(idle_timeout_seconds) + " s, dropped",
              "client not reading", file_discard::client_too_slow, false, true};
    case read_status::too_slow:
      return {"request not complete within " + std::to_string(idle_timeout_seconds) + " s, dropped",
              "client too slow", file_discard::client_too_slow};
    case read_status::cut_short:
      return {"closed in the middle of a request", "connection closed",
              file_discard::connection_closed, true};
    case read_status::stopped:
      return {"", "receiver stopped", file_discard::receiver_stopped};
    default:
      return {{}, "connection closed", file_discard::connection_closed, true};  // the client left
  }
}

reply_status reply_kind(std::int32_t status) {
  return status == REPLY_OK     ? reply_status::ok
         : status == REPLY_SKIP ? reply_status::skip
                                : reply_status::fail;
}

// One connection's conversation, from its first request to its end.
class served_connection {
 public:
  served_connection(int socket_fd, unsigned long id, const std::string& client,
                    const std::string& client_name, const client_folder& folder,
                    const receiver_context& shared_context, const connection_settings& settings)
      : fd_(socket_fd),
        settings_(settings),
        from_(" from " + (folder.name.empty() ? client : client + " into " + folder.name)),
        label_("connection " + std::to_string(id) + from_ + ": "),
        fields_(connection_fields(id, client_name, client, folder.name)),
        context_(with_folder(shared_context, folder)),
        reader_(socket_fd, settings, replies_),
        board_(id, client, folder.name),
        conversation_(context_, board_) {}

  connection_outcome run() {
    if (!reader_.ready()) {
      const ending end{"no memory for the connection"};
      report(end);
      return outcome(end);
    }
    ending end = converse();
    // Requests answered before the connection ended still get their replies; its lines are
    // written once the client has them all (or will not).
    reader_.close_gently(end.client_left, !end.replies_unread, [&](read_status sent) {
      if (sent != read_status::ok && end.line.empty())
        end.line = read_ending(sent, settings_.idle_timeout_seconds).line;
      // The receiver's stop shuts the socket down under the handler, which may then see it
      // first as a failed send: the file was cut by the stop all the same.
      if (end.cut_kind == file_discard::connection_closed && stopping()) {
        end.cut_off = "receiver stopped";
        end.cut_kind = file_discard::receiver_stopped;
        if (end.line.starts_with("send failed: ")) end.line.clear();
      }
      report(end);
    });
    return outcome(end);
  }

 private:
  bool stopping() const { return settings_.stopping != nullptr && settings_.stopping->load(); }

  // A line about the connection on standard error: `what` follows its label.
  void print_about(const char* event, const std::string& what) {
    print_line(stderr, log_line(event, label_ + what).add(fields_).add("reason", what));
  }

  // A client with a folder of its own has its names stored below it exactly as they would be
  // below the root. Every look-up still starts at the root, so the folder moved out of the root
  // mid-connection receives nothing more.
  static receiver_context with_folder(const receiver_context& shared, const client_folder& folder) {
    receiver_context context = shared;
    context.folder = folder.components;
    return context;
  }

  // Requests and their replies until the connection ends.
  ending converse() {
    for (;;) {
      ending end;
      std::optional<request> next = next_request(end);
      if (!next) return end;
      if (!answer(*next)) return {};
      read_status status = read_status::ok;
      if (replies_.full())
        status = reader_.make_room_for_reply();
      else if (replies_.due() && !replies_.send_some(fd_))
        status = read_status::send_failed;
      if (status != read_status::ok) return read_ending(status, settings_.idle_timeout_seconds);
    }
  }

  // The next request, whole and well formed; nullopt, with `end` set, when the connection ends.
  std::optional<request> next_request(ending& end) {
    header_result header;
    std::span<const unsigned char> payload;
    if (read_status status = reader_.next(header, payload); status != read_status::ok) {
      end = read_ending(status, settings_.idle_timeout_seconds);
      return std::nullopt;
    }
    if (header.fault != nullptr) {
      end = broken_request(header.fault);
      return std::nullopt;
    }
    request_result parsed = parse_request(header.header, payload);
    if (parsed.fault != nullptr) {
      end = broken_request(parsed.fault);
      return std::nullopt;
    }
    // A request of a type this receiver does not know: what the client sends next can no
    // longer be read with any trust.
    if (parsed.req.kind == request_kind::unknown) {
      board_.count_request(request_type::unknown);
      end = broken_request("unknown request type " + std::to_string(parsed.req.code));
      return std::nullopt;
    }
    return parsed.req;
  }

  // Hands `req` to the session, prints what came of it and queues its reply; false when the
  // connection is to close without one.
  bool answer(const request& req) {
    session_reply reply = conversation_.handle(req);
    if (reply.progress) reader_.progressed();
    board_.count_reply(reply_kind(reply.status));
    if (!reply.line.empty() && lines_.allow(reply.kind))
      print_line_soon(file_line(reply.kind, reply.facts, reply.line + from_, fields_));
    if (!reply.line.empty() &&
        (reply.kind == line_kind::refused || reply.kind == line_kind::discarded))
      trouble_ = reply.line;
    if (!reply.problem.empty() && (reply.close_connection || lines_.allow_problem()))
      print_about("request_problem", reply.problem);
    if (reply.close_connection) return false;
    replies_.add(reply.status);
    return true;
  }

  connection_outcome outcome(const ending& end) const {
    connection_outcome result;
    result.stored = board_.value(stat_index::STORED);
    result.stored_bytes = board_.value(stat_index::STORED_BYTES);
    result.skipped = board_.value(stat_index::SKIPPED);
    for (std::size_t i = 0; i < std::size_t(file_refusal::count); ++i)
      result.refused += board_.value(stat_index::REFUSED + i);
    for (std::size_t i = 0; i < std::size_t(file_discard::count); ++i)
      result.discarded += board_.value(stat_index::DISCARDED + i);
    // Ended by the receiver's stop: the client may have had more to send.
    result.ending = !end.line.empty() || end.cut_kind != file_discard::receiver_stopped
                        ? end.line
                        : "ended by the receiver's stop";
    result.trouble = trouble_;
    return result;
  }

  // The lines of the connection's end: the file it cut short, why it ended, its counts.
  void report(const ending& end) {
    flush_lines();  // the lines of its files, held to be written with others, go now
    file_facts cut;
    if (std::string line = conversation_.close(end.cut_off, end.cut_kind, &cut); !line.empty()) {
      print_line(stdout, file_line(line_kind::discarded, cut, line + from_, fields_));
      trouble_ = line;
    }
    if (!end.line.empty()) print_about("connection", end.line);
    if (std::string held = lines_.held_text(); !held.empty())
      print_about("lines_not_shown", "lines not shown: " + held);
    if (context_.discard || settings_.summary) {
      const request_counts& counts = conversation_.counts();
      print_line(stdout, log_line("summary", label_ + "name=" + std::to_string(counts.name) +
                                                 " info=" + std::to_string(counts.info) +
                                                 " data=" + std::to_string(counts.data) +
                                                 " end=" + std::to_string(counts.end) +
                                                 " bytes=" + std::to_string(counts.bytes))
                             .add(fields_)
                             .add("names", counts.name)
                             .add("infos", counts.info)
                             .add("data", counts.data)
                             .add("ends", counts.end)
                             .add("data_bytes", counts.bytes));
    }
  }

  const int fd_;
  const connection_settings& settings_;
  const std::string from_;   // " from " the client (and " into " the folder its files go to)
  const std::string label_;  // "connection ID from ...: ", before every line about it
  const std::vector<log_field> fields_;  // its facts, first in every line's JSON form
  const receiver_context context_;
  reply_queue replies_;
  request_reader reader_;
  connection_board board_;
  session conversation_;
  line_budget lines_;
  std::string trouble_;  // the line of the last file refused or discarded
};

}  // namespace

connection_outcome serve_connection(int socket_fd, unsigned long id, const std::string& client,
                                    const std::string& client_name, const client_folder& folder,
                                    const receiver_context& context,
                                    const connection_settings& settings) {
  // A receive waits a tick at a time; replies are sent without waiting. Only replies go this
  // way, 12 bytes a request: a fixed buffer holds those of a window of thousands, and bounds,
  // with the reply queue, what a client that does not read them keeps here.
  int reply_buffer = REPLY_BUFFER_BYTES;
  setsockopt(socket_fd, SOL_SOCKET, SO_SNDBUF, &reply_buffer, sizeof reply_buffer);
  timeval tick{0, static_cast<suseconds_t>(std::chrono::microseconds(WAIT_TICK).count())};
  setsockopt(socket_fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  return served_connection(socket_fd, id, client, client_name, folder, context, settings).run();
}
