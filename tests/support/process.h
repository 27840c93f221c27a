// A program the tests start: its command, environment, standard streams and limits set before it
// runs, and its end waited for within a bound. POSIX only.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The test process's own environment, "NAME=value" each.
std::vector<std::string> current_environment();

struct launch_options {
  std::vector<std::string> environment = current_environment();
  // The child's standard output and error (standard input is /dev/null); -1 is /dev/null. The
  // caller keeps its own descriptors. No other descriptor of the test reaches the child.
  int output = -1;
  int errors = -1;
  // The directory it starts in, the test's own when empty.
  std::filesystem::path directory;
  rlim_t file_size_limit = RLIM_INFINITY;
};

// A started program, killed and waited for when let go while it still runs.
class child_process {
 public:
  // argv[0] is searched on PATH when it holds no '/'. Throws when the program cannot be started.
  explicit child_process(const std::vector<std::string>& argv, const launch_options& options = {});
  ~child_process();
  child_process(child_process&& other) noexcept;
  child_process& operator=(child_process&&) = delete;
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int signal_number) const;
  // The exit status once it has ended (-1 when a signal ended it), nullopt while it runs.
  std::optional<int> poll_exit();
  // Waits at most `timeout_ms` for the end, then kills it; the exit status, or -1 when a signal
  // ended it or it had to be killed.
  int wait_for_exit(int timeout_ms);
  // Sends `signal_number` and waits (at most 10 s) for the end; as wait_for_exit().
  int stop(int signal_number);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A file a child writes its output to, in the temporary directory, read at any time; removed when
// let go.
class captured_output {
 public:
  captured_output();
  ~captured_output();
  captured_output(const captured_output&) = delete;
  captured_output& operator=(const captured_output&) = delete;

  // To hand to launch_options; close-on-exec, so that it reaches the child as given only.
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  std::string text() const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

struct program_result {
  int status = -1;     // the exit status, -1 when killed or timed out
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs `argv` to its end (at most `timeout_s`), its output captured through files.
program_result run_program(const std::vector<std::string>& argv, int timeout_s = 60);

// The lines of `text`, each without its line end ("\r\n" too).
std::vector<std::string> split_lines(const std::string& text);
