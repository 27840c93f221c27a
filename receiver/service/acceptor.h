// The connections the server has taken: each accepted, admitted at the door, handed to a thread
// of its own (or kept waiting for room while the receiver stops taking connections), and ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <list>
#include <optional>
#include <thread>

#include "receiver/service/admission.h"
#include "receiver/service/handler.h"
#include "receiver/service/over_capacity.h"
#include "receiver/service/settings.h"

class acceptor {
 public:
  // Each handler that finishes writes a byte to `finished_fd`, so that a waiting server wakes.
  explicit acceptor(int finished_fd) : finished_fd_(finished_fd) {}
  acceptor(const acceptor&) = delete;
  acceptor& operator=(const acceptor&) = delete;

  // The connections served now; the handlers that have finished are joined first.
  std::size_t open();
  std::size_t waiting() const { return waiting_.size(); }

  // Takes the next connection off `listen_fd`; nullopt when there was none, or it was refused.
  std::optional<accepted_connection> accept_one(int listen_fd, const settings_ptr& settings);
  // Keeps `connection` until serve_waiting() finds room for it.
  void wait(accepted_connection connection) { waiting_.push_back(std::move(connection)); }
  // Hands waiting connections to handlers while fewer than `limit` are served.
  void serve_waiting(std::size_t limit);
  // Hands `connection` to a handler of its own.
  void serve(accepted_connection connection);
  // Closes `connection` at once, for every one of the `limit` slots is taken: counted, and
  // reported a burst at a time (over_capacity.h). A proxy's health check is closed without either.
  void refuse_over_capacity(accepted_connection connection, std::size_t limit);
  // The line that ends or sums up a burst of such refusals, when one is due; `room`: a slot is
  // free now. `stopping` ends the burst now.
  void report_refusals(bool room, bool stopping = false);
  // When report_refusals() may next have a line to print; nullopt for none.
  std::optional<capacity_bursts::clock::time_point> next_report() const {
    return bursts_.next_check(capacity_bursts::clock::now());
  }

  // Tells every handler to end its connection: each sends the replies it owes, shuts its side
  // and reads on until its client closes, so that no reset destroys replies the client has not
  // read. Returns how many connections there are.
  std::size_t wind_down() {
    stopping_.store(true);
    return open() + waiting();
  }
  // Ends every connection: each handler waiting in a receive wakes up to an end of stream.
  // Returns how many there were.
  std::size_t end_all();

 private:
  // A connection and its handler. The socket is closed once the handler has been joined, so
  // that a stop can shut down every socket still in use without a race.
  struct client {
    std::thread thread;
    std::atomic<bool> done{false};
    accepted_connection connection;
  };

  void forget(accepted_connection& connection);

  int finished_fd_;
  address_counts per_address_;
  std::atomic<bool> stopping_{false};
  std::list<client> clients_;
  std::deque<accepted_connection> waiting_;
  capacity_bursts bursts_;
  unsigned long next_id_ = 1;
};
