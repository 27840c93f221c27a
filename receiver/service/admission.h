// Who a connection's client is and where its files go, settled before its first request: the
// PROXY header a named proxy puts first, and the folder the client rules give the client.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

#include "receiver/service/clients.h"
#include "receiver/service/connection.h"
#include "receiver/service/proxy_protocol.h"

// The address of `peer`, without its port.
std::string host_text(const sockaddr_in& peer);

// A relayed client: the PROXY header that the proxy puts first, read without taking a byte past
// it, within the idle time-out. The client it names, or the proxy itself for a header that names
// none (a health check, and then `health_check` is set); nullopt, with `fault` set, when the
// connection must be closed.
std::optional<proxy_source> read_proxy_header(int fd, const sockaddr_in& proxy, int timeout_s,
                                              const char*& fault, bool& health_check);

// The folder the rules give a client, made below the root when missing; false, with a line and a
// count, when the client is refused. A proxy's health check that no rule matches is closed
// without either: it was never going to send a file.
bool take_folder(const client_rules& rules, const client_identity& identity, bool health_check,
                 const std::string& label, const receiver_context& context, client_folder& folder);
