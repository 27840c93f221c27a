#include "transport/exchange.h"

#include "transport/connection.h"

packet g_packet;

// TCP may accept or deliver any part of a buffer in one call, so both directions loop until the
// whole has moved; each call is still bounded by the socket's time-out.
static int send_all(os_socket s, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    long sent = os_socket_send(s, data, size);
    if (sent <= 0) return 1;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return 0;
}

static int receive_all(os_socket s, unsigned char* data, std::size_t size) {
  while (size > 0) {
    long received = os_socket_receive(s, data, size);
    if (received <= 0) return 1;
    data += received;
    size -= static_cast<std::size_t>(received);
  }
  return 0;
}

int send_packet(os_socket s, packet& p) {
  set_packet_magic(p);
  std::uint32_t length = packet_length(p);
  if (length > MAX_DATA) return 1;
  return send_all(s, p.bytes, HEADER_SIZE + length);
}

int receive_reply(os_socket s, packet& p, std::size_t capacity) {
  if (receive_all(s, p.bytes, HEADER_SIZE) != 0) return 1;
  if (packet_magic(p) != PACKET_MAGIC) return 1;
  std::uint32_t length = packet_length(p);
  if (length > capacity || length > MAX_DATA) return 1;
  return receive_all(s, packet_payload(p), length);
}

int exchange() {
  if (g_socket == OS_NO_SOCKET) return 1;
  if (send_packet(g_socket, g_packet) != 0 || receive_reply(g_socket, g_packet, 0) != 0) {
    close_connection();
    return 1;
  }
  return 0;
}
