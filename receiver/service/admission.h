// Whether a client is served, and where its files go: the allow list, the connections an
// address may have at once, and the folder the client rules give it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "receiver/conversation/reasons.h"
#include "receiver/conversation/session.h"
#include "receiver/service/clients.h"
#include "receiver/service/connection.h"
#include "receiver/service/options.h"
#include "receiver/service/proxy_protocol.h"
#include "receiver/view/log_line.h"

// The address of `peer`, without its port.
std::string host_text(const sockaddr_in& peer);
// The address of `peer` with its port, ADDR:PORT.
std::string peer_text(const sockaddr_in& peer);
// The client a PROXY header names, as lines show it: ADDR:PORT, an IPv6 address in brackets.
std::string source_text(const proxy_source& source);

// A connection at the door, as its lines name it.
struct door_client {
  unsigned long id = 0;
  std::string who;     // ADDR:PORT, then " via " the proxy's when relayed, " as " its certificate
  std::string client;  // client_name(), empty while not known
};

// The line of a connection closed at the door: "connection ID from WHO: VERB: WHY", with its
// reason as it is counted.
log_line door_line(const door_client& client, const char* verb, const std::string& why,
                   connection_refusal code);

// Connections open per client address. The accepting thread counts direct clients, a handler
// the clients a proxy relays (known only once its header is read): a lock, taken once when a
// connection starts and once when it ends, never per file.
class address_counts {
 public:
  // Counts one more connection from `address`, unless it already has `limit` (0: no limit).
  bool add(const std::string& address, int limit);
  void remove(const std::string& address);

 private:
  std::mutex lock_;
  std::unordered_map<std::string, int> counts_;
};

// Why a client is not served (and `code`, how it is counted), counted; nullptr when it is, and
// then it is counted as `host` in `per_address` (the address without its port; `ipv4` empty for
// an IPv6 client a proxy relays) and `counted_as` is set to it.
const char* admit(const std::string& host, std::optional<std::uint32_t> ipv4,
                  const receiver_options& settings, address_counts& per_address,
                  std::string& counted_as, connection_refusal& code);

// The folder the rules give a client (`placed`, the rule that gave it), made below the root when
// missing; false, with a line and a count, when the client is refused. A proxy's health check
// that no rule matches is closed without either: it was never going to send a file.
bool take_folder(const client_rules& rules, const client_identity& identity, bool health_check,
                 const door_client& client, const receiver_context& context,
                 client_placement& placed, client_folder& folder);
