#include "receiver/service/server.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "receiver/base/text.h"
#include "receiver/service/acceptor.h"
#include "receiver/service/listener.h"
#include "receiver/service/signals.h"
#include "receiver/view/metrics.h"
#include "receiver/view/output.h"

namespace {

// When the receiver stops taking connections, the handshakes already under way are let in until
// none has come for this long (at most HANDOVER_MAX_MS in all), then the socket is closed.
constexpr int HANDOVER_QUIET_MS = 100;
constexpr int HANDOVER_MAX_MS = 1000;

// The last part of a drain, at most this long (half of it at most), in which the connections
// still open are ended gently, so that they are over when the drain's time runs out.
constexpr std::chrono::milliseconds WIND_DOWN{1000};

using server_clock = std::chrono::steady_clock;

// Milliseconds from now until `when`, 0 once it has passed.
int ms_until(server_clock::time_point when) {
  return static_cast<int>(std::max<long>(
      0, std::chrono::ceil<std::chrono::milliseconds>(when - server_clock::now()).count()));
}

std::string connections_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " connection" : " connections");
}

// The accept loop: waits for a signal, a handler that finished, or a client, in turns, until
// the receiver stops; then ends what is left.
class server {
 public:
  server(unique_fd listen_fd, settings_ptr settings, const server_hooks& hooks, int finished_read,
         int finished_write)
      : listen_fd_(std::move(listen_fd)),
        settings_(std::move(settings)),
        hooks_(hooks),
        finished_fd_(finished_read),
        connections_(finished_write),
        next_tick_(server_clock::now() + std::chrono::milliseconds(std::max(hooks.tick_ms, 0))) {}

  // False when the server stopped for a failure of its own.
  bool run() {
    while (turn()) {
    }
    stop();
    return !failed_;
  }

 private:
  // One wait and what came of it; false once the loop is over.
  bool turn() {
    const std::size_t limit = static_cast<std::size_t>(settings_->options.max_clients);
    connections_.serve_waiting(limit);
    const std::size_t open = connections_.open();
    if (draining_ && open == 0 && connections_.waiting() == 0) {
      if (ended_by_drain_ > 0) ended_by_ = "at the drain time-out";
      return false;
    }
    connections_.report_refusals(open < limit);
    // Clients are taken off the listen queue whether or not a slot is free: one that finds
    // none is closed at once, rather than left to wait longer than kelt waits for a reply.
    pollfd waits[3] = {
        {hooks_.signal_fd, POLLIN, 0}, {finished_fd_, POLLIN, 0}, {listen_fd_.get(), POLLIN, 0}};
    int ready = poll(waits, listen_fd_.valid() ? 3 : 2, timeout());
    if (ready < 0) {
      if (errno == EINTR) return true;
      const std::string why = error_text(errno);
      print_line(stderr, log_line("poll_failed", "poll: " + why).add("reason", why));
      ended_by_ = "at once";
      failed_ = true;
      return false;
    }
    take_signals();
    if (ended_by_ != nullptr) return false;
    if (draining_ && server_clock::now() >= drain_deadline_) {
      ended_by_ = "at the drain time-out";
      return false;
    }
    if (draining_ && !wound_down_ && server_clock::now() >= wind_down_at_) {
      ended_by_drain_ = connections_.wind_down();
      wound_down_ = true;
    }
    if (waits[1].revents != 0) empty_finished_pipe();
    tick_when_due();
    if (listen_fd_.valid() && (waits[2].revents & POLLIN) != 0)
      if (std::optional<accepted_connection> connection =
              connections_.accept_one(listen_fd_.get(), settings_)) {
        if (connections_.open() < limit)
          connections_.serve(std::move(*connection));
        else
          connections_.refuse_over_capacity(std::move(*connection), limit);
      }
    return true;
  }

  // Until the next tick or the end of the drain, whichever comes first; -1 for neither.
  int timeout() const {
    int timeout = hooks_.tick_ms >= 0 ? ms_until(next_tick_) : -1;
    auto sooner = [&timeout](int left) { timeout = timeout < 0 ? left : std::min(timeout, left); };
    if (draining_) sooner(ms_until(wound_down_ ? drain_deadline_ : wind_down_at_));
    if (auto report = connections_.next_report()) sooner(ms_until(*report));
    return timeout;
  }

  std::size_t in_use() { return connections_.open() + connections_.waiting(); }

  // Every signal waiting is taken before anything is done: any number of SIGHUPs make one reload
  // (those that come during it, one more at the next turn), and none delays a SIGTERM.
  void take_signals() {
    bool hangup = false;
    for (received_signal signal = take_signal(); signal != received_signal::none;
         signal = take_signal()) {
      if (signal == received_signal::hangup)
        hangup = true;
      else if (signal == received_signal::terminate && !draining_)
        start_drain();
      else
        ended_by_ = "at once";  // SIGINT, or a second SIGTERM
    }
    if (hangup && ended_by_ == nullptr) reload();
  }

  void reload() {
    if (draining_)
      print_line(stderr, log_line("reload", "reload: not while draining; the settings stay")
                             .add("result", "not_while_draining"));
    else
      settings_ = hooks_.reload(settings_, in_use());
  }

  void start_drain() {
    close_listener();
    draining_ = true;
    metrics_draining();
    const std::size_t left = in_use();
    const int drain_timeout = settings_->options.drain_timeout;
    const std::chrono::milliseconds drain(std::chrono::seconds{drain_timeout});
    drain_deadline_ = server_clock::now() + drain;
    wind_down_at_ = drain_deadline_ - std::min(WIND_DOWN, drain / 2);
    print_line(stdout,
               log_line("draining", "draining: " + connections_text(left) + " open, ended in " +
                                        std::to_string(drain_timeout) + " s at the latest")
                   .add("open", left)
                   .add("drain_timeout", static_cast<std::uint64_t>(drain_timeout)));
    if (hooks_.stopping) hooks_.stopping(left);
  }

  // Stops taking connections: new handshakes are refused, the connections that already reached
  // the listen queue (and handshakes under way) are taken in to wait for a handler, and the
  // socket is closed, so that a balancer's health check fails and another receiver can bind the
  // port.
  void close_listener() {
    const int fd = listen_fd_.get();
    refuse_new_handshakes(fd);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto give_up = server_clock::now() + std::chrono::milliseconds(HANDOVER_MAX_MS);
    const std::size_t limit = static_cast<std::size_t>(settings_->options.max_clients);
    for (;;) {
      while (std::optional<accepted_connection> connection =
                 connections_.accept_one(fd, settings_)) {
        if (in_use() < limit)
          connections_.wait(std::move(*connection));
        else
          connections_.refuse_over_capacity(std::move(*connection), limit);
      }
      const int left = ms_until(give_up);
      if (left <= 0) break;
      pollfd wait{fd, POLLIN, 0};
      int ready = poll(&wait, 1, std::min(HANDOVER_QUIET_MS, left));
      if (ready == 0) break;
      if (ready < 0 && errno != EINTR) break;
    }
    listen_fd_.reset();
  }

  void empty_finished_pipe() {
    char bytes[64];
    while (read(finished_fd_, bytes, sizeof bytes) > 0) {
    }
  }

  void tick_when_due() {
    if (hooks_.tick_ms < 0 || server_clock::now() < next_tick_) return;
    hooks_.tick(in_use(), draining_);
    next_tick_ = server_clock::now() + std::chrono::milliseconds(hooks_.tick_ms);
  }

  // Ends what is left, with a line that says how the server stopped.
  void stop() {
    if (listen_fd_.valid()) {
      refuse_new_handshakes(listen_fd_.get());
      listen_fd_.reset();
      if (hooks_.stopping) hooks_.stopping(in_use());
    }
    connections_.report_refusals(true, true);
    // The connections open when the drain began to end them were ended by it, whether their
    // handlers were done by now or not.
    const std::size_t ended = std::max(connections_.end_all(), ended_by_drain_);
    if (ended_by_ == nullptr)
      print_line(stdout, log_line("drained", "drained: every connection finished"));
    else
      print_line(stdout, log_line("stopped", std::string("stopped ") + ended_by_ + ": " +
                                                 connections_text(ended) + " ended")
                             .add("ended", ended)
                             .add("how", ended_by_));
  }

  unique_fd listen_fd_;
  settings_ptr settings_;
  const server_hooks& hooks_;
  int finished_fd_;
  acceptor connections_;
  bool draining_ = false;
  server_clock::time_point drain_deadline_;
  server_clock::time_point wind_down_at_;
  bool wound_down_ = false;
  std::size_t ended_by_drain_ = 0;  // the connections open when the drain began to end them
  const char* ended_by_ = nullptr;  // why the connections left are ended, once they are
  bool failed_ = false;
  server_clock::time_point next_tick_;
};

}  // namespace

bool run_server(unique_fd listen_fd, settings_ptr settings, const server_hooks& hooks) {
  // Each finishing handler writes a byte here, so that a waiting accept loop wakes up.
  int finished[2];
  if (pipe2(finished, O_CLOEXEC | O_NONBLOCK) != 0) {
    const std::string why = error_text(errno);
    print_line(stderr, log_line("error", "kelt-recv: pipe: " + why).add("reason", "pipe: " + why));
    return false;
  }
  const unique_fd finished_read(finished[0]);
  const unique_fd finished_write(finished[1]);
  return server(std::move(listen_fd), std::move(settings), hooks, finished_read.get(),
                finished_write.get())
      .run();
}
