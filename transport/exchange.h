// The request/reply exchange over the one connection, in the one packet buffer.
#pragma once

#include <cstddef>

#include "platform/os.h"
#include "transport/packet.h"

// Every request is built here and every reply received here: the caller writes code, length and
// payload; after an exchange the header holds the reply, the payload area still the request's.
extern packet g_packet;

// Sends the request in `p` (header and payload in one go); 0 when every byte has gone.
int send_packet(os_socket s, packet& p);
// Receives one reply header into `p`, accepting at most `capacity` payload bytes; 0 on success.
int receive_reply(os_socket s, packet& p, std::size_t capacity);
// Sends g_packet on g_socket and receives the reply into it. 0 on success, the status then in the
// code field; 1 on failure, with the connection closed. Without a connection, 1 at once.
int exchange();
