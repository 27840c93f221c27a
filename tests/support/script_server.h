// A scripted server for tests: listens on 127.0.0.1, takes one connection, records every request
// that reaches it and answers each as the test's script says. It stops by itself: when the client
// closes, when the script closes, or after a bounded wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct recorded_request {
  std::uint32_t magic;
  std::int32_t code;
  std::uint32_t length;
  std::vector<unsigned char> payload;  // DATA payloads only when the server keeps data
  // With an answer held (reply_action::hold_ms): the next request began to arrive before the
  // answer to this one went out.
  bool next_before_answer = false;

  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

// How the server answers one request.
struct reply_action {
  enum kind_t {
    STATUS,        // a well-formed reply carrying `status`
    CLOSE,         // close instead of answering
    SILENT,        // never answer; wait for the client to give up
    WRONG_MAGIC,   // a reply header whose magic is wrong
    WITH_PAYLOAD,  // a reply that announces `payload_length` bytes and sends them
    SPLIT,         // the 12 reply bytes in two writes, a pause between them
    PARTIAL,       // only `partial_bytes` of the 12 reply bytes, then close
    RESET,         // reset the connection instead of answering
  };
  kind_t kind = STATUS;
  std::int32_t status = 0;
  std::uint32_t payload_length = 0;
  std::size_t partial_bytes = 0;
  // Before answering, wait up to this long for the next request to begin arriving, and note
  // whether it did: a client that waits for each answer sends nothing meanwhile.
  int hold_ms = 0;

  static reply_action reply(std::int32_t status) { return {STATUS, status, 0, 0, 0}; }
  static reply_action close() { return {CLOSE, 0, 0, 0, 0}; }
  static reply_action held(std::int32_t status, int milliseconds) {
    return {STATUS, status, 0, 0, milliseconds};
  }
};

// Decides the answer to request number `index` (from 0) of the connection.
using reply_script = std::function<reply_action(std::size_t index, const recorded_request&)>;

// Answers 0 to everything.
reply_action answer_ok(std::size_t, const recorded_request&);

class script_server {
 public:
  explicit script_server(reply_script script = answer_ok, bool keep_data = true);
  // Passes every request on to the server listening on 127.0.0.1 at `upstream` and gives back
  // its reply; the script is still called on each request before it goes on, for what it does
  // meanwhile, and its answer is not used.
  script_server(reply_script script, std::uint16_t upstream);
  ~script_server();
  script_server(const script_server&) = delete;
  script_server& operator=(const script_server&) = delete;

  std::uint16_t port() const { return port_; }
  // Called once the client has ended: waits for its connection to end and returns what reached
  // the server (nothing, at once, when the client never connected).
  const std::vector<recorded_request>& finish();
  // All DATA bytes in order (when data is kept), and their count (always).
  std::string data() const;
  std::uint64_t data_bytes() const { return data_bytes_; }
  // The last few DATA bytes received, kept even when the rest is not.
  const std::string& data_tail() const { return data_tail_; }
  bool connected() const { return connected_; }

 private:
  script_server(reply_script script, bool keep_data, std::uint16_t upstream);
  void serve();
  bool answer(int fd, const reply_action& action);

  reply_script script_;
  bool keep_data_;
  std::uint16_t upstream_;
  int listener_ = -1;
  int client_done_[2] = {-1, -1};  // written by finish(): no connection is still to come
  std::uint16_t port_ = 0;
  std::thread thread_;
  bool finished_ = false;
  bool connected_ = false;
  std::vector<recorded_request> requests_;
  std::uint64_t data_bytes_ = 0;
  std::string data_tail_;
};
