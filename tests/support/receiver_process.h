// kelt-recv running in the background for a test, its output read line by line as it comes.
// Everything is bounded in time. POSIX only.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/process.h"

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
  // The receiver's own process (under a wrapper, the wrapper's child); -1 once it has ended.
  pid_t pid() const;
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
  captured_output errors_;
  std::optional<child_process> process_;
  bool wrapped_ = false;
  int stdout_fd_ = -1;
  std::string buffer_;
  std::string first_line_;
  std::vector<std::string> startup_lines_;
  std::string settings_line_;
  std::uint16_t port_ = 0;
};

// `line` without the " from ADDR:PORT" that names the client in it; "" for no line.
std::string without_client(const std::optional<std::string>& line);
