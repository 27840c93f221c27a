// Accepting clients: one handler thread per connection, at most a fixed number at a time.
#pragma once

#include "receiver/connection.h"

struct server_settings {
  int max_clients = 64;
  connection_settings connection;  // its stop_fd also stops the server
};

// Accepts clients on `listen_fd` until `settings.connection.stop_fd` becomes readable, then
// waits for every handler to finish. While the limit is reached, new clients wait in the
// listen queue.
void run_server(int listen_fd, const receiver_context& context, const server_settings& settings);
