#include "transport/window.h"

#include <cstring>

#include "transport/connection.h"
#include "transport/exchange.h"

int g_window = 1;

namespace {

// Room for what goes out together: the previous file's END, a NAME of up to a full payload and
// an INFO.
constexpr std::size_t QUEUE_CAPACITY = 3 * HEADER_SIZE + MAX_DATA + INFO_SIZE;
unsigned char g_queue[QUEUE_CAPACITY];
std::size_t g_queued_bytes = 0;
std::size_t g_queued_requests = 0;

// The unanswered requests are, in order, g_sent that went out whole, then g_unsent whose send
// failed or was refused after a failure, then those still in the queue.
std::size_t g_sent = 0;
std::size_t g_unsent = 0;
bool g_send_failed = false;

int send_bytes(const unsigned char* data, std::size_t size, std::size_t requests) {
  g_unsent += requests;
  if (g_send_failed || g_socket == OS_NO_SOCKET) return 1;
  // TCP may take any part of a buffer in one call; each call is bounded by the send time-out.
  while (size > 0) {
    long sent = os_socket_send(g_socket, data, size);
    if (sent <= 0) {
      g_send_failed = true;
      return 1;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  g_unsent -= requests;
  g_sent += requests;
  return 0;
}

void forget_unanswered() {
  g_sent = g_unsent = 0;
  g_queued_bytes = g_queued_requests = 0;
  g_send_failed = false;
}

}  // namespace

int queue_request() {
  std::size_t size = HEADER_SIZE + packet_length(g_packet);
  if (packet_length(g_packet) > MAX_DATA || g_queued_bytes + size > QUEUE_CAPACITY) return 1;
  set_packet_magic(g_packet);
  std::memcpy(g_queue + g_queued_bytes, g_packet.bytes, size);
  g_queued_bytes += size;
  ++g_queued_requests;
  return 0;
}

void queue_end_request() {
  // The queue has room for it in front of a NAME and an INFO, the most that goes with it.
  unsigned char* end = g_queue + g_queued_bytes;
  store_u32(end, PACKET_MAGIC);
  store_u32(end + 4, static_cast<std::uint32_t>(PKT_END));
  store_u32(end + 8, 0);
  g_queued_bytes += HEADER_SIZE;
  ++g_queued_requests;
}

int send_queued_requests() {
  std::size_t bytes = g_queued_bytes, requests = g_queued_requests;
  g_queued_bytes = g_queued_requests = 0;
  if (requests == 0) return g_send_failed ? 1 : 0;
  return send_bytes(g_queue, bytes, requests);
}

int send_request_now() {
  int queued = send_queued_requests();
  set_packet_magic(g_packet);
  std::size_t size = HEADER_SIZE + packet_length(g_packet);
  return send_bytes(g_packet.bytes, size, 1) | queued;
}

int receive_next_reply() {
  if (g_socket == OS_NO_SOCKET || g_sent == 0) {
    close_connection();
    forget_unanswered();
    return 1;
  }
  if (receive_reply(g_socket, g_packet, 0) != 0) {
    close_connection();
    forget_unanswered();
    return 1;
  }
  --g_sent;
  return 0;
}
