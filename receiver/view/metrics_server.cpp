#include "receiver/view/metrics_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <vector>

#include "receiver/base/text.h"
#include "receiver/view/metrics.h"

namespace {

using http_clock = std::chrono::steady_clock;

// A failed accept (out of descriptors, say) is tried again after this pause.
constexpr int ACCEPT_RETRY_MS = 100;

// One scrape connection: its request head as it comes, then the answer as it goes out. Once the
// answer is out, the connection is shut for writing and read to its end before it is closed, so
// that bytes the client sent past its head do not reset the connection under the answer.
struct http_client {
  unique_fd fd;
  http_clock::time_point deadline;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  bool answered = false;
};

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "HTTP Version Not Supported";
  }
}

// Where the head ends: just past its blank line, or npos while it has not come.
std::size_t head_end(const std::string& in) {
  std::size_t crlf = in.find("\r\n\r\n");
  std::size_t lf = in.find("\n\n");
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) return crlf + 4;
  return lf == std::string::npos ? std::string::npos : lf + 2;
}

void answer(http_client& client, int status) {
  http_request request;
  request.status = status;
  client.out = http_response(request);
  client.answered = true;
}

// Reads what has come; false once the connection is to be closed.
bool on_readable(http_client& client) {
  char chunk[2048];
  ssize_t count = recv(client.fd.get(), chunk, sizeof chunk, 0);
  if (count < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  if (count == 0) return false;
  if (client.answered) return true;  // the rest of a request already answered is dropped
  client.in.append(chunk, static_cast<std::size_t>(count));
  std::size_t end = head_end(client.in);
  if (end != std::string::npos && end <= HTTP_REQUEST_MAX) {
    client.out = http_response(parse_http_head(std::string_view(client.in).substr(0, end)));
    client.answered = true;
  } else if (client.in.size() > HTTP_REQUEST_MAX) {
    answer(client, 431);
  }
  return true;
}

// Sends what it can; false once the connection is to be closed.
bool on_writable(http_client& client) {
  ssize_t sent = send(client.fd.get(), client.out.data() + client.sent,
                      client.out.size() - client.sent, MSG_NOSIGNAL);
  if (sent < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  client.sent += static_cast<std::size_t>(sent);
  if (client.sent == client.out.size()) shutdown(client.fd.get(), SHUT_WR);
  return true;
}

// The waits of one turn: the stop, the listener (while there is `room`) and each client, for its
// request or for room to send its answer. The time until the first client's deadline, -1
// without clients.
int prepare_waits(std::vector<pollfd>& waits, int stop_fd, int listen_fd, bool room,
                  const std::vector<http_client>& clients) {
  waits.assign({{stop_fd, POLLIN, 0}, {listen_fd, static_cast<short>(room ? POLLIN : 0), 0}});
  const http_clock::time_point now = http_clock::now();
  int timeout = -1;
  for (const http_client& client : clients) {
    bool sending = client.answered && client.sent < client.out.size();
    waits.push_back({client.fd.get(), static_cast<short>(sending ? POLLOUT : POLLIN), 0});
    auto left = std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now).count();
    int wait = left < 0 ? 0 : static_cast<int>(left);
    if (timeout < 0 || wait < timeout) timeout = wait;
  }
  return timeout;
}

// Reads or writes what `events` allow; false once the connection is to be closed.
bool serve_client(http_client& client, short events, http_clock::time_point now) {
  bool keep = now < client.deadline;
  try {
    if (keep && (events & (POLLIN | POLLHUP | POLLERR)) != 0 && !(events & POLLOUT))
      keep = on_readable(client);
  } catch (const std::bad_alloc&) {
    keep = false;  // no memory for the answer: this scrape fails, the receiver goes on
  }
  if (keep && (events & POLLOUT) != 0) keep = on_writable(client);
  return keep;
}

// Serves each client what its wait says, and closes those that are done or out of time.
void serve_clients(std::vector<http_client>& clients, const std::vector<pollfd>& waits,
                   http_clock::time_point now) {
  for (std::size_t i = clients.size(); i-- > 0;)
    if (!serve_client(clients[i], waits[2 + i].revents, now))
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
}

// Takes a new client; false when accepting failed in a way that will not pass at once.
bool accept_client(int listen_fd, std::vector<http_client>& clients, http_clock::time_point now) {
  unique_fd fd(accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd.valid())
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED;
  clients.push_back(
      {std::move(fd), now + std::chrono::milliseconds(HTTP_TIMEOUT_MS), {}, {}, 0, false});
  return true;
}

}  // namespace

http_request parse_http_head(std::string_view head) {
  http_request request;
  std::size_t line_end = head.find('\n');
  std::string_view line = head.substr(0, line_end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // METHOD SP TARGET SP HTTP/1.x, nothing else.
  std::size_t first = line.find(' ');
  std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    request.status = 400;
    return request;
  }
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (version.substr(0, 5) != "HTTP/" || target.empty() || target.front() != '/') {
    request.status = 400;
    return request;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    request.status = 505;
    return request;
  }
  target = target.substr(0, target.find('?'));  // a query changes nothing here
  request.head_only = method == "HEAD";
  if (method != "GET" && method != "HEAD") {
    request.status = 405;
    return request;
  }
  if (target == "/metrics")
    request.target = http_target::metrics;
  else if (target == "/")
    request.target = http_target::status_page;
  else if (target == "/clients.json")
    request.target = http_target::clients_json;
  else
    request.status = 404;
  return request;
}

std::string http_response(const http_request& request) {
  std::string body;
  std::string type = "text/plain; charset=utf-8";
  std::string extra;
  if (request.status != 200) {
    body = std::string(reason_phrase(request.status)) + "\n";
    if (request.status == 405) extra = "Allow: GET, HEAD\r\n";
  } else if (request.target == http_target::metrics) {
    body = metrics_text(take_metrics_snapshot());
    type = "text/plain; version=0.0.4; charset=utf-8";
  } else if (request.target == http_target::clients_json) {
    body = clients_json(current_clients());
    type = "application/json";
  } else {
    body = status_page_html(take_metrics_snapshot());
    type = "text/html; charset=utf-8";
    // The page needs nothing but its own inline style.
    extra =
        "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
        "frame-ancestors 'none'\r\n";
  }
  std::string response = "HTTP/1.1 " + std::to_string(request.status) + " " +
                         reason_phrase(request.status) + "\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n" +
                         extra + "Connection: close\r\n\r\n";
  if (!request.head_only) response += body;
  return response;
}

void run_metrics_server(int listen_fd, int stop_fd) {
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  // Room for the most there can be, so that the loop itself never allocates.
  std::vector<http_client> clients;
  clients.reserve(HTTP_MAX_CONNECTIONS);
  std::vector<pollfd> waits;
  waits.reserve(HTTP_MAX_CONNECTIONS + 2);
  for (;;) {
    const bool room = clients.size() < HTTP_MAX_CONNECTIONS;
    const int timeout = prepare_waits(waits, stop_fd, listen_fd, room, clients);
    int ready = poll(waits.data(), waits.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (waits[0].revents != 0) break;
    const http_clock::time_point now = http_clock::now();
    serve_clients(clients, waits, now);
    if (room && (waits[1].revents & POLLIN) != 0 && !accept_client(listen_fd, clients, now))
      poll(waits.data(), 1, ACCEPT_RETRY_MS);  // out of descriptors, say: no busy loop
  }
}

std::string metrics_thread::start(int listen_fd) {
  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) return "no thread: " + error_text(errno);
  stop_read_.reset(stop[0]);
  stop_write_.reset(stop[1]);
  try {
    thread_ = std::thread(run_metrics_server, listen_fd, stop_read_.get());
  } catch (const std::system_error& error) {
    return std::string("no thread: ") + error.what();
  }
  return {};
}

metrics_thread::~metrics_thread() {
  if (!thread_.joinable()) return;
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = write(stop_write_.get(), &byte, 1);
  thread_.join();
}
