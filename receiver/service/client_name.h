// The name of a connection's client, as the lines and records name it: what its rule names it by.
#pragma once

#include <string>

#include "receiver/service/clients.h"

// The certificate's name when a rule by certificate placed the client; the folder a rule by
// address gave it, its values filled in; else (no --clients, or no rule placed it) its address.
std::string client_name(const client_identity& identity, const client_placement& placement);
