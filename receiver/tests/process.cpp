/*
 * Starts programs with fork and exec, reads what they print, and speaks the packet protocol to the
 * receiver over plain sockets. A receiver_process reads the port and settings from the receiver's
 * first output lines while it is constructed; a raw_client then connects to that port, and upload
 * drives a whole transfer through it. Later output arrives through a pipe and is split into lines
 * in buffer_, while standard error goes to a scratch file that is read afresh at each look. A pid_
 * above zero means a child not yet waited for: the calls that reap it set it to -1, so that no
 * later call signals a process number the system may have reused.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "temp_dir.h"
#include "transport/packet.h"
#include "wire.h"

extern char** environ;

namespace {

constexpr int STOP_WAIT_MS = 10000;

// The pointers lead into `words` itself, so that vector must stay alive and unchanged until the
// exec. The closing null is how exec finds the end of the list.
std::vector<char*> as_argv(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

// Waits for `pid` at most `timeout_ms`, then kills it. Returns the exit status, or -1.
int wait_bounded(pid_t pid, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  for (;;) {
    // WNOHANG makes this a look, not a wait. It comes before the deadline check, so a child that
    // has already ended gives its status even with a time-out of 0.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon; without it the dead child would
      // stay a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::filesystem::path scratch_file(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "-XXXXXX";
  // mkstemp creates the file and writes the chosen name over the X's in `pattern`, which is then
  // the path returned. Deleting the file is left to the caller.
  int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return pattern;
}

}  // namespace

receiver_process::receiver_process(const std::vector<std::string>& arguments,
                                   rlim_t file_size_limit,
                                   const std::vector<std::string>& wrapper) {
  // The wrapper's words come first, so argv[0] is the wrapper, or kelt-recv when there is none.
  // execve does not search PATH, so the wrapper must be given as a path.
  std::vector<std::string> words = wrapper;
  wrapped_ = !wrapper.empty();
  words.insert(words.end(), {KELT_RECV_PATH, "--port", "0", "--drain-timeout", "0"});
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = as_argv(words);
  error_path_ = scratch_file("kelt-recv-stderr");

  int out[2];
  // The close-on-exec flag is not copied by dup2: the new program keeps only descriptors 1 and 2,
  // and the originals close at the exec.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int error_fd = open(error_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  // The leak checker of a sanitizer build cannot run under ptrace, and fails the exit if tried.
  // Made before the fork: the child of a threaded process may only call what is safe there.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    environment.emplace_back(*e);
    if (wrapped_ && environment.back().starts_with("ASAN_OPTIONS="))
      environment.back() += ":detect_leaks=0";
  }
  std::vector<char*> envp = as_argv(environment);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(error_fd, STDERR_FILENO);
    // Set in the child, so the test process keeps its own limit. It survives the exec and also
    // covers the standard error file.
    if (file_size_limit != RLIM_INFINITY) {
      rlimit limit{file_size_limit, file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which exit would run and flush a second time.
    _exit(127);
  }
  // While the parent held this write end, reading the pipe would never report end of file after
  // the receiver exits.
  close(out[1]);
  close(error_fd);
  stdout_fd_ = out[0];

  first_line_ = next_line(10000).value_or("");
  std::size_t colon = first_line_.rfind(':');
  if (first_line_.starts_with("listening on ") && colon != std::string::npos) {
    port_ = static_cast<std::uint16_t>(std::stoi(first_line_.substr(colon + 1)));
    while (std::optional<std::string> line = next_line(10000)) {
      if (line->starts_with("settings: ")) {
        settings_line_ = *line;
        break;
      }
      startup_lines_.push_back(*line);
    }
  }
}

receiver_process::~receiver_process() {
  if (pid_ > 0) stop(SIGKILL);
  if (stdout_fd_ >= 0) close(stdout_fd_);
  std::error_code ignored;
  std::filesystem::remove(error_path_, ignored);
}

// Bytes past the first newline stay in buffer_ for the next call: after reading "a\nb" it returns
// "a" and keeps "b". An unfinished line is kept too, and is never returned without its newline.
std::optional<std::string> receiver_process::next_line(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    // Worked out anew each round, so output that trickles in without a newline cannot stretch the
    // time-out.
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

// The time-out holds for each line, not for the whole: three lines at 5000 ms may take up to 15 s.
std::vector<std::string> receiver_process::lines(std::size_t count, int timeout_ms) {
  std::vector<std::string> found;
  while (found.size() < count) {
    std::optional<std::string> line = next_line(timeout_ms);
    if (!line) break;
    found.push_back(*line);
  }
  return found;
}

// The receiver under a wrapper is the wrapper's child; a signal is for it, not for the wrapper
// (strace would leave it running).
static pid_t receiver_of(pid_t started, bool wrapped) {
  if (!wrapped) return started;
  // The wrapper may not have started its child yet, so this looks up to 500 times, 10 ms apart,
  // about 5 s. The first number in the kernel's list is taken; if none appears, the wrapper's own
  // pid is returned.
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

int receiver_process::stop(int signal_number) {
  if (pid_ <= 0) return -1;
  kill(receiver_of(pid_, wrapped_), signal_number);
  // Only a direct child can be waited for, so under a wrapper the status is the wrapper's, though
  // the signal went to the receiver.
  int status = wait_bounded(pid_, STOP_WAIT_MS);
  pid_ = -1;
  return status;
}

void receiver_process::send_signal(int signal_number) {
  if (pid_ > 0) kill(receiver_of(pid_, wrapped_), signal_number);
}

// Sends nothing first, so the process must be about to end by itself or after send_signal(). Once
// this returns, stop() gives -1.
int receiver_process::wait_for_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  int status = wait_bounded(pid_, timeout_ms);
  pid_ = -1;
  return status;
}

// The file lasts until the destructor, so this still works after stop().
std::string receiver_process::error_output() const { return read_file(error_path_); }

namespace {

// How many whole lines of `text` hold `part`.
std::size_t lines_holding(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    ++count;
    // Going on from the line's end counts a line once however often it holds `part`. In "x x\nx"
    // the count for "x" is 1: the first line counts once, and the last has no newline yet.
    at = end;
  }
  return count;
}

constexpr int LOG_POLL_MS = 10;

}  // namespace

std::optional<std::string> receiver_process::signal_for_line(int signal_number,
                                                             std::string_view failure,
                                                             int timeout_ms) {
  // Counted before the signal: the failure may be written before this call looks again.
  const std::size_t failures_before = lines_holding(error_output(), failure);
  send_signal(signal_number);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // The short wait here also paces the loop. A line left unread from before the signal would be
    // taken for its outcome, so earlier output must be read first.
    if (std::optional<std::string> line = next_line(LOG_POLL_MS)) return line;
    if (lines_holding(error_output(), failure) > failures_before) return std::nullopt;
  }
  return std::nullopt;
}

bool receiver_process::wait_for_error(std::string_view text, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (lines_holding(error_output(), text) > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(LOG_POLL_MS));
  }
}

program_result run_program(const std::vector<std::string>& arguments, int timeout_s) {
  std::vector<std::string> words = arguments;
  std::vector<char*> argv = as_argv(words);
  // Files need no reader while the program runs; a full pipe would block it until the time-out.
  std::filesystem::path output_path = scratch_file("kelt-recv-stdout");
  std::filesystem::path errors_path = scratch_file("kelt-recv-stderr");
  int output_fd = open(output_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  int errors_fd = open(errors_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(output_fd, STDOUT_FILENO);
    dup2(errors_fd, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(output_fd);
  close(errors_fd);
  program_result result;
  result.status = wait_bounded(pid, timeout_s * 1000);
  result.output = read_file(output_path);
  result.errors = read_file(errors_path);
  std::filesystem::remove(output_path);
  std::filesystem::remove(errors_path);
  return result;
}

background_program::background_program(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = arguments;
  std::vector<char*> argv = as_argv(words);
  pid_ = fork();
  if (pid_ == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
}

background_program::~background_program() {
  if (pid_ > 0) stop(SIGKILL);
}

int background_program::stop(int signal_number) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal_number);
  int status = wait_bounded(pid_, STOP_WAIT_MS);
  pid_ = -1;
  return status;
}

raw_client::raw_client(std::uint16_t port, const char* from) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The local port is left at 0, so the system picks one. A failed bind or connect does not throw:
  // fd_ goes back to -1 and connected() is false.
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

// Asks the socket, since the port was picked by the system. Tests use the result to find this
// client in the receiver's log lines.
std::string raw_client::local_address() const {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

raw_client::~raw_client() {
  if (fd_ >= 0) close(fd_);
}

bool raw_client::send_bytes(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return; SIGPIPE would by default end the whole test program.
    ssize_t sent = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

bool raw_client::send_request(std::int32_t code, const std::string& payload) {
  return send_bytes(header(PACKET_MAGIC, code, static_cast<std::uint32_t>(payload.size())) +
                    payload);
}

std::optional<std::int32_t> raw_client::read_reply(int timeout_ms) {
  unsigned char bytes[HEADER_SIZE];
  std::size_t done = 0;
  while (done < HEADER_SIZE) {
    pollfd wait{fd_, POLLIN, 0};
    if (poll(&wait, 1, timeout_ms) <= 0) return std::nullopt;
    ssize_t count = recv(fd_, bytes + done, HEADER_SIZE - done, 0);
    if (count <= 0) return std::nullopt;
    done += static_cast<std::size_t>(count);
  }
  // A reply is a bare header: magic at byte 0, status at 4, length at 8, which must be 0. Anything
  // else gives nullopt, as a lost connection does.
  if (load_u32(bytes) != PACKET_MAGIC || load_u32(bytes + 8) != 0) return std::nullopt;
  return static_cast<std::int32_t>(load_u32(bytes + 4));
}

std::optional<std::int32_t> raw_client::exchange(std::int32_t code, const std::string& payload) {
  if (!send_request(code, payload)) return std::nullopt;
  return read_reply();
}

bool raw_client::closed_by_peer(int timeout_ms) {
  pollfd wait{fd_, POLLIN, 0};
  if (poll(&wait, 1, timeout_ms) <= 0) return false;
  char byte;
  // An orderly close gives 0 and a reset gives -1; both count as closed. A reply still unread
  // makes this false and loses its first byte, so read replies first.
  return recv(fd_, &byte, 1, 0) <= 0;
}

std::string raw_client::read_to_end(int timeout_ms) {
  std::string bytes;
  char chunk[4096];
  pollfd wait{fd_, POLLIN, 0};
  // The time-out starts again after each chunk, so it limits the silence between chunks, not the
  // whole read.
  while (poll(&wait, 1, timeout_ms) > 0) {
    ssize_t count = recv(fd_, chunk, sizeof chunk, 0);
    if (count <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(count));
  }
  return bytes;
}

std::string header(std::uint32_t magic, std::int32_t code, std::uint32_t length) {
  std::string bytes(HEADER_SIZE, '\0');
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  store_u32(p, magic);
  // The cast keeps the bits, so a negative code survives the trip: -1 is stored as 0xFFFFFFFF, and
  // read_reply() casts it back.
  store_u32(p + 4, static_cast<std::uint32_t>(code));
  store_u32(p + 8, length);
  return bytes;
}

// Each step waits for its reply before the next is sent. A missing reply is an empty optional,
// which never equals REPLY_OK, so a lost connection also gives false.
bool upload(raw_client& client, const std::string& name, const std::string& content, int second) {
  if (client.exchange(PKT_NAME, name_payload(name)) != REPLY_OK) return false;
  if (client.exchange(PKT_INFO, info_payload(content.size(), 2021, 6, 15, 10, 20, second)) !=
      REPLY_OK)
    return false;
  // Content of 2 * MAX_DATA + 1 bytes goes out in three requests, the last with one byte; empty
  // content sends no PKT_DATA at all.
  for (std::size_t at = 0; at < content.size(); at += MAX_DATA)
    if (client.exchange(PKT_DATA, content.substr(at, MAX_DATA)) != REPLY_OK) return false;
  return client.exchange(PKT_END, "") == REPLY_OK;
}

std::string without_client(const std::optional<std::string>& line) {
  if (!line) return "";
  static const std::regex client(" from [0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+:[0-9]+");
  return std::regex_replace(*line, client, "", std::regex_constants::format_first_only);
}

// A newline at the very end adds no empty line, but empty lines in between are kept: "a\r\n\nb"
// gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}
