// Serving one client: reading requests off its socket, handing them to a session, writing the
// replies back.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "receiver/conversation/session.h"

struct connection_settings {
  // Set once the receiver is stopping, before the server shuts every connection's socket down.
  const std::atomic<bool>* stopping = nullptr;
  int idle_timeout_seconds = 30;  // a client silent, or making no progress, this long is dropped
  bool summary = false;           // print the request counts when the connection ends
};

// The folder a client's names are stored below, when a rule gave it one of its own.
struct client_folder {
  std::vector<std::string> components;  // below the root; empty for the root itself
  std::string name;                     // as lines show it; empty for the root
};

// What a connection came to, for its client's record.
struct connection_outcome {
  std::uint64_t stored = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t skipped = 0;
  std::uint64_t refused = 0;
  std::uint64_t discarded = 0;  // cut short by the connection's end included
  std::string ending;           // why it ended, when not by the client leaving; empty when it left
  std::string trouble;          // the line of the last file refused or discarded
  // Every file stored or skipped, none refused or discarded, and the client left of itself.
  bool clean() const { return refused == 0 && discarded == 0 && ending.empty(); }
};

// Serves the client on `socket_fd` until it leaves, breaks the protocol (a request of a type not
// known included, or too many out of order), stays silent too long, takes longer than the idle
// time-out to complete a request it has begun, makes no progress for that long (session_reply's
// progress, whatever else it sends), does not read its replies for that long, or the receiver
// stops; then shuts its side of the socket down, and reads on until the client closes its own, or
// for a short while (its caller closes it). Holds one packet of memory, a bounded queue of
// replies, and the names it has had stored or skipped.
// `client` (ADDR:PORT) names the client, and `folder` where its files go, in every line about the
// connection or its files; the JSON form of the lines names it `client_name` too (client_name.h).
// Returns what came of it.
connection_outcome serve_connection(int socket_fd, unsigned long id, const std::string& client,
                                    const std::string& client_name, const client_folder& folder,
                                    const receiver_context& context,
                                    const connection_settings& settings);
