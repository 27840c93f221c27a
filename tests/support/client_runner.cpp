#include "tests/support/client_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

client_kind g_client = client_kind::NATIVE;

namespace {

// Set while a without_permission_override lives.
bool g_without_override = false;

std::string without_carriage_returns(std::string text) {
  std::string plain;
  for (char c : text)
    if (c != '\r') plain += c;
  return plain;
}

// The tool the native client runs under, if any: KELT_TEST_WRAPPER in the test's environment, its
// words separated by blanks (valgrind and its options, say). Only the tests read this variable.
std::vector<std::string> test_wrapper() {
  std::vector<std::string> words;
  const char* text = std::getenv("KELT_TEST_WRAPPER");
  if (text == nullptr) return words;
  std::stringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The exit status valgrind is told to give (--error-exitcode) when it found an error.
constexpr int WRAPPER_ERROR_STATUS = 99;

// Descriptors open when the client exited, from valgrind's --track-fds report: lines such as
// "Open file descriptor 3: /tmp/x" or "Open AF_INET socket 4: 127.0.0.1:1 <-> 127.0.0.1:2".
// Valgrind lists its own log file among them; that one is left out.
std::vector<int> descriptors_left_open(const std::string& log, const std::string& log_path) {
  std::vector<int> open;
  std::stringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::size_t at = line.find("Open ");
    if (at == std::string::npos) continue;
    std::size_t colon = line.find(':', at);
    if (colon == std::string::npos) continue;
    std::size_t digits = colon;
    while (digits > at && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
    if (digits == colon) continue;
    if (line.compare(colon, std::string::npos, ": " + log_path) == 0) continue;
    open.push_back(std::stoi(line.substr(digits, colon - digits)));
  }
  return open;
}

// A run under the wrapper fails the test when the tool reported an error or a descriptor other
// than the standard three was open at exit.
void check_wrapper_report(const std::vector<std::string>& command, int exit_status,
                          const std::string& log_path) {
  std::string log = read_file(log_path);
  std::string shown;
  for (const auto& word : command) shown += word + ' ';
  EXPECT_NE(exit_status, WRAPPER_ERROR_STATUS) << shown << "\n" << log;
  bool tracks_descriptors =
      std::find(command.begin(), command.end(), "--track-fds=yes") != command.end();
  if (tracks_descriptors) {
    EXPECT_NE(log.find("FILE DESCRIPTORS:"), std::string::npos)
        << "no descriptor report: " << shown;
  }
  for (int fd : descriptors_left_open(log, log_path))
    EXPECT_LE(fd, 2) << "descriptor " << fd << " open at exit: " << shown << "\n" << log;
}

}  // namespace

without_permission_override::without_permission_override() { g_without_override = true; }

without_permission_override::~without_permission_override() { g_without_override = false; }

std::vector<std::string> client_result::lines() const { return split_lines(output); }

client_result run_kelt(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       int timeout_s, const std::string& cwd) {
  std::vector<std::string> command;
  launch_options options;
  options.environment.push_back("LANG=C.UTF-8");
  std::optional<captured_output> wrapper_log;
  if (g_client == client_kind::NATIVE) {
    command = test_wrapper();
    if (!command.empty()) {
      // The wrapper writes its report where "--log-file=%q{KELT_WRAPPER_LOG}" points it.
      wrapper_log.emplace();
      options.environment.push_back("KELT_WRAPPER_LOG=" + wrapper_log->path().string());
    }
    command.push_back(KELT_NATIVE_PATH);
  } else {
    command = {KELT_WINE_PROGRAM, KELT_WINDOWS_EXE};
    options.environment.push_back("WINEPREFIX=" KELT_WINEPREFIX);
    options.environment.push_back("WINEDEBUG=-all");
  }
  if (g_without_override && geteuid() == 0) {
    const std::vector<std::string> drop = {"setpriv",
                                           "--bounding-set=-dac_override,-dac_read_search"};
    command.insert(command.begin(), drop.begin(), drop.end());
  }
  command.insert(command.end(), args.begin(), args.end());
  options.environment.insert(options.environment.end(), env.begin(), env.end());

  // Output goes through a file: Wine's helpers may hold a pipe open after the program ends.
  captured_output output;
  options.output = output.fd();
  options.errors = STDERR_FILENO;  // the test's own, where Wine and the wrapper speak
  options.directory = cwd;
  child_process client(command, options);
  client_result result;
  result.exit_status = client.wait_for_exit(timeout_s * 1000);
  result.output = without_carriage_returns(output.text());
  if (wrapper_log) check_wrapper_report(command, result.exit_status, wrapper_log->path());
  return result;
}

std::string client_path(const std::string& posix_path) {
  if (g_client == client_kind::NATIVE) return posix_path;
  std::string path = "Z:" + posix_path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

std::string client_relative_path(const std::string& posix_path) {
  if (g_client == client_kind::NATIVE) return posix_path;
  std::string path = posix_path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

char client_separator() { return g_client == client_kind::NATIVE ? '/' : '\\'; }

std::string wire_path(const std::string& posix_path) {
  std::string path = client_path(posix_path);
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}
