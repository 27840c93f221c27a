// A file changed by another program while kelt sends it, the change made by the server's script
// as it answers one request of the file, so that every case is exact. What kelt read is judged by
// the open file's own status, taken before its info and again after its data: a file replaced or
// removed goes whole as what was read, one that grew goes as its announced first bytes, and one
// written again is reported, its copy marked by one byte past the announced size so that no
// server keeps it as the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.h"

namespace {

namespace fs = std::filesystem;

constexpr std::time_t OLD_TIME = 1709618829;  // 2024-03-05 06:07:09 UTC
const char* const OLD_INFO_TIME = "2024 3 5 6 7 8";

std::string content_of_size(std::size_t size, unsigned step) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * step % 251);
  return content;
}

void set_times(const std::string& path, const timespec& when) {
  const timespec times[2] = {when, when};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void rewrite_in_place(const std::string& path, const std::string& content) {
  std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << content;
}

bool is_later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// File systems take their times from a clock that moves in steps of milliseconds: until a file
// changed now shows a later change time than `path`, a change to `path` might not show in it.
void wait_past_change_time(const std::string& path) {
  struct stat file = {};
  ASSERT_EQ(stat(path.c_str(), &file), 0);
  std::string probe = path + ".probe";
  for (struct stat now = {}; !is_later(now.st_ctim, file.st_ctim);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::ofstream(probe) << 'p';
    ASSERT_EQ(stat(probe.c_str(), &now), 0);
  }
  fs::remove(probe);
}

struct change {
  const char* what;
  bool posix_only;
  std::int32_t at;  // the change comes with the answer to the file's first request of this code
  void (*make)(const std::string& path, const std::string& other);
  bool reported;
};

const change CHANGES[] = {
    {"rewritten at the same size", false, PKT_DATA,
     [](const std::string& path, const std::string& other) { rewrite_in_place(path, other); },
     true},
    // Only the change time tells: the program puts the last-write time back.
    {"rewritten at the same size, its time put back", true, PKT_DATA,
     [](const std::string& path, const std::string& other) {
       rewrite_in_place(path, other);
       set_times(path, {OLD_TIME, 0});
     },
     true},
    {"grown", false, PKT_DATA,
     [](const std::string& path, const std::string&) {
       std::ofstream(path, std::ios::binary | std::ios::app) << "more";
     },
     false},
    // A program that saves by writing a new file and renaming it over the old one.
    {"replaced by a rename after its name", false, PKT_NAME,
     [](const std::string& path, const std::string& other) {
       std::ofstream(path + ".new", std::ios::binary) << other.substr(100);
       fs::rename(path + ".new", path);
     },
     false},
    {"removed after its name", false, PKT_NAME,
     [](const std::string& path, const std::string&) { fs::remove(path); }, false},
};

// With a window of 2 the third chunk is read only once the first is answered, so the change
// made then is read too, as it is without a window.
TEST(ChangingFile, WhatWasReadGoesAsItsStatusSaysOrIsReported) {
  const std::size_t size = 3 * MAX_DATA + 100;
  const std::string original = content_of_size(size, 1);
  const std::string other = content_of_size(size, 7);
  for (const change& c : CHANGES) {
    if (c.posix_only && g_client != client_kind::NATIVE) continue;
    for (const char* window : {"", "KELT_WINDOW=2"}) {
      SCOPED_TRACE(std::string(c.what) + " " + window);
      temp_dir tree;
      std::string path = tree.file("db.bin", original);
      set_times(path, {OLD_TIME, 0});
      wait_past_change_time(path);
      bool changed = false;
      script_server server([&](std::size_t, const recorded_request& r) {
        if (r.code == c.at && !changed) {
          changed = true;
          c.make(path, other);
        }
        return reply_action::reply(REPLY_OK);
      });
      std::vector<std::string> env = {"TZ=UTC"};
      if (*window) env.push_back(window);
      client_result result = upload(server, tree.root(), "*.*", {}, env);
      const auto& requests = server.finish();
      ASSERT_GE(requests.size(), 3u);
      EXPECT_EQ(info_fields(requests[1]), std::to_string(size) + " " + OLD_INFO_TIME);
      EXPECT_EQ(conversation(requests).back(), 'E');
      std::string data = server.data();
      if (!c.reported) {
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_TRUE(data == original) << "went as what was read when the info was taken";
        continue;
      }
      EXPECT_EQ(result.output, client_path(path) + ": file changed while being sent.\n");
      EXPECT_EQ(result.exit_status, 1);
      ASSERT_EQ(data.size(), size + 1) << "one byte past the announced size";
      EXPECT_EQ(requests[requests.size() - 2].length, 1u);
      EXPECT_TRUE(data.substr(0, MAX_DATA) == original.substr(0, MAX_DATA));
      EXPECT_TRUE(data.substr(size - 100, 100) == other.substr(size - 100));
    }
  }
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

#ifdef KELT_RECV_PATH
// kelt-recv storing below `root`, on 127.0.0.1 and a port of its choosing, its output in
// `output`; stopped when it goes.
class receiver {
 public:
  receiver(const std::string& root, const std::string& output) : output_(output) {
    std::vector<std::string> words = {KELT_RECV_PATH, "--listen", "127.0.0.1",       "--port", "0",
                                      "--root",       root,       "--drain-timeout", "0"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("posix_spawn kelt-recv");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::string first = read_whole(output_);
      std::size_t colon = first.find(':'), end = first.find('\n');
      if (first.starts_with("listening on ") && colon < end && end != std::string::npos)
        port_ = static_cast<std::uint16_t>(std::stoi(first.substr(colon + 1, end - colon - 1)));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (port_ == 0) throw std::runtime_error("kelt-recv did not start: " + read_whole(output_));
  }
  ~receiver() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  receiver(const receiver&) = delete;
  receiver& operator=(const receiver&) = delete;

  std::uint16_t port() const { return port_; }
  std::string output() const { return read_whole(output_); }

 private:
  std::string output_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Against kelt-recv, through a relay that makes the change as the first DATA's reply passes: the
// copy stored before stays as it was, and the next run sends the file, which kelt-recv then
// stores. The file is written again before each round, so that kelt-recv wants its data.
TEST(ChangingFile, KeltRecvKeepsItsOlderCopyAndTheNextRunSendsTheFile) {
  const std::size_t size = 3 * MAX_DATA + 100;
  temp_dir tree, store;
  std::string path = tree.file("db.bin", content_of_size(size, 1));
  set_times(path, {OLD_TIME, 0});
  std::string stored = store.root() + "/root/in" + (g_client == client_kind::WINDOWS ? "/Z" : "") +
                       tree.root() + "/db.bin";
  receiver recv(store.root() + "/root", store.root() + "/recv.out");
  auto run = [&](std::uint16_t port, const std::string& window) {
    std::vector<std::string> env;
    if (!window.empty()) env.push_back(window);
    return run_kelt({"127.0.0.1", std::to_string(port), client_path(tree.root()), "*.*", "in"},
                    env);
  };
  client_result first = run(recv.port(), "");
  ASSERT_EQ(first.output, "");
  ASSERT_EQ(first.exit_status, 0);
  unsigned step = 2;
  for (std::string window : {"", "KELT_WINDOW=2"}) {
    SCOPED_TRACE(window);
    std::string older = read_whole(stored);
    ASSERT_EQ(older.size(), size);
    rewrite_in_place(path, content_of_size(size, step++));
    set_times(path, {OLD_TIME + 3600 * static_cast<std::time_t>(step), 0});
    std::string rewritten = content_of_size(size, step++);
    // A time of its own: in the two-second steps of the wire, "now" could match the last round's.
    timespec rewritten_time = {OLD_TIME + 3600 * static_cast<std::time_t>(step), 0};
    bool changed = false;
    script_server relay(
        [&](std::size_t, const recorded_request& r) {
          if (r.code == PKT_DATA && !changed) {
            changed = true;
            rewrite_in_place(path, rewritten);
            set_times(path, rewritten_time);
          }
          return reply_action::reply(REPLY_OK);
        },
        recv.port());
    client_result torn = run(relay.port(), window);
    relay.finish();
    EXPECT_EQ(torn.output, client_path(path) + ": file changed while being sent.\n");
    EXPECT_EQ(torn.exit_status, 1);
    EXPECT_TRUE(read_whole(stored) == older) << "kelt-recv keeps the copy it had";
    EXPECT_NE(recv.output().find(": received " + std::to_string(size + 1) + " of " +
                                 std::to_string(size) + " bytes"),
              std::string::npos)
        << recv.output();

    client_result next = run(recv.port(), window);
    EXPECT_EQ(next.output, "");
    EXPECT_EQ(next.exit_status, 0);
    EXPECT_TRUE(read_whole(stored) == rewritten) << "the next run sends the file";
  }
}
#endif

}  // namespace
