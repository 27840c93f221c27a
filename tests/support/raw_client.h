// One connection that speaks the packet protocol directly, byte by byte as the test gives it.
// POSIX only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class raw_client {
 public:
  // Connects to 127.0.0.1:`port`, from `from` (another loopback address) when given.
  explicit raw_client(std::uint16_t port, const char* from = nullptr);
  ~raw_client();
  raw_client(const raw_client&) = delete;
  raw_client& operator=(const raw_client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The client's own address as the receiver sees it, ADDR:PORT.
  std::string local_address() const;
  bool send_bytes(const std::string& bytes);
  bool send_request(std::int32_t code, const std::string& payload);
  // The status of the next reply; nullopt when the connection closes or nothing comes in time.
  std::optional<std::int32_t> read_reply(int timeout_ms = 5000);
  std::optional<std::int32_t> exchange(std::int32_t code, const std::string& payload);
  // True when the receiver closes the connection within `timeout_ms`, sending nothing first.
  bool closed_by_peer(int timeout_ms = 5000);
  // Waits at most `timeout_ms` for the peer to end the connection, reading and dropping whatever
  // it sends first; the time it took, or nullopt when it did not.
  std::optional<std::chrono::milliseconds> wait_for_close(int timeout_ms);
  // Everything the peer sends until it closes the connection or sends nothing for `timeout_ms`.
  std::string read_to_end(int timeout_ms = 5000);

 private:
  int fd_ = -1;
};

// Uploads one file over `client` in chunks of at most MAX_DATA, its time 2021-06-15 10:20 and
// `second`; true when every reply was 0.
bool upload(raw_client& client, const std::string& name, const std::string& content,
            int second = 30);
