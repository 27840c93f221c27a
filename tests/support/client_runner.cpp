#include "tests/support/client_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

std::vector<std::string> client_result::lines() const {
  std::vector<std::string> all;
  std::stringstream in(output);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

client_result run_kelt(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       int timeout_s) {
  std::vector<std::string> command;
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
  environment.push_back("LANG=C.UTF-8");
  if (g_client == client_kind::NATIVE) {
    command.push_back(KELT_NATIVE_PATH);
  } else {
    command = {KELT_WINE_PROGRAM, KELT_WINDOWS_EXE};
    environment.push_back("WINEPREFIX=" KELT_WINEPREFIX);
    environment.push_back("WINEDEBUG=-all");
  }
  command.insert(command.end(), args.begin(), args.end());
  environment.insert(environment.end(), env.begin(), env.end());

  // Output goes through a file: Wine's helpers may hold a pipe open after the program ends.
  char output_path[] = "/tmp/kelt-output-XXXXXX";
  int output = mkstemp(output_path);
  if (output < 0) throw std::runtime_error("mkstemp");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv, envp;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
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
  return result;
}

std::string client_path(const std::string& posix_path) {
  if (g_client == client_kind::NATIVE) return posix_path;
  std::string path = "Z:" + posix_path;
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
