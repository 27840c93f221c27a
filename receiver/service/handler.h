// A connection's own thread, from its first byte to its last: the PROXY header a proxy puts
// first, the admission of the client it names, the client's folder, then the conversation.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <string>

#include "receiver/base/unique_fd.h"
#include "receiver/service/admission.h"
#include "receiver/service/settings.h"

// A connection accepted, and admitted at the door unless a proxy relays it.
struct accepted_connection {
  unique_fd fd;
  sockaddr_in peer{};
  bool relayed = false;  // from a proxy: its PROXY header comes first
  unsigned long id = 0;
  std::string counted_as;  // the key it holds in the per-address counts, once admitted
  settings_ptr settings;   // those in effect when it was accepted
};

// Serves `connection` until it ends, then shuts its socket down (the caller closes it). A
// relayed client is admitted here, once its header names it, and counted in `per_address`.
void handle_connection(accepted_connection& connection, address_counts& per_address,
                       const std::atomic<bool>& stopping);
