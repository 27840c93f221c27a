// kelt-recv's life as a service: SIGTERM drains (the port closed at once, open connections go on
// until they end or the drain time-out), SIGHUP reads the settings again for the connections
// that follow, and what systemd is told, read from the socket it would listen on.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "stored_files.h"
#include "tests/support/raw_client.h"
#include "tests/support/receiver_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"
#include "transport/packet.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class LifecycleTest : public ::testing::Test {
 protected:
  fs::path root() const { return scratch_.path() / "root"; }
  fs::path config() const { return scratch_.path() / "kelt-recv.conf"; }
  std::vector<std::string> with_root(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), {"--root", root().string()});
    return more;
  }

  temp_dir scratch_;
};

// The value of the sample `name` (with its labels) in the receiver's metrics; "" when absent.
std::string metric(const receiver_process& receiver, const std::string& name) {
  std::uint16_t port = 0;
  // The port is read from the start-up lines because the tests ask for port 0 and let the system
  // pick one. The prefix is 21 characters long, so substr(21) begins at the port's first digit.
  for (const std::string& line : receiver.startup_lines())
    if (line.starts_with("metrics on 127.0.0.1:"))
      port = static_cast<std::uint16_t>(std::stoi(line.substr(21)));
  raw_client client(port);
  if (!client.connected() || !client.send_bytes("GET /metrics HTTP/1.1\r\n\r\n")) return {};
  std::string text = client.read_to_end();
  // The newline before and the blank after pin the whole name, so it cannot match inside a longer
  // name or in a HELP or TYPE line. The value starts size + 2 characters on, past newline, name
  // and blank, and runs to the end of the line.
  std::size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

// NAME, INFO for `size` bytes and the first `sent` bytes of data, each answered 0.
void begin_file(raw_client& client, const std::string& name, std::uint32_t size, std::size_t sent) {
  // A failed ASSERT returns from this helper alone; the calling test goes on, though gtest has
  // marked it as failed. Each reply is awaited, so on return the receiver has taken in the data
  // and a signal sent next finds the file in progress.
  ASSERT_EQ(client.exchange(PKT_NAME, name_payload(name)), REPLY_OK);
  ASSERT_EQ(client.exchange(PKT_INFO, info_payload(size)), REPLY_OK);
  if (sent > 0) {
    ASSERT_EQ(client.exchange(PKT_DATA, std::string(sent, 'd')), REPLY_OK);
  }
}

// --- Drain -------------------------------------------------------------------------------------

TEST_F(LifecycleTest, SigtermClosesThePortAtOnceAndLetsOpenConnectionsFinish) {
  receiver_process receiver(with_root({"--drain-timeout", "30", "--metrics", "0"}));
  EXPECT_EQ(metric(receiver, "kelt_recv_draining"), "0");
  auto mid_file = std::make_unique<raw_client>(receiver.port());
  auto between_files = std::make_unique<raw_client>(receiver.port());
  begin_file(*mid_file, "in\\a.bin", 2 * MAX_DATA, MAX_DATA);
  ASSERT_TRUE(upload(*between_files, "in\\b1.txt", "first"));
  ASSERT_EQ(without_client(receiver.next_line()), "stored in/b1.txt (5 bytes)");

  receiver.send_signal(SIGTERM);
  EXPECT_EQ(receiver.next_line(), "draining: 2 connections open, ended in 30 s at the latest");
  EXPECT_FALSE(raw_client(receiver.port()).connected()) << "the port is still open";
  EXPECT_EQ(metric(receiver, "kelt_recv_draining"), "1");
  EXPECT_EQ(metric(receiver, "kelt_recv_connections_open"), "2");

  // The port is free at once: a new receiver takes it while the old one drains.
  const std::string port = std::to_string(receiver.port());
  receiver_process next(with_root({"--port", port}));
  EXPECT_EQ(next.first_line(), "listening on 127.0.0.1:" + port);
  raw_client newcomer(next.port());
  ASSERT_TRUE(upload(newcomer, "in\\new.txt", "new"));
  EXPECT_EQ(without_client(next.next_line()), "stored in/new.txt (3 bytes)");

  // Both go on as though nothing had happened, with as many files as they like.
  ASSERT_EQ(mid_file->exchange(PKT_DATA, std::string(MAX_DATA, 'd')), REPLY_OK);
  ASSERT_EQ(mid_file->exchange(PKT_END, ""), REPLY_OK);
  EXPECT_EQ(without_client(receiver.next_line()), "stored in/a.bin (122880 bytes)");
  ASSERT_TRUE(upload(*between_files, "in\\b2.txt", "second"));
  EXPECT_EQ(without_client(receiver.next_line()), "stored in/b2.txt (6 bytes)");
  ASSERT_TRUE(upload(*mid_file, "in\\a2.txt", "more"));
  EXPECT_EQ(without_client(receiver.next_line()), "stored in/a2.txt (4 bytes)");

  mid_file.reset();
  EXPECT_EQ(receiver.next_line(300), std::nullopt) << "ended before its last connection";
  between_files.reset();
  EXPECT_EQ(receiver.next_line(), "drained: every connection finished");
  EXPECT_EQ(receiver.wait_for_exit(), 0);
  EXPECT_EQ(read_file(root() / "in/a.bin"), std::string(2 * MAX_DATA, 'd'));
  EXPECT_EQ(files_in_progress(root()), std::vector<std::string>{});
  EXPECT_EQ(receiver.error_output(), "");
}

// Connections that reach the listen queue as the drain begins are taken in and served while
// slots are free; one beyond them is closed as over capacity, never left waiting.
TEST_F(LifecycleTest, ConnectionsInTheListenQueueAtADrainAreServedOrRefusedNotReset) {
  receiver_process receiver(with_root({"--max-clients", "2", "--drain-timeout", "30"}));
  auto first = std::make_unique<raw_client>(receiver.port());
  ASSERT_EQ(first->exchange(PKT_NAME, name_payload("\\first")), REPLY_OK);

  receiver.send_signal(SIGSTOP);  // so that the next two stay in the kernel's listen queue
  auto queued = std::make_unique<raw_client>(receiver.port());
  ASSERT_TRUE(queued->send_request(PKT_NAME, name_payload("\\queued")));
  raw_client beyond(receiver.port());
  ASSERT_TRUE(beyond.send_request(PKT_NAME, name_payload("\\beyond")));
  receiver.send_signal(SIGTERM);
  receiver.send_signal(SIGCONT);

  EXPECT_EQ(receiver.next_line(), "draining: 2 connections open, ended in 30 s at the latest");
  EXPECT_EQ(queued->read_reply(), REPLY_OK);
  EXPECT_TRUE(beyond.closed_by_peer()) << "served beyond --max-clients";
  ASSERT_EQ(first->exchange(PKT_INFO, info_payload(1)), REPLY_OK);
  ASSERT_EQ(first->exchange(PKT_DATA, "1"), REPLY_OK);
  ASSERT_EQ(first->exchange(PKT_END, ""), REPLY_OK);
  EXPECT_EQ(without_client(receiver.next_line()), "stored first (1 bytes)");
  first.reset();
  ASSERT_EQ(queued->exchange(PKT_INFO, info_payload(2)), REPLY_OK);
  ASSERT_EQ(queued->exchange(PKT_DATA, "22"), REPLY_OK);
  ASSERT_EQ(queued->exchange(PKT_END, ""), REPLY_OK);
  EXPECT_EQ(without_client(receiver.next_line()), "stored queued (2 bytes)");
  queued.reset();
  EXPECT_EQ(receiver.next_line(), "drained: every connection finished");
  EXPECT_EQ(receiver.wait_for_exit(), 0);
  EXPECT_NE(receiver.error_output().find(": refused: over capacity (--max-clients 2)"),
            std::string::npos)
      << receiver.error_output();
}

TEST_F(LifecycleTest, TheDrainTimeOutEndsATricklingClientWhileTheOthersFinish) {
  receiver_process receiver(with_root({"--drain-timeout", "2", "--idle-timeout", "10"}));
  raw_client trickling(receiver.port());
  auto quick = std::make_unique<raw_client>(receiver.port());
  begin_file(trickling, "in\\slow.bin", 1000, 1);
  begin_file(*quick, "in\\quick.bin", 3, 1);

  const auto signalled = std::chrono::steady_clock::now();
  receiver.send_signal(SIGTERM);
  EXPECT_EQ(receiver.next_line(), "draining: 2 connections open, ended in 2 s at the latest");
  ASSERT_EQ(quick->exchange(PKT_DATA, "qq"), REPLY_OK);
  ASSERT_EQ(quick->exchange(PKT_END, ""), REPLY_OK);
  EXPECT_EQ(without_client(receiver.next_line()), "stored in/quick.bin (3 bytes)");
  quick.reset();

  // A byte every 100 ms: never silent for the idle time-out, never done within the drain. The
  // drain's last second ends it, so that it is over when the time runs out.
  std::size_t sent = 1;
  while (trickling.exchange(PKT_DATA, "t") == REPLY_OK) {
    ++sent;
    ASSERT_LT(sent, 200u) << "never ended";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 1s) << "ended before the drain's end";
  // The byte whose reply never came may have reached the receiver before it stopped, or not.
  const std::string line = without_client(receiver.next_line());
  const auto discarded_after = [](std::size_t bytes) {
    return "discarded in/slow.bin: receiver stopped after " + std::to_string(bytes) + " bytes";
  };
  EXPECT_TRUE(line == discarded_after(sent) || line == discarded_after(sent + 1)) << line;
  EXPECT_EQ(receiver.next_line(), "stopped at the drain time-out: 1 connection ended");
  EXPECT_EQ(receiver.wait_for_exit(), 0);
  EXPECT_EQ(list_tree(root()), std::vector<std::string>{"in/quick.bin"});
  EXPECT_EQ(files_in_progress(root()), std::vector<std::string>{});
}

TEST_F(LifecycleTest, ASecondSigtermOrASigintEndsTheDrainAtOnce) {
  for (int second : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(second);
    receiver_process receiver(with_root({"--drain-timeout", "60"}));
    raw_client client(receiver.port());
    begin_file(client, "in\\cut.bin", 10, 4);
    receiver.send_signal(SIGTERM);
    EXPECT_EQ(receiver.next_line(), "draining: 1 connection open, ended in 60 s at the latest");
    receiver.send_signal(second);
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(without_client(receiver.next_line()),
              "discarded in/cut.bin: receiver stopped after 4 bytes");
    EXPECT_EQ(receiver.next_line(), "stopped at once: 1 connection ended");
    EXPECT_EQ(receiver.wait_for_exit(), 0);
  }
  // SIGINT alone ends at once too.
  receiver_process receiver(with_root({"--drain-timeout", "60"}));
  raw_client client(receiver.port());
  begin_file(client, "in\\cut.bin", 10, 4);
  receiver.send_signal(SIGINT);
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_EQ(without_client(receiver.next_line()),
            "discarded in/cut.bin: receiver stopped after 4 bytes");
  EXPECT_EQ(receiver.next_line(), "stopped at once: 1 connection ended");
  EXPECT_EQ(receiver.wait_for_exit(), 0);
}

// --- Reload ------------------------------------------------------------------------------------

class ReloadTest : public LifecycleTest {
 protected:
  // Writes the settings file and reloads it.
  std::optional<std::string> reload(receiver_process& receiver, const std::string& text) {
    write_file(config(), text);
    return hang_up(receiver);
  }
  // Sends SIGHUP and returns the line the reload printed on standard output ("reloaded
  // settings: ..."), or nullopt once a failed reload has said so on standard error.
  static std::optional<std::string> hang_up(receiver_process& receiver) {
    return receiver.signal_for_line(SIGHUP, "reload failed, every setting kept: ");
  }
  // The lines on standard error since the last call.
  std::string new_errors(const receiver_process& receiver) {
    std::string all = receiver.error_output();
    std::string fresh = all.substr(std::min(seen_errors_, all.size()));
    seen_errors_ = all.size();
    return fresh;
  }
  // True when a client from `from` is served: its file stored.
  static bool served(receiver_process& receiver, const char* from, const std::string& name) {
    raw_client client(receiver.port(), from);
    return client.connected() && upload(client, name, "x") &&
           without_client(receiver.next_line()) == "stored " + name.substr(1) + " (1 bytes)";
  }
  static bool refused(receiver_process& receiver, const char* from) {
    raw_client client(receiver.port(), from);
    return client.connected() && client.closed_by_peer();
  }

  std::size_t seen_errors_ = 0;
};

TEST_F(ReloadTest, AChangedAllowListTakesEffectForTheNextConnectionsOnly) {
  write_file(config(), "allow = 127.0.0.1\n");
  receiver_process receiver(with_root({"--config", config().string()}));
  ASSERT_NE(receiver.settings_line().find(" allow=127.0.0.1/32 "), std::string::npos)
      << receiver.settings_line();
  raw_client open_before(receiver.port(), "127.0.0.1");
  begin_file(open_before, "in\\long.bin", 2 * MAX_DATA, MAX_DATA);
  EXPECT_TRUE(refused(receiver, "127.0.0.2"));

  std::optional<std::string> line = reload(receiver, "# the other host now\nallow = 127.0.0.2\n");
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("reloaded settings: root=")) << *line;
  EXPECT_NE(line->find(" allow=127.0.0.2/32 "), std::string::npos) << *line;
  EXPECT_TRUE(served(receiver, "127.0.0.2", "\\two.txt"));
  EXPECT_TRUE(refused(receiver, "127.0.0.1"));
  EXPECT_TRUE(receiver.wait_for_error("from 127.0.0.1:")) << receiver.error_output();

  // The connection open before goes on under the settings it began with.
  ASSERT_EQ(open_before.exchange(PKT_DATA, std::string(MAX_DATA, 'd')), REPLY_OK);
  ASSERT_EQ(open_before.exchange(PKT_END, ""), REPLY_OK);
  EXPECT_EQ(without_client(receiver.next_line()), "stored in/long.bin (122880 bytes)");
  EXPECT_TRUE(upload(open_before, "\\after.txt", "still served"));
  EXPECT_EQ(without_client(receiver.next_line()), "stored after.txt (12 bytes)");
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

TEST_F(ReloadTest, AFileThatDoesNotParseKeepsEverySettingAndSaysWhere) {
  write_file(config(), "allow = 127.0.0.2\nmax-file-size = 1K\nmetrics = 0\n");
  receiver_process receiver(with_root({"--config", config().string()}));
  EXPECT_EQ(metric(receiver, "kelt_recv_last_reload_successful"), "1");
  raw_client open_before(receiver.port(), "127.0.0.2");

  // The allow list on line 1 is fine; line 3 is not, and so nothing is taken.
  EXPECT_EQ(reload(receiver,
                   "allow = 127.0.0.1\nmax-file-size = 1M\nmax-clients = many\n"
                   "metrics = 0\n"),
            std::nullopt);
  EXPECT_EQ(metric(receiver, "kelt_recv_last_reload_successful"), "0");
  EXPECT_EQ(new_errors(receiver), "reload failed, every setting kept: " + config().string() +
                                      ":3: max-clients: not a client count from 1 to 100000: "
                                      "'many'\n");
  EXPECT_TRUE(refused(receiver, "127.0.0.1"));
  raw_client after(receiver.port(), "127.0.0.2");
  ASSERT_EQ(after.exchange(PKT_NAME, name_payload("\\big.bin")), REPLY_OK);
  EXPECT_EQ(after.exchange(PKT_INFO, info_payload(2048)), REPLY_FAIL) << "the old limit is gone";
  EXPECT_EQ(without_client(receiver.next_line()),
            "refused big.bin: larger than the limit of 1024 bytes");

  // So is a setting well formed that cannot be made ready: what it names is loaded at the
  // reload, as at the start.
  new_errors(receiver);
  EXPECT_EQ(reload(receiver, "allow = 127.0.0.1\ncodepage = 9999\nmetrics = 0\n"), std::nullopt);
  EXPECT_EQ(new_errors(receiver),
            "reload failed, every setting kept: --codepage: code page 9999 is not known to this "
            "system\n");
  EXPECT_TRUE(refused(receiver, "127.0.0.1"));

  // A file gone is a failed reload too; a later good one is taken.
  fs::remove(config());
  EXPECT_EQ(hang_up(receiver), std::nullopt);
  EXPECT_NE(new_errors(receiver).find("reload failed, every setting kept: cannot open "),
            std::string::npos);
  std::optional<std::string> line = reload(receiver, "allow = 127.0.0.1\nmetrics = 0\n");
  ASSERT_TRUE(line);
  EXPECT_TRUE(served(receiver, "127.0.0.1", "\\one.txt"));
  EXPECT_TRUE(upload(open_before, "\\kept.txt", "open all along"));
  EXPECT_EQ(metric(receiver, "kelt_recv_reloads_total{result=\"failed\"}"), "3");
  EXPECT_EQ(metric(receiver, "kelt_recv_reloads_total{result=\"ok\"}"), "1");
  EXPECT_EQ(metric(receiver, "kelt_recv_reloads_total{result=\"restart_needed\"}"), "0");
  EXPECT_EQ(metric(receiver, "kelt_recv_last_reload_successful"), "1");
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

TEST_F(ReloadTest, ASettingThatNeedsARestartIsKeptAndTheRestIsTaken) {
  write_file(config(), "max-clients = 4\nmetrics = 0\n");
  receiver_process receiver(with_root({"--config", config().string()}));
  std::optional<std::string> line = reload(
      receiver, "max-clients = 9\nlisten = 127.0.0.2\nmetrics = 127.0.0.1:1\ndiscard = yes\n");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(" max-clients=9 "), std::string::npos) << *line;
  EXPECT_EQ(line->find("discard"), std::string::npos) << *line;
  std::string errors = new_errors(receiver);
  EXPECT_NE(errors.find("reload: listen=127.0.0.2 needs a restart; listen=127.0.0.1 kept\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("reload: metrics=127.0.0.1:1 needs a restart; metrics=127.0.0.1:"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("reload: discard=yes needs a restart; discard=no kept\n"),
            std::string::npos)
      << errors;
  // The command line's own values (its root, its port) are not the file's to change.
  line = reload(receiver, "metrics = 0\nport = 1\nroot = /elsewhere\n");
  ASSERT_TRUE(line);
  EXPECT_EQ(new_errors(receiver), "");
  EXPECT_TRUE(served(receiver, "127.0.0.1", "\\stored.txt"));
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

TEST_F(ReloadTest, AChangedClientsFileTakesEffectForTheNextConnections) {
  const fs::path clients = scratch_.path() / "clients";
  write_file(clients, "127.0.0.1 first\n");
  write_file(config(), "clients = " + clients.string() + "\n");
  receiver_process receiver(with_root({"--config", config().string()}));
  raw_client open_before(receiver.port());
  begin_file(open_before, "in\\a.bin", 2 * MAX_DATA, MAX_DATA);

  // The settings file stays as it is; the rules file it names is read again with it.
  write_file(clients, "# moved\n127.0.0.1 second\n");
  std::optional<std::string> line = hang_up(receiver);
  ASSERT_TRUE(line && line->starts_with("reloaded settings: ")) << line.value_or("no line");
  {
    raw_client next(receiver.port());
    ASSERT_TRUE(upload(next, "in\\b.txt", "b"));
    EXPECT_EQ(without_client(receiver.next_line()), "stored in/b.txt (1 bytes) into second");
  }
  ASSERT_EQ(open_before.exchange(PKT_DATA, std::string(MAX_DATA, 'd')), REPLY_OK);
  ASSERT_EQ(open_before.exchange(PKT_END, ""), REPLY_OK);
  EXPECT_EQ(without_client(receiver.next_line()), "stored in/a.bin (122880 bytes) into first");

  // A rules file that does not parse keeps the rules in force, and says where it failed.
  write_file(clients, "127.0.0.1 third\nnot a rule\n");
  EXPECT_EQ(hang_up(receiver), std::nullopt);
  std::string errors = new_errors(receiver);
  EXPECT_TRUE(errors.starts_with("reload failed, every setting kept: " + clients.string() + ":2: "))
      << errors;
  raw_client after(receiver.port());
  ASSERT_TRUE(upload(after, "in\\c.txt", "c"));
  EXPECT_EQ(without_client(receiver.next_line()), "stored in/c.txt (1 bytes) into second");
  EXPECT_EQ(list_tree(root()),
            (std::vector<std::string>{"first/in/a.bin", "second/in/b.txt", "second/in/c.txt"}));
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

// --- What systemd is told ----------------------------------------------------------------------

// The datagram socket systemd listens on for its services' notifications.
class notify_socket {
 public:
  // Creates the socket and binds it at `path`. A failure is kept as fd_ == -1 and shown by
  // ready(), which a test has to check before it starts a receiver.
  explicit notify_socket(const fs::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() adds no terminator. The address was zeroed and one byte is left over, so the path
    // ends in a null byte.
    path.string().copy(address.sun_path, sizeof address.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~notify_socket() {
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return fd_ >= 0; }

  // The next message, or nullopt when none comes in time.
  std::optional<std::string> next(int timeout_ms = 5000) {
    pollfd wait{fd_, POLLIN, 0};
    if (poll(&wait, 1, timeout_ms) <= 0) return std::nullopt;
    char message[4096];
    // On a datagram socket one recv() takes one whole message, so messages sent in quick
    // succession are not run together. What goes beyond 4096 bytes would be cut off.
    ssize_t size = recv(fd_, message, sizeof message, 0);
    if (size < 0) return std::nullopt;
    return std::string(message, static_cast<std::size_t>(size));
  }
  // The next message but the keep-alives, which come between the others at any time.
  std::optional<std::string> next_event(int timeout_ms = 5000) {
    // The time-out starts anew for each message, so keep-alives can stretch the wait beyond
    // timeout_ms.
    for (;;) {
      std::optional<std::string> message = next(timeout_ms);
      if (!message || !message->starts_with("WATCHDOG=1\n")) return message;
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Sets an environment variable for the receivers started while it lives.
class scoped_environment {
 public:
  // setenv() copies the value, but of the name just the pointer is kept for the destructor, so the
  // name must outlive the object, as a string literal does.
  scoped_environment(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  // Removes the variable and does not bring back an earlier value. A receiver already started
  // keeps its own copy of the environment.
  ~scoped_environment() { unsetenv(name_); }

 private:
  const char* name_;
};

// Microseconds on CLOCK_MONOTONIC, the clock the receiver's reload message is stamped with, so
// that the two can be compared. Example: 12 s and 345678901 ns give 12000000 + 345678 = 12345678.
std::uint64_t monotonic_usec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

TEST_F(LifecycleTest, SystemdHearsReadyReloadingStoppingTheStatusAndTheWatchdog) {
  notify_socket systemd(scratch_.path() / "notify");
  ASSERT_TRUE(systemd.ready());
  std::unique_ptr<receiver_process> receiver;
  {
    scoped_environment socket("NOTIFY_SOCKET", (scratch_.path() / "notify").string());
    scoped_environment watchdog("WATCHDOG_USEC", "400000");  // a keep-alive every 200 ms
    receiver = std::make_unique<receiver_process>(with_root({"--drain-timeout", "30"}));
  }
  EXPECT_EQ(systemd.next(), "READY=1\nSTATUS=0 connections open, 0 files stored");
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(systemd.next(), "WATCHDOG=1\nSTATUS=0 connections open, 0 files stored");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "the watchdog would have fired";

  auto client = std::make_unique<raw_client>(receiver->port());
  ASSERT_TRUE(upload(*client, "\\a.txt", "a"));
  std::optional<std::string> status;
  for (int i = 0; i < 50 && status != "WATCHDOG=1\nSTATUS=1 connection open, 1 file stored"; ++i)
    status = systemd.next();
  EXPECT_EQ(status, "WATCHDOG=1\nSTATUS=1 connection open, 1 file stored");

  const std::uint64_t asked = monotonic_usec();
  receiver->send_signal(SIGHUP);
  std::optional<std::string> reloading = systemd.next_event();
  ASSERT_TRUE(reloading);
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_TRUE(reloading->starts_with(prefix)) << *reloading;
  std::uint64_t usec = std::stoull(reloading->substr(prefix.size()));
  EXPECT_GE(usec, asked);
  EXPECT_LT(usec, monotonic_usec());
  EXPECT_NE(reloading->find("\nSTATUS=reloading the settings"), std::string::npos) << *reloading;
  EXPECT_EQ(systemd.next_event(), "READY=1\nSTATUS=1 connection open, 1 file stored");

  receiver->send_signal(SIGTERM);
  EXPECT_EQ(systemd.next_event(), "STOPPING=1\nSTATUS=draining: 1 connection open, 1 file stored");
  client.reset();
  EXPECT_EQ(receiver->wait_for_exit(), 0);
}

// A failed reload stays in the status (systemctl status) until a reload succeeds: the service
// must not look well while it runs with settings other than its file's.
TEST_F(LifecycleTest, TheStatusSaysWhenTheLastReloadFailedAndWhy) {
  notify_socket systemd(scratch_.path() / "notify");
  ASSERT_TRUE(systemd.ready());
  write_file(config(), "max-clients = 8\n");
  std::unique_ptr<receiver_process> receiver;
  {
    scoped_environment socket("NOTIFY_SOCKET", (scratch_.path() / "notify").string());
    scoped_environment watchdog("WATCHDOG_USEC", "400000");  // a status every 200 ms
    receiver = std::make_unique<receiver_process>(with_root({"--config", config().string()}));
  }
  const std::string healthy = "STATUS=0 connections open, 0 files stored";
  EXPECT_EQ(systemd.next_event(), "READY=1\n" + healthy);

  write_file(config(), "max-clients = 8\nmax-clients = 9\n");
  receiver->send_signal(SIGHUP);
  ASSERT_TRUE(systemd.next_event());  // RELOADING=1
  std::optional<std::string> failed = systemd.next_event();
  ASSERT_TRUE(failed);
  const std::string why =
      " failed: " + config().string() + ":2: max-clients: given again (first on line 1)";
  EXPECT_TRUE(failed->starts_with("READY=1\n" + healthy + "; the reload at ")) << *failed;
  EXPECT_TRUE(failed->ends_with(why)) << *failed;
  // The same in the keep-alive's status that follows.
  std::optional<std::string> after = systemd.next();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->starts_with("WATCHDOG=1\n" + healthy + "; the reload at ")) << *after;
  EXPECT_TRUE(after->ends_with(why)) << *after;

  write_file(config(), "max-clients = 9\n");
  receiver->send_signal(SIGHUP);
  ASSERT_TRUE(systemd.next_event());  // RELOADING=1
  EXPECT_EQ(systemd.next_event(), "READY=1\n" + healthy);
  receiver->send_signal(SIGTERM);
  EXPECT_EQ(systemd.next_event(),
            "STOPPING=1\nSTATUS=draining: 0 connections open, 0 files stored");
  EXPECT_EQ(receiver->wait_for_exit(), 0);
}

}  // namespace
