#include "transport/window.h"

#include <algorithm>
#include <cstring>

#include "platform/os.h"
#include "transport/connection.h"
#include "transport/exchange.h"

int g_window = 1;
bool g_window_by_link = false;
packet g_reply;

namespace {

// Requests go out in batches of up to a few chunks: small files then share a send.
constexpr std::size_t BATCH_CAPACITY = 4 * (HEADER_SIZE + MAX_DATA);
unsigned char g_batch[BATCH_CAPACITY];
std::size_t g_batch_bytes = 0;

// Bytes in flight with a window sized by the link, before the link is known and at the least:
// two full chunks, enough for a file's data to keep moving while the first reply comes back.
constexpr std::uint64_t MIN_WINDOW_BYTES = 2 * (HEADER_SIZE + MAX_DATA);
// The files sent whole: up to four chunks at least, since a file that waits a round trip for its
// INFO's reply leaves the link idle for longer than a few chunks take on a long link; up to
// sixteen at most however fast the link, which bounds what goes for nothing when the server
// skips such a file after wanting the ones before.
constexpr std::uint64_t MIN_WHOLE_FILE = 4 * MAX_DATA;
constexpr std::uint64_t MAX_WHOLE_FILE = 16 * MAX_DATA;

// One unanswered request: where it ends in the stream of bytes sent, and when it went.
struct flight {
  std::uint64_t end;
  std::int64_t sent_at;
};

// The unanswered requests in order, a ring: the first `g_sent` went out whole; the rest are in
// the batch, or never went out when a send failed.
flight g_flights[MAX_WINDOW];
std::size_t g_first = 0;
std::size_t g_count = 0;
std::size_t g_sent = 0;
bool g_send_failed = false;
std::uint64_t g_queued_end = 0;    // bytes of every request queued so far
std::uint64_t g_answered_end = 0;  // where the last request answered ends

// The link as the replies show it: the shortest round trip seen, and the rate at which the
// server's replies acknowledge bytes, measured over at least a round trip.
std::int64_t g_round_trip = 0;  // microseconds; 0 until measured
std::uint64_t g_rate = 0;       // bytes a second; 0 until measured
std::int64_t g_mark_at = 0;
std::uint64_t g_mark_end = 0;

flight& flight_at(std::size_t i) { return g_flights[(g_first + i) % MAX_WINDOW]; }

void forget_unanswered() {
  g_first = g_count = g_sent = 0;
  g_batch_bytes = 0;
  g_send_failed = false;
  g_answered_end = g_queued_end;
}

void measure(const flight& answered, std::int64_t now) {
  std::int64_t round_trip = now - answered.sent_at;
  if (round_trip > 0 && (g_round_trip == 0 || round_trip < g_round_trip)) g_round_trip = round_trip;
  if (g_mark_at == 0) {
    g_mark_at = now;
    g_mark_end = answered.end;
    return;
  }
  std::int64_t elapsed = now - g_mark_at;
  if (elapsed < std::max<std::int64_t>(g_round_trip, 1000)) return;
  std::uint64_t rate = (answered.end - g_mark_end) * 1000000 / static_cast<std::uint64_t>(elapsed);
  // The best rate seen lasts a while: a pause in sending (a slow listing) says nothing of the
  // link.
  g_rate = std::max(rate, g_rate - g_rate / 8);
  g_mark_at = now;
  g_mark_end = answered.end;
}

// What the link carries in one round trip, as far as measured.
std::uint64_t bytes_per_round_trip() {
  return g_rate * static_cast<std::uint64_t>(g_round_trip) / 1000000;
}

std::uint64_t window_bytes() {
  if (!g_window_by_link) return UINT64_MAX;
  // Half a second of what the link carries, or two round trips where those are longer, and never
  // more than two seconds: well within the time-out however slow the link, and room for the
  // queues between kelt and the server (its own send buffer among them) besides the round trip.
  // The rate follows what is in flight, so the window grows every round trip until the link is
  // full.
  std::uint64_t bytes = std::min(std::max(g_rate / 2, 2 * bytes_per_round_trip()), 2 * g_rate);
  return std::max(bytes, MIN_WINDOW_BYTES);
}

}  // namespace

bool window_has_room(std::size_t size) {
  if (g_count == 0) return true;
  if (g_count >= static_cast<std::size_t>(g_window)) return false;
  return g_queued_end - g_answered_end + size <= window_bytes();
}

int queue_request() {
  std::size_t size = HEADER_SIZE + packet_length(g_packet);
  if (packet_length(g_packet) > MAX_DATA || !window_has_room(size)) return 1;
  if (g_batch_bytes + size > BATCH_CAPACITY) send_queued_requests();
  set_packet_magic(g_packet);
  std::memcpy(g_batch + g_batch_bytes, g_packet.bytes, size);
  g_batch_bytes += size;
  g_queued_end += size;
  flight_at(g_count++) = {g_queued_end, 0};
  return 0;
}

int send_queued_requests() {
  std::size_t size = g_batch_bytes;
  g_batch_bytes = 0;
  if (g_send_failed || g_socket == OS_NO_SOCKET) {
    g_send_failed = true;
    return 1;
  }
  // The time the requests were handed over: a send that waits for room counts its wait into the
  // round trip, which the shortest one seen then passes over, rather than hiding the link's.
  std::int64_t handed_at = os_monotonic_microseconds();
  // TCP may take any part of a buffer in one call; each call is bounded by the send time-out.
  for (const unsigned char* data = g_batch; size > 0;) {
    long sent = os_socket_send(g_socket, data, size);
    if (sent <= 0) {
      g_send_failed = true;
      return 1;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  for (; g_sent < g_count; ++g_sent) flight_at(g_sent).sent_at = handed_at;
  return 0;
}

int receive_next_reply() {
  if (g_socket != OS_NO_SOCKET && g_count > 0 && g_sent == 0 && g_batch_bytes > 0)
    send_queued_requests();
  if (g_socket == OS_NO_SOCKET || g_sent == 0 || receive_reply(g_socket, g_reply, 0) != 0) {
    close_connection();
    forget_unanswered();
    return 1;
  }
  flight answered = flight_at(0);
  g_first = (g_first + 1) % MAX_WINDOW;
  --g_count;
  --g_sent;
  g_answered_end = answered.end;
  measure(answered, os_monotonic_microseconds());
  return 0;
}

std::uint64_t whole_file_limit() {
  if (!g_window_by_link) return MIN_WHOLE_FILE;
  return std::clamp<std::uint64_t>(4 * bytes_per_round_trip(), MIN_WHOLE_FILE, MAX_WHOLE_FILE);
}
