// kelt-recv under load and abuse: fifty kelt clients at once, each with its own tree; a client
// that says nothing; clients that announce 4 GiB or flood it with requests. The receiver must
// store every file byte for byte, drop whom it should and no one else, and come back to the
// memory it started with. Figures (clients at once, threads, resident memory) are printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/receiver_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"
#include "transport/packet.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int CLIENTS = 50;
constexpr int IDLE_TIMEOUT_S = 3;

// Sanitizers keep freed memory in quarantine, so resident memory says nothing in such a build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool MEMORY_IS_MEANINGFUL = false;
#else
constexpr bool MEMORY_IS_MEANINGFUL = true;
#endif
// How far the receiver's resident memory may be from where it started. Serving many clients at
// once leaves some behind for reuse (thread stacks, allocator arenas), bounded by how many were
// served together, not by how much they sent.
constexpr long MEMORY_SLACK_KIB = 6 * 1024;

// One field of /proc/PID/status in kB (or a count), -1 when absent.
long proc_status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// kelt-recv on 127.0.0.1 and a port of its choosing, storing to `root`.
receiver_process start_receiver(const fs::path& root) {
  return receiver_process({"--listen", "127.0.0.1", "--root", root.string(), "--idle-timeout",
                           std::to_string(IDLE_TIMEOUT_S)});
}

long resident_kib(const receiver_process& recv) { return proc_status_field(recv.pid(), "VmRSS"); }
long threads(const receiver_process& recv) { return proc_status_field(recv.pid(), "Threads"); }

// kelt uploading `tree` under `prefix`, its output captured.
child_process start_kelt(const receiver_process& recv, const fs::path& tree,
                         const std::string& prefix, const captured_output& output) {
  launch_options options;
  options.output = output.fd();
  return child_process(
      {KELT_PATH, "127.0.0.1", std::to_string(recv.port()), tree.string(), "*.*", prefix}, options);
}

// Client `n`'s tree: files of every size class (empty, one byte, exactly one chunk, several
// chunks) at two levels, each with its own bytes.
std::vector<fs::path> make_tree(const fs::path& root, int n) {
  const std::size_t sizes[] = {0, 1, MAX_DATA, 3 * MAX_DATA + 17, 1000 + 97 * std::size_t(n)};
  std::vector<fs::path> files;
  fs::create_directories(root / "sub");
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    fs::path path = root / (i % 2 ? "sub" : ".") / ("f" + std::to_string(i) + ".bin");
    std::string content(sizes[i], '\0');
    std::uint32_t state = 2166136261u ^ std::uint32_t(n * 131 + i);
    for (char& c : content) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    std::ofstream(path, std::ios::binary) << content;
    files.push_back(fs::weakly_canonical(path));
  }
  return files;
}

// The lines of /proc/net/tcp for established connections to 127.0.0.1:`port`, accepted or
// waiting to be.
std::vector<std::string> established_connections(std::uint16_t port) {
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::vector<std::string> found;
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state;
    fields >> slot >> local_address >> remote_address >> state;
    // The kernel's table can show a connection twice while others are being added, so each
    // client end counts once.
    if (local_address == local && state == "01" && seen.insert(remote_address).second)
      found.push_back(line);
  }
  return found;
}

class Receiver : public testing::Test {
 protected:
  temp_dir work_;
  fs::path root_ = work_.path() / "root";
};

// What one round of fifty clients did.
struct round_figures {
  int at_once = 0;  // connected at the moment the receiver went on
  long peak_threads = 0;
  long resident_kib_after = 0;
};

// Fifty clients connect while the receiver is held stopped, so that all fifty are connected at
// once when it goes on; then it serves them together. Every file must arrive byte for byte, under
// the prefix "<round>-client<n>".
round_figures run_round(receiver_process& recv, const fs::path& work, const fs::path& root,
                        const std::vector<std::vector<fs::path>>& trees, const std::string& round) {
  round_figures figures;
  kill(recv.pid(), SIGSTOP);
  std::vector<child_process> clients;
  std::vector<captured_output> outputs(CLIENTS);
  for (int n = 0; n < CLIENTS; ++n) {
    fs::path tree = work / "trees" / ("client" + std::to_string(n));
    clients.push_back(start_kelt(recv, tree, round + "-client" + std::to_string(n), outputs[n]));
  }
  // Each client waits for the reply to its first request, 5 s at most; all are connected well
  // before that.
  auto connected_by = clock_type::now() + std::chrono::seconds(3);
  while (established_connections(recv.port()).size() < CLIENTS && clock_type::now() < connected_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> connections = established_connections(recv.port());
  figures.at_once = static_cast<int>(connections.size());
  kill(recv.pid(), SIGCONT);
  EXPECT_EQ(figures.at_once, CLIENTS) << testing::PrintToString(connections);

  std::vector<int> statuses(CLIENTS, -2);
  auto deadline = clock_type::now() + std::chrono::seconds(120);
  for (int done = 0; done < CLIENTS && clock_type::now() < deadline;) {
    figures.peak_threads = std::max(figures.peak_threads, threads(recv));
    for (int n = 0; n < CLIENTS; ++n) {
      if (statuses[n] != -2) continue;
      if (std::optional<int> status = clients[n].poll_exit()) {
        statuses[n] = *status;
        ++done;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int n = 0; n < CLIENTS; ++n)
    if (statuses[n] == -2) statuses[n] = clients[n].wait_for_exit(0);
  // Connections end after the clients exit; give the receiver a moment to be back at rest.
  auto rest_by = clock_type::now() + std::chrono::seconds(5);
  while (threads(recv) > 1 && clock_type::now() < rest_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  figures.resident_kib_after = resident_kib(recv);

  for (int n = 0; n < CLIENTS; ++n) {
    SCOPED_TRACE(round + " client " + std::to_string(n));
    EXPECT_EQ(statuses[n], 0);
    EXPECT_EQ(outputs[n].text(), "");
    for (const fs::path& source : trees[n]) {
      fs::path stored = root / (round + "-client" + std::to_string(n)) / source.relative_path();
      EXPECT_TRUE(fs::is_regular_file(stored) && read_file(stored) == read_file(source))
          << stored << " is not a copy of " << source;
    }
  }
  return figures;
}

// Two rounds of fifty clients at once, each uploading its own tree; the receiver ends within a few
// MiB of where it started.
TEST_F(Receiver, FiftyClientsAtOnceEachStoreTheirTreeByteForByte) {
  std::vector<std::vector<fs::path>> trees;
  for (int n = 0; n < CLIENTS; ++n)
    trees.push_back(make_tree(work_.path() / "trees" / ("client" + std::to_string(n)), n));
  receiver_process recv = start_receiver(root_);
  long start_kib = resident_kib(recv);
  round_figures first = run_round(recv, work_.path(), root_, trees, "first");
  round_figures second = run_round(recv, work_.path(), root_, trees, "second");
  std::printf(
      "[ figures  ] %d and %d clients connected at once, %ld and %ld receiver threads at the "
      "peak; resident memory %ld KiB at start, %ld KiB after the first round, %ld KiB after the "
      "second\n",
      first.at_once, second.at_once, first.peak_threads, second.peak_threads, start_kib,
      first.resident_kib_after, second.resident_kib_after);
  if (MEMORY_IS_MEANINGFUL) {
    EXPECT_LE(second.resident_kib_after - start_kib, MEMORY_SLACK_KIB);
  }
  EXPECT_EQ(recv.stop(SIGTERM), 0) << recv.error_output();
}

// A client that connects and says nothing, and one that stops in the middle of a header, are
// dropped after the idle time-out; kelt uploads meanwhile go through untouched.
TEST_F(Receiver, SilentClientsAreDroppedAfterTheIdleTimeOutWhileOthersGoOn) {
  receiver_process recv = start_receiver(root_);
  raw_client silent(recv.port());
  raw_client half_header(recv.port());
  ASSERT_TRUE(half_header.send_bytes(header(PACKET_MAGIC, PKT_NAME, 5).substr(0, 7)));

  std::vector<fs::path> tree = make_tree(work_.path() / "tree", 7);
  auto started = clock_type::now();
  for (int round = 0; round < 3; ++round) {
    captured_output output;
    child_process kelt =
        start_kelt(recv, work_.path() / "tree", "busy" + std::to_string(round), output);
    EXPECT_EQ(kelt.wait_for_exit(30000), 0);
    EXPECT_EQ(output.text(), "");
  }
  auto busy_for = clock_type::now() - started;
  ASSERT_LT(busy_for, std::chrono::seconds(IDLE_TIMEOUT_S)) << "the uploads took too long to "
                                                               "overlap the idle time";
  for (int round = 0; round < 3; ++round)
    for (const fs::path& source : tree)
      EXPECT_TRUE(read_file(root_ / ("busy" + std::to_string(round)) / source.relative_path()) ==
                  read_file(source));

  for (raw_client* idle : {&silent, &half_header}) {
    ASSERT_TRUE(idle->wait_for_close(10000).has_value()) << "not dropped within 10 s";
    EXPECT_GE(clock_type::now() - started,
              std::chrono::seconds(IDLE_TIMEOUT_S) - std::chrono::milliseconds(100));
  }
  std::printf("[ figures  ] silent clients dropped %.1f s after connecting (idle time-out %d s)\n",
              std::chrono::duration<double>(clock_type::now() - started).count(), IDLE_TIMEOUT_S);
  EXPECT_LE(clock_type::now() - started, std::chrono::seconds(IDLE_TIMEOUT_S + 3));
  EXPECT_EQ(recv.stop(SIGTERM), 0) << recv.error_output();
}

// Hostile clients: headers that announce 4 GiB (or a byte more than a packet), a wrong magic, and
// a flood of requests whose replies are never read. Each is cut off, the receiver's memory does
// not grow, and a kelt upload afterwards still goes through.
TEST_F(Receiver, HostileClientsAreCutOffWithoutTheReceiverGrowing) {
  receiver_process recv = start_receiver(root_);
  {
    // Warm up: the first connection sets up what every later one reuses.
    raw_client warm(recv.port());
    warm.send_bytes(header(0, PKT_END, 0));
    warm.wait_for_close(5000);
  }
  long start_kib = resident_kib(recv);

  struct {
    const char* what;
    std::string bytes;
  } broken[] = {
      {"a data request of 4 GiB", header(PACKET_MAGIC, PKT_DATA, 0xFFFFFFFFu)},
      {"a name of 4 GiB", header(PACKET_MAGIC, PKT_NAME, 0xFFFFFFFFu)},
      {"one byte more than a packet", header(PACKET_MAGIC, PKT_DATA, MAX_DATA + 1)},
      {"a wrong magic", header(PACKET_MAGIC ^ 1u, PKT_NAME, 4) + "abc"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.what);
    raw_client hostile(recv.port());
    ASSERT_TRUE(hostile.send_bytes(b.bytes));
    // Cut off at once, long before the idle time-out.
    std::optional<std::chrono::milliseconds> cut = hostile.wait_for_close(IDLE_TIMEOUT_S * 1000);
    ASSERT_TRUE(cut.has_value());
    EXPECT_LT(*cut, std::chrono::milliseconds(IDLE_TIMEOUT_S * 1000 / 2));
  }

  // The flood: a name, its info, then empty data requests as fast as the socket takes them,
  // never reading a reply. Once the replies back up the receiver cannot answer, and it drops the
  // client after the idle time-out.
  raw_client flood(recv.port());
  int flags = fcntl(flood.fd(), F_GETFL);
  fcntl(flood.fd(), F_SETFL, flags | O_NONBLOCK);
  std::string opening = request_bytes(PKT_NAME, std::string("\\flood\\x.bin") + '\0') +
                        request_bytes(PKT_INFO, info_payload(0));
  std::string burst;
  for (int i = 0; i < 4096; ++i) burst += header(PACKET_MAGIC, PKT_DATA, 0);
  std::size_t sent_requests = 0;
  long peak_kib = 0;
  bool cut_off = false;
  auto flood_started = clock_type::now();
  auto give_up = flood_started + std::chrono::seconds(IDLE_TIMEOUT_S * 10);
  std::string pending = opening + burst;
  while (!cut_off && clock_type::now() < give_up) {
    ssize_t n = send(flood.fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent_requests += static_cast<std::size_t>(n) / HEADER_SIZE;
      pending.erase(0, static_cast<std::size_t>(n));
      if (pending.size() < HEADER_SIZE * 1024) pending += burst;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      cut_off = true;  // reset by the receiver
      break;
    }
    peak_kib = std::max(peak_kib, resident_kib(recv));
    pollfd wait = {flood.fd(), POLLOUT, 0};
    poll(&wait, 1, 50);
    // Closed by the receiver: the socket reports it as an error or hang-up.
    if (wait.revents & (POLLERR | POLLHUP)) cut_off = true;
  }
  double flood_seconds = std::chrono::duration<double>(clock_type::now() - flood_started).count();
  peak_kib = std::max(peak_kib, resident_kib(recv));
  long end_kib = resident_kib(recv);
  std::printf(
      "[ figures  ] flood: about %zu requests in %.1f s before the cut; receiver memory "
      "%ld KiB at start, %ld KiB at the peak, %ld KiB after\n",
      sent_requests, flood_seconds, start_kib, peak_kib, end_kib);
  EXPECT_TRUE(cut_off) << "the flood went on for " << flood_seconds << " s";
  if (MEMORY_IS_MEANINGFUL) {
    EXPECT_LE(peak_kib - start_kib, MEMORY_SLACK_KIB);
    EXPECT_LE(end_kib - start_kib, MEMORY_SLACK_KIB);
  }

  // Still serving.
  std::vector<fs::path> tree = make_tree(work_.path() / "after", 3);
  captured_output output;
  child_process kelt = start_kelt(recv, work_.path() / "after", "after", output);
  EXPECT_EQ(kelt.wait_for_exit(30000), 0);
  for (const fs::path& source : tree)
    EXPECT_TRUE(read_file(root_ / "after" / source.relative_path()) == read_file(source));
  EXPECT_EQ(recv.stop(SIGTERM), 0) << recv.error_output();
}

}  // namespace
