/*
 * Opens a listening IPv4 TCP socket and reads back the port it was given. The descriptor returned
 * belongs to the caller; a failure after socket() closes it first.
 */
#include "receiver/service/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "receiver/conversation/store.h"

namespace {

constexpr int BACKLOG = 128;

}  // namespace

int open_listener(const std::string& address, std::uint16_t port, std::string& error) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    error = "not an IPv4 address: " + address;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket: " + error_text(errno);
    return -1;
  }
  int on = 1;
  // Lets a restarted receiver bind its port while old connections on it are still in TIME_WAIT;
  // bind() would otherwise fail with EADDRINUSE.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    // The message is built before close(), which may change errno.
    error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + error_text(errno);
    close(fd);
    return -1;
  }
  if (listen(fd, BACKLOG) != 0) {
    error = "listen: " + error_text(errno);
    close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in where{};
  socklen_t size = sizeof where;
  getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
  return ntohs(where.sin_port);
}
