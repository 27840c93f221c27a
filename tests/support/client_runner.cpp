#include "tests/support/client_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

client_kind g_client = client_kind::NATIVE;

namespace {

// Set while a without_permission_override lives.
bool g_without_override = false;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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

std::vector<std::string> client_result::lines() const {
  std::vector<std::string> all;
  std::stringstream in(output);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

client_result run_kelt(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       int timeout_s, const std::string& cwd) {
  std::vector<std::string> command;
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
  environment.push_back("LANG=C.UTF-8");
  std::string wrapper_log;
  if (g_client == client_kind::NATIVE) {
    command = test_wrapper();
    if (!command.empty()) {
      // The wrapper writes its report where "--log-file=%q{KELT_WRAPPER_LOG}" points it.
      char log_path[] = "/tmp/kelt-wrapper-XXXXXX";
      int log = mkostemp(log_path, O_CLOEXEC);
      if (log < 0) throw std::runtime_error("mkostemp");
      close(log);
      wrapper_log = log_path;
      environment.push_back("KELT_WRAPPER_LOG=" + wrapper_log);
    }
    command.push_back(KELT_NATIVE_PATH);
  } else {
    command = {KELT_WINE_PROGRAM, KELT_WINDOWS_EXE};
    environment.push_back("WINEPREFIX=" KELT_WINEPREFIX);
    environment.push_back("WINEDEBUG=-all");
  }
  if (g_without_override && geteuid() == 0) {
    const std::vector<std::string> drop = {"setpriv",
                                           "--bounding-set=-dac_override,-dac_read_search"};
    command.insert(command.begin(), drop.begin(), drop.end());
  }
  command.insert(command.end(), args.begin(), args.end());
  environment.insert(environment.end(), env.begin(), env.end());

  // Output goes through a file: Wine's helpers may hold a pipe open after the program ends.
  char output_path[] = "/tmp/kelt-output-XXXXXX";
  // Close-on-exec: the client gets it as its standard output only, no second descriptor.
  int output = mkostemp(output_path, O_CLOEXEC);
  if (output < 0) throw std::runtime_error("mkostemp");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Whatever else the test process holds, inherited or not, stays out of the client.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv, envp;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  // Searched on PATH: the wrapper may be named by its bare name.
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(output);
  if (spawned != 0) throw std::runtime_error("posix_spawn");

  int wait_status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (waitpid(pid, &wait_status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wait_status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  client_result result;
  result.exit_status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.output = without_carriage_returns(read_file(output_path));
  unlink(output_path);
  if (!wrapper_log.empty()) {
    check_wrapper_report(command, result.exit_status, wrapper_log);
    unlink(wrapper_log.c_str());
  }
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

temp_tree::temp_tree() {
  char pattern[] = "/tmp/kelt-tree-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = pattern;
}

temp_tree::~temp_tree() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string temp_tree::file(const std::string& relative, const std::string& content) {
  std::filesystem::path path = std::filesystem::path(root_) / relative;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

std::string temp_tree::directory(const std::string& relative) {
  std::filesystem::path path = std::filesystem::path(root_) / relative;
  std::filesystem::create_directories(path);
  return path.string();
}
