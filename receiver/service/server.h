// Accepting clients: one handler thread per connection, at most a fixed number at a time.
#pragma once

#include <cstddef>
#include <functional>

#include "receiver/base/unique_fd.h"
#include "receiver/service/settings.h"

// What the server asks of the rest of the receiver while it runs.
struct server_hooks {
  int signal_fd = -1;  // readable when a signal waits (signals.h)
  // On SIGHUP: the settings for the connections that follow (`running` when the reload failed).
  std::function<settings_ptr(const settings_ptr& running, std::size_t open)> reload;
  // When the receiver stops taking connections, with how many are open.
  std::function<void(std::size_t open)> stopping;
  // About every `tick_ms` (never when it is -1): the connections open, and whether draining.
  std::function<void(std::size_t open, bool draining)> tick;
  int tick_ms = -1;
};

// Accepts clients on `listen_fd` until a signal stops it; takes the socket and closes it. Each
// connection is served with the settings in effect when it was accepted. While the limit is
// reached, a new client is closed at once, counted, a line for each burst of them
// (over_capacity.h). A client outside the allow list, or one more
// than an address may have at once, is closed at once with a line on standard error. A
// connection from a proxy is judged, and named in every line, by the client its PROXY header
// names (and the certificate the proxy verified). With client rules, each client stores below
// the folder its rule gives it, and a client that no rule matches is closed before any request
// is read.
//
// SIGTERM drains: the socket is closed at once (handshakes already under way and connections in
// the listen queue are taken in first), the open connections go on until they end or the drain
// time-out passes, and what is left then is ended. A second SIGTERM, or SIGINT, ends every
// connection at once. A line says when the drain starts and how it ended.
// False, after its line, when the server could not go on serving (no pipe, a failed wait): the
// receiver then exits 1, so that a supervisor restarts it.
bool run_server(unique_fd listen_fd, settings_ptr settings, const server_hooks& hooks);
