/*
 * Starts the receiver and turns its output into something a test can wait on. Construction reads
 * standard output up to the settings line, taking the port from the first line, or gives up after
 * a bounded wait. From then on next_line() hands out lines from a pipe through one shared buffer,
 * while standard error is read afresh from its file at each look. Signals are aimed at the
 * receiver even under a wrapper, whereas the exit status is that of the process started here.
 */
#include "tests/support/receiver_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

namespace {

constexpr int STOP_WAIT_MS = 10000;

// The receiver under a wrapper is the wrapper's child; a signal is for it, not for the wrapper
// (strace would leave it running).
pid_t receiver_of(pid_t started, bool wrapped) {
  if (!wrapped) return started;
  // The wrapper may not have started its child yet, so this looks up to 500 times, 10 ms apart,
  // about 5 s in all, and then falls back to the wrapper itself. The result is not kept: each
  // pid() call under a wrapper looks again.
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::string path =
        "/proc/" + std::to_string(started) + "/task/" + std::to_string(started) + "/children";
    std::ifstream children(path);
    long child = 0;
    if (children >> child && child > 0) return static_cast<pid_t>(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return started;
}

// How many whole lines of `text` hold `part`.
std::size_t lines_holding(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  // The search resumes at the end of the matched line, so a line counts once however often it
  // holds `part`, and a last line without its newline is left out because it may still be being
  // written. For "bad bad\nbad" and "bad" the count is 1.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    ++count;
    at = end;
  }
  return count;
}

constexpr int LOG_POLL_MS = 10;

}  // namespace

receiver_process::receiver_process(const std::vector<std::string>& arguments,
                                   rlim_t file_size_limit,
                                   const std::vector<std::string>& wrapper) {
  std::vector<std::string> words = wrapper;
  wrapped_ = !wrapper.empty();
  words.insert(words.end(), {KELT_RECV_PATH, "--port", "0", "--drain-timeout", "0"});
  words.insert(words.end(), arguments.begin(), arguments.end());

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  launch_options options;
  options.output = out[1];
  options.errors = errors_.fd();
  options.file_size_limit = file_size_limit;
  // The leak checker of a sanitizer build cannot run under ptrace, and fails the exit if tried.
  if (wrapped_)
    for (std::string& entry : options.environment)
      if (entry.starts_with("ASAN_OPTIONS=")) entry += ":detect_leaks=0";
  try {
    process_.emplace(words, options);
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so both ends are closed here.
    close(out[0]);
    close(out[1]);
    throw;
  }
  // While the test holds a write end of its own, read() cannot report the end of the output, and a
  // reader would wait out its time-out after the receiver has gone.
  close(out[1]);
  stdout_fd_ = out[0];
  // Room for every line a test does not read (a line for each file stored, say), so that the
  // receiver never waits on a full pipe: a megabyte, what a process may give a pipe unprivileged.
  fcntl(stdout_fd_, F_SETPIPE_SZ, 1 << 20);

  // With no line in time, or one of another form, construction still succeeds and port_ stays 0.
  first_line_ = next_line(10000).value_or("");
  // The last colon is the one before the port: "listening on HOST:40123" gives 40123, even if HOST
  // has colons in it.
  std::size_t colon = first_line_.rfind(':');
  if (first_line_.starts_with("listening on ") && colon != std::string::npos) {
    port_ = static_cast<std::uint16_t>(std::stoi(first_line_.substr(colon + 1)));
    while (std::optional<std::string> line = next_line(10000)) {
      // In either form of the lines (prose, or JSON with --log-format json).
      if (line->starts_with("settings: ") ||
          line->find(",\"event\":\"settings\",") != std::string::npos) {
        settings_line_ = *line;
        break;
      }
      startup_lines_.push_back(*line);
    }
  }
}

receiver_process::~receiver_process() {
  // The process is ended before the read end closes, so it does not meet a broken pipe while still
  // running.
  if (process_) stop(SIGKILL);
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

// Buffered lines are handed out before the clock is looked at, so even a time-out of 0 returns one
// that is already there. Part of a line stays in buffer_ when time runs out: "sto" now and "red\n"
// later come back as "stored" from a later call. A rest without a newline at the end of the output
// is not returned.
std::optional<std::string> receiver_process::next_line(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || stdout_fd_ < 0) return std::nullopt;
    pollfd wait{stdout_fd_, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t count = read(stdout_fd_, chunk, sizeof chunk);
    if (count <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(count));
  }
}

std::vector<std::string> receiver_process::lines(std::size_t count, int timeout_ms) {
  std::vector<std::string> found;
  while (found.size() < count) {
    // The time-out is for each line, so three lines at 5000 ms may take nearly 15 s.
    std::optional<std::string> line = next_line(timeout_ms);
    if (!line) break;
    found.push_back(*line);
  }
  return found;
}

pid_t receiver_process::pid() const {
  return process_ && process_->pid() > 0 ? receiver_of(process_->pid(), wrapped_) : -1;
}

int receiver_process::stop(int signal_number) {
  if (!process_) return -1;
  send_signal(signal_number);
  return wait_for_exit(STOP_WAIT_MS);
}

void receiver_process::send_signal(int signal_number) {
  // The check matters: kill() with -1 would signal every process the user is allowed to signal.
  if (pid_t receiver = pid(); receiver > 0) kill(receiver, signal_number);
}

int receiver_process::wait_for_exit(int timeout_ms) {
  if (!process_) return -1;
  int status = process_->wait_for_exit(timeout_ms);
  // The status can be had once. After this pid() gives -1, and another wait or stop() returns -1
  // without sending a signal.
  process_.reset();
  return status;
}

std::string receiver_process::error_output() const { return errors_.text(); }

std::optional<std::string> receiver_process::signal_for_line(int signal_number,
                                                             std::string_view failure,
                                                             int timeout_ms) {
  // Counted before the signal: the failure may be written before this call looks again.
  const std::size_t failures_before = lines_holding(error_output(), failure);
  send_signal(signal_number);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Any line counts as the outcome, even one printed before the signal, so earlier output has to
    // be read first. The short wait lets the loop alternate between the pipe and the error file.
    if (std::optional<std::string> line = next_line(LOG_POLL_MS)) return line;
    if (lines_holding(error_output(), failure) > failures_before) return std::nullopt;
  }
  return std::nullopt;
}

bool receiver_process::wait_for_error(std::string_view text, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Text written before the call counts too, and the look comes before the deadline check, so a
    // time-out of 0 still looks once.
    if (lines_holding(error_output(), text) > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(LOG_POLL_MS));
  }
}

std::string without_client(const std::optional<std::string>& line) {
  if (!line) return "";
  static const std::regex client(" from [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+:[0-9]+");
  // Only the first match goes; later text of the same form stays in the line.
  return std::regex_replace(*line, client, "", std::regex_constants::format_first_only);
}
