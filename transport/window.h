// Requests in flight: with a window, kelt sends requests before the replies to the earlier ones
// have come, and reads the replies in the order of the requests. Replies are 12 bytes, so even a
// full window leaves less than a kilobyte of them waiting: a server that answers in order never
// blocks on its replies while kelt sends, and every call still waits no longer than the socket's
// time-outs.
#pragma once

#include <cstddef>

constexpr int MAX_WINDOW = 64;

// How many requests may be unanswered at once; 1, the default, sends each request only once the
// reply to the one before has been read, through exchange alone.
extern int g_window;

// Adds the request in g_packet (header and payload) to those that go out together at the next
// send_queued_requests; 1 when it does not fit, and nothing is added.
int queue_request();
// Adds an END request, which has no payload, to the queued ones.
void queue_end_request();
// Sends the queued requests in one go. 1 when that failed: the connection then takes no more
// requests, while the replies to those sent before can still be read.
int send_queued_requests();
// Sends the request in g_packet on its own, after any queued ones; 1 on failure as above.
int send_request_now();
// Receives the reply to the oldest unanswered request into g_packet's header: 0 with its status
// in the code field. 1 when it cannot be had (the connection broke, the reply was broken, or that
// request never went out), with the connection closed. Without a connection, 1 at once.
int receive_next_reply();
