// Requests in flight: with a window, kelt sends requests before the replies to the earlier ones
// have come, and reads the replies in the order of the requests. The window is counted in
// requests, and, when sized by the link, in bytes as well.
//
// Replies are 12 bytes, so even a full window of MAX_WINDOW requests leaves no more than 48 KiB
// of them waiting: a server that answers in order can always write its replies while kelt is
// still sending, so it keeps reading, and every call waits no longer than the socket's time-outs,
// whatever the size of the socket buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/packet.h"

constexpr int MAX_WINDOW = 4096;

// How many requests may be unanswered at once; 1, the default, sends each request only once the
// reply to the one before has been read, through exchange alone.
extern int g_window;
// The window follows the link as measured from the replies: its bytes in flight are what the
// link carries in half a second, or two round trips where those are longer, and never more than
// two seconds' worth, so that no reply waits behind more than that however slow the link.
extern bool g_window_by_link;

// The reply read last by receive_next_reply.
extern packet g_reply;

// Whether a request of `size` bytes (header and payload) may go now without going past the
// window. With nothing in flight it always may.
bool window_has_room(std::size_t size);
// Adds the request in g_packet (header and payload) to those that go out together; sends those
// first when the batch is full. 1 when the window has no room for it, and nothing is added.
int queue_request();
// Sends the queued requests in one go. 1 when that failed: the connection then takes no more
// requests, while the replies to those sent before can still be read.
int send_queued_requests();
// Receives the reply to the oldest unanswered request into g_reply, sending the queued requests
// first if it is among them: 0 with its status in the code field. 1 when it cannot be had (the
// connection broke, the reply was broken, or that request never went out), with the connection
// closed and every unanswered request forgotten. Without a connection, 1 at once.
int receive_next_reply();

// The largest file that goes whole, its data without waiting for the reply to its INFO: four
// chunks with a window of a fixed count; with a window sized by the link, what the link carries
// in a few round trips, from four chunks to sixteen.
std::uint64_t whole_file_limit();
