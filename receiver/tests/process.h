// Running the real programs from the tests: kelt-recv in the background with its output read
// line by line, a client run to its end, and a raw protocol client. Everything is bounded in time.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// kelt-recv started with `arguments` (after "--port 0 --drain-timeout 0", so that SIGTERM ends
// the connections still open at once unless a test gives a drain time-out of its own), its
// standard output read through a pipe and its standard error kept in a file.
class receiver_process {
 public:
  // `wrapper`, when given, is a command that runs kelt-recv (strace and its options, say).
  explicit receiver_process(const std::vector<std::string>& arguments,
                            rlim_t file_size_limit = RLIM_INFINITY,
                            const std::vector<std::string>& wrapper = {});
  ~receiver_process();
  receiver_process(const receiver_process&) = delete;
  receiver_process& operator=(const receiver_process&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& first_line() const { return first_line_; }
  // The lines between the first and the settings line (what start-up removed), and that one.
  const std::vector<std::string>& startup_lines() const { return startup_lines_; }
  const std::string& settings_line() const { return settings_line_; }
  // The next line of standard output, or nullopt when none comes within `timeout_ms`.
  std::optional<std::string> next_line(int timeout_ms = 5000);
  // The next `count` lines (fewer when they stop coming).
  std::vector<std::string> lines(std::size_t count, int timeout_ms = 5000);
  // Sends `signal_number` and waits (at most 10 s) for the exit; the exit status, or -1 when the
  // process was killed by a signal or had to be.
  int stop(int signal_number);
  // Sends `signal_number` and returns at once.
  void send_signal(int signal_number);
  // Waits at most `timeout_ms` for the exit, then kills the process; as stop().
  int wait_for_exit(int timeout_ms = 10000);
  std::string error_output() const;
  // Sends `signal_number`, whose outcome is a line on standard output or, when it fails, a
  // line on standard error holding `failure`: returns the standard output line, or nullopt once
  // a new failure line has come (or nothing came within `timeout_ms`).
  std::optional<std::string> signal_for_line(int signal_number, std::string_view failure,
                                             int timeout_ms = 10000);
  // Waits at most `timeout_ms` until standard error holds a whole line with `text` in it; true
  // when it does. A line reaches the file when the receiver writes it, which may be after what
  // the test saw (a close, a reply): wait for it rather than read the file once.
  bool wait_for_error(std::string_view text, int timeout_ms = 10000) const;

 private:
  pid_t pid_ = -1;
  bool wrapped_ = false;
  int stdout_fd_ = -1;
  std::string buffer_;
  std::string first_line_;
  std::vector<std::string> startup_lines_;
  std::string settings_line_;
  std::uint16_t port_ = 0;
  std::filesystem::path error_path_;
};

struct program_result {
  int status = -1;     // the exit status, -1 when killed or timed out
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs `argv` to its end (at most `timeout_s`), its output captured through files.
program_result run_program(const std::vector<std::string>& argv, int timeout_s = 60);

// A program left running in the background, its output thrown away; killed when let go.
class background_program {
 public:
  explicit background_program(const std::vector<std::string>& argv);
  ~background_program();
  background_program(const background_program&) = delete;
  background_program& operator=(const background_program&) = delete;

  // Sends `signal_number` and waits for the end; the exit status, or -1 when a signal ended it.
  int stop(int signal_number);

 private:
  pid_t pid_ = -1;
};

// One connection that speaks the packet protocol directly.
class raw_client {
 public:
  // Connects to 127.0.0.1:`port`, from `from` (another loopback address) when given.
  explicit raw_client(std::uint16_t port, const char* from = nullptr);
  ~raw_client();
  raw_client(const raw_client&) = delete;
  raw_client& operator=(const raw_client&) = delete;

  bool connected() const { return fd_ >= 0; }
  // The client's own address as the receiver sees it, ADDR:PORT.
  std::string local_address() const;
  bool send_bytes(const std::string& bytes);
  bool send_request(std::int32_t code, const std::string& payload);
  // The status of the next reply; nullopt when the connection closes or nothing comes in time.
  std::optional<std::int32_t> read_reply(int timeout_ms = 5000);
  std::optional<std::int32_t> exchange(std::int32_t code, const std::string& payload);
  // True when the receiver closes the connection within `timeout_ms`.
  bool closed_by_peer(int timeout_ms = 5000);
  // Everything the peer sends until it closes the connection or sends nothing for `timeout_ms`.
  std::string read_to_end(int timeout_ms = 5000);

 private:
  int fd_ = -1;
};

// Uploads one file over `client` in chunks of at most MAX_DATA, its time 2021-06-15 10:20 and
// `second`; true when every reply was 0.
bool upload(raw_client& client, const std::string& name, const std::string& content,
            int second = 30);

// The header bytes of a request.
std::string header(std::uint32_t magic, std::int32_t code, std::uint32_t length);

// `line` without the " from ADDR:PORT" that names the client in it; "" for no line.
std::string without_client(const std::optional<std::string>& line);

// The lines of `text`, each without its line end ("\r\n" too).
std::vector<std::string> split_lines(const std::string& text);
