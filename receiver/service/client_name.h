// The name a connection's client goes by wherever clients are told apart: the record of
// clients, its metrics, its lines for machines.
#pragma once

#include <string>

#include "receiver/service/clients.h"

// The client as its rule names it: the certificate name when a rule by certificate placed it,
// the folder a rule by address gives it ({addr} filled in, as lines show it), and its address
// when no rule placed it (`placement` null: no --clients).
std::string client_name(const client_identity& identity, const client_placement* placement);
