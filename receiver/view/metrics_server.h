// The metrics endpoint: a small HTTP responder for GET /metrics, the status page at GET / and
// its clients table as JSON at GET /clients.json.
// It changes nothing and runs on a thread of its own, so that however hard it is asked, it never
// takes a handler's time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "receiver/base/unique_fd.h"

// How much the endpoint takes from its clients.
inline constexpr std::size_t HTTP_REQUEST_MAX = 8192;   // bytes of a request's head
inline constexpr int HTTP_TIMEOUT_MS = 5000;            // to send the request and take the answer
inline constexpr std::size_t HTTP_MAX_CONNECTIONS = 8;  // at once; more wait to be accepted

// What a request asks for, read from its head (the request line and the header fields).
enum class http_target { status_page, metrics, clients_json, not_found };

struct http_request {
  int status = 200;  // 200 when it can be answered, else the error to answer it with
  bool head_only = false;
  http_target target = http_target::not_found;
};

// The request in `head`, which ends with the blank line that ends every request head.
http_request parse_http_head(std::string_view head);
// The whole response to `request`; the snapshot is taken only for a page that shows it.
std::string http_response(const http_request& request);

// Serves `listen_fd` until `stop_fd` becomes readable.
void run_metrics_server(int listen_fd, int stop_fd);

// The endpoint on a thread of its own, from start() until the object goes.
class metrics_thread {
 public:
  metrics_thread() = default;
  metrics_thread(const metrics_thread&) = delete;
  metrics_thread& operator=(const metrics_thread&) = delete;
  ~metrics_thread();  // stops the endpoint and waits for it

  // Serves `listen_fd`, which the caller keeps open while this object lives; empty when it
  // runs, else why not.
  std::string start(int listen_fd);

 private:
  unique_fd stop_read_;
  unique_fd stop_write_;
  std::thread thread_;
};
