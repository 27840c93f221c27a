#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

constexpr int STOP_WAIT_MS = 10000;
constexpr int EXIT_POLL_MS = 2;

std::vector<char*> as_pointers(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// `name` as execvp would find it on PATH; found before the fork, since the child of a threaded
// process may only call what is safe there.
std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0; start <= directories.size();) {
    std::size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::string directory = directories.substr(start, end - start);
    std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// Every descriptor from 3 on but `kept`, which closes itself on exec.
void close_others(int kept) {
  if (kept > 3) close_range(3, static_cast<unsigned>(kept) - 1, 0);
  close_range(static_cast<unsigned>(kept) + 1, ~0U, 0);
}

int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

}  // namespace

std::vector<std::string> current_environment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  return environment;
}

child_process::child_process(const std::vector<std::string>& argv, const launch_options& options) {
  std::vector<std::string> words = argv;
  words.at(0) = program_path(words[0]);
  std::vector<char*> arguments = as_pointers(words);
  std::vector<std::string> environment = options.environment;
  std::vector<char*> envp = as_pointers(environment);
  const char* directory = options.directory.empty() ? nullptr : options.directory.c_str();
  const rlim_t file_size_limit = options.file_size_limit;

  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  // The child reports why it could not run the program here; a close by exec means it did.
  int failure[2];
  if (null < 0 || pipe2(failure, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "launch");
  const int output = options.output >= 0 ? options.output : null;
  const int errors = options.errors >= 0 ? options.errors : null;

  pid_ = fork();
  if (pid_ == 0) {
    dup2(null, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(errors, STDERR_FILENO);
    close_others(failure[1]);
    int error = 0;
    if (directory != nullptr && chdir(directory) != 0) error = errno;
    if (error == 0 && file_size_limit != RLIM_INFINITY) {
      rlimit limit{file_size_limit, file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) error = errno;
    }
    if (error == 0) {
      execve(arguments[0], arguments.data(), envp.data());
      error = errno;
    }
    ssize_t ignored = write(failure[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  int fork_error = errno;
  close(failure[1]);
  close(null);
  int error = 0;
  ssize_t got = pid_ > 0 ? read(failure[0], &error, sizeof error) : 0;
  close(failure[0]);
  if (pid_ < 0) throw std::system_error(fork_error, std::generic_category(), "fork");
  if (got > 0) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::system_error(error, std::generic_category(), "cannot run " + argv[0]);
  }
}

child_process::child_process(child_process&& other) noexcept
    : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

child_process::~child_process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void child_process::send_signal(int signal_number) const {
  if (pid_ > 0) kill(pid_, signal_number);
}

std::optional<int> child_process::poll_exit() {
  if (pid_ <= 0) return status_;
  int wait_status = 0;
  pid_t done = waitpid(pid_, &wait_status, WNOHANG);
  if (done == 0) return std::nullopt;
  status_ = done == pid_ ? exit_status(wait_status) : -1;
  pid_ = -1;
  return status_;
}

int child_process::wait_for_exit(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (std::optional<int> status = poll_exit()) return *status;
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(EXIT_POLL_MS));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  status_ = -1;
  return status_;
}

int child_process::stop(int signal_number) {
  send_signal(signal_number);
  return wait_for_exit(STOP_WAIT_MS);
}

captured_output::captured_output() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelt-output-XXXXXX").string();
  fd_ = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "mkostemp");
  path_ = pattern;
}

captured_output::~captured_output() {
  close(fd_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::string captured_output::text() const { return read_file(path_); }

program_result run_program(const std::vector<std::string>& argv, int timeout_s) {
  captured_output output;
  captured_output errors;
  launch_options options;
  options.output = output.fd();
  options.errors = errors.fd();
  child_process program(argv, options);
  program_result result;
  result.status = program.wait_for_exit(timeout_s * 1000);
  result.output = output.text();
  result.errors = errors.text();
  return result;
}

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
