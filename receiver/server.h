// Accepting clients: one handler thread per connection, at most a fixed number at a time.
#pragma once

#include <memory>
#include <vector>

#include "receiver/clients.h"
#include "receiver/connection.h"
#include "receiver/options.h"

struct server_settings {
  int max_clients = 64;
  int max_per_address = 0;           // connections at once from one address; 0 for no limit
  std::vector<address_block> allow;  // the addresses served; empty for every address
  // Proxies whose connections begin with a PROXY header naming the client they relay.
  std::vector<address_block> proxies;
  // Who may write where; without rules every client stores below the root.
  std::shared_ptr<const client_rules> clients;
  connection_settings connection;  // its stop_fd also stops the server
};

// Accepts clients on `listen_fd` until `settings.connection.stop_fd` becomes readable, then
// waits for every handler to finish. While the limit is reached, new clients wait in the
// listen queue. A client outside the allow list, or one more than an address may have at once,
// is closed at once with a line on standard error. A connection from a proxy is judged, and
// named in every line, by the client its PROXY header names (and the certificate the proxy
// verified). With client rules, each client stores below the folder its rule gives it, and a
// client that no rule matches is closed before any request is read.
void run_server(int listen_fd, const receiver_context& context, const server_settings& settings);
