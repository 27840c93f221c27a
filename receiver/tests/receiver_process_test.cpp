// kelt-recv as a process: command line, signals, and the protocol over real connections.
#include "tests/support/receiver_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <thread>

#include "stored_files.h"
#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"
#include "transport/packet.h"

namespace fs = std::filesystem;

namespace {

class ReceiverProcessTest : public ::testing::Test {
 protected:
  fs::path root() const { return scratch_.path() / "root"; }
  std::vector<std::string> root_option() const { return {"--root", root().string()}; }

  // googletest builds a new fixture object for each test, so tests do not share files. As a member
  // it also outlives the receivers and clients, which are locals of the test bodies.
  temp_dir scratch_;
};

TEST_F(ReceiverProcessTest, AnnouncesItsPortFirstAndStopsCleanlyOnASignal) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    receiver_process receiver(root_option());
    EXPECT_EQ(receiver.first_line(), "listening on 127.0.0.1:" + std::to_string(receiver.port()));
    EXPECT_NE(receiver.port(), 0);
    EXPECT_TRUE(fs::is_directory(root()));
    EXPECT_EQ(receiver.stop(signal_number), 0) << signal_number;
    EXPECT_EQ(receiver.error_output(), "");
  }
}

TEST_F(ReceiverProcessTest, ABadCommandLineGetsOneLineAndStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "x"}, {"--codepage", "99999"}, {"--listen", "1.2.3"}, {"--bogus"}, {"stray"},
  };
  for (const auto& words : cases) {
    std::vector<std::string> argv = {KELT_RECV_PATH};
    argv.insert(argv.end(), words.begin(), words.end());
    program_result result = run_program(argv, 10);
    EXPECT_EQ(result.status, 2) << words[0];
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(split_lines(result.errors).size(), 1u) << result.errors;
  }
  program_result help = run_program({KELT_RECV_PATH, "--help"}, 10);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.output.starts_with("Usage: kelt-recv")) << help.output;
}

TEST_F(ReceiverProcessTest, HostileNamesWriteNothingOutsideTheRoot) {
  fs::path outside = scratch_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root());
  fs::create_directory_symlink(outside, root() / "link");
  receiver_process receiver(root_option());

  const std::string absolute_outside = (outside / "absolute.txt").string();
  const std::vector<std::string> refused_names = {
      "..\\escape.txt",
      "in\\..\\..\\escape.txt",
      "/../escape.txt",
      "C:\\..\\escape.txt",
      "a/..\\..//escape.txt",
      "in\\\\" + absolute_outside.substr(1) + "\\..\\..\\escape.txt",
      "",
      "\\.\\",
      "bell\x07.txt",
      std::string("nul\0inside.txt", 15),
      "line\nbreak.txt",
      std::string(5000, 'a'),
      "in\\" + std::string(256, 'b'),
      // The receivers' own folder in any letter case, as a root that ignores case finds it.
      ".KELT-RECV\\x",
      ".Kelt-Recv",
      ".kelt-recv.\\x.lock",
      ".kelt-recv \\x",
      "in\\.KELT-RECV-1-2.tmp",
  };
  for (const std::string& name : refused_names) {
    raw_client client(receiver.port());
    EXPECT_EQ(client.exchange(PKT_NAME, name_payload(name)), REPLY_FAIL) << name.substr(0, 60);
    EXPECT_EQ(client.exchange(PKT_END, ""), REPLY_OK);
    std::optional<std::string> line = receiver.next_line();
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("refused ")) << *line;
    EXPECT_EQ(line->find('\n'), std::string::npos);
  }

  // Through the planted link: the name is fine, the place is not.
  raw_client client(receiver.port());
  EXPECT_EQ(client.exchange(PKT_NAME, name_payload("link\\escape.txt")), REPLY_OK);
  EXPECT_EQ(client.exchange(PKT_INFO, info_payload(1)), REPLY_FAIL);
  EXPECT_EQ(client.exchange(PKT_END, ""), REPLY_OK);
  EXPECT_EQ(without_client(receiver.next_line()),
            "refused link/escape.txt: symbolic link in path: link");

  // Absolute and drive paths land below the root.
  EXPECT_TRUE(upload(client, absolute_outside, "a"));
  EXPECT_TRUE(upload(client, "C:\\drive.txt", "d"));
  EXPECT_EQ(read_file(root() / absolute_outside.substr(1)), "a");
  EXPECT_EQ(read_file(root() / "C/drive.txt"), "d");

  EXPECT_EQ(list_tree(outside), std::vector<std::string>{});
  // Nothing at the top of the root but what was stored, the link and the receivers' folder.
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(root())) top.push_back(entry.path().filename());
  std::vector<std::string> expected_top = {
      ".kelt-recv", "C", "link", absolute_outside.substr(1, absolute_outside.find('/', 1) - 1)};
  std::sort(top.begin(), top.end());
  std::sort(expected_top.begin(), expected_top.end());
  EXPECT_EQ(top, expected_top);
  for (const auto& entry : fs::directory_iterator(scratch_.path()))
    EXPECT_TRUE(entry.path() == root() || entry.path() == outside) << entry.path();
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

TEST_F(ReceiverProcessTest, ABrokenStreamClosesThatConnectionOnly) {
  receiver_process receiver(root_option());
  const std::vector<std::string> broken_streams = {
      header(0x46332211, PKT_NAME, 2) + "a",
      header(PACKET_MAGIC, PKT_DATA, MAX_DATA + 1),
      header(PACKET_MAGIC, PKT_NAME, 5) + "a.txt",
      header(PACKET_MAGIC, PKT_INFO, 27) + std::string(27, '\0'),
  };
  for (std::size_t i = 0; i < broken_streams.size(); ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    raw_client steady(receiver.port());
    ASSERT_EQ(steady.exchange(PKT_NAME, name_payload("\\steady" + std::to_string(i))), REPLY_OK);

    raw_client broken(receiver.port());
    ASSERT_TRUE(broken.send_bytes(broken_streams[i]));
    EXPECT_TRUE(broken.closed_by_peer());

    EXPECT_EQ(steady.exchange(PKT_INFO, info_payload(2)), REPLY_OK);
    EXPECT_EQ(steady.exchange(PKT_DATA, "ok"), REPLY_OK);
    EXPECT_EQ(steady.exchange(PKT_END, ""), REPLY_OK);
    EXPECT_EQ(read_file(root() / ("steady" + std::to_string(i))), "ok");
  }
  raw_client later(receiver.port());
  EXPECT_TRUE(upload(later, "\\later", "fine"));
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  EXPECT_NE(receiver.error_output().find("connection 2 from 127.0.0.1:"), std::string::npos)
      << receiver.error_output();
  EXPECT_NE(receiver.error_output().find(": closed: wrong magic"), std::string::npos)
      << receiver.error_output();
}

TEST_F(ReceiverProcessTest, DropsAClientThatStaysSilent) {
  std::vector<std::string> options = root_option();
  options.insert(options.end(), {"--idle-timeout", "1"});
  receiver_process receiver(options);
  raw_client silent(receiver.port());
  raw_client half_header(receiver.port());
  ASSERT_TRUE(half_header.send_bytes(header(PACKET_MAGIC, PKT_END, 0).substr(0, 5)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_peer(4000));
  EXPECT_TRUE(half_header.closed_by_peer(4000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  EXPECT_NE(receiver.error_output().find("silent for 1 s, dropped"), std::string::npos);
}

// A request of a type the receiver does not know closes the connection at once, unanswered: before
// a file and in the middle of one, whose partial copy goes.
TEST_F(ReceiverProcessTest, ARequestOfUnknownTypeClosesTheConnection) {
  receiver_process receiver(root_option());
  const std::int32_t codes[] = {0, 99, 104, -1, -2, 0x7FFFFFFF, INT32_MIN};
  for (bool mid_file : {false, true}) {
    for (std::int32_t code : codes) {
      SCOPED_TRACE(std::to_string(code) + (mid_file ? " in the middle of a file" : ""));
      raw_client client(receiver.port());
      if (mid_file) {
        ASSERT_EQ(client.exchange(PKT_NAME, name_payload("in\\x.bin")), REPLY_OK);
        ASSERT_EQ(client.exchange(PKT_INFO, info_payload(10)), REPLY_OK);
        ASSERT_EQ(client.exchange(PKT_DATA, "abc"), REPLY_OK);
      }
      EXPECT_EQ(client.exchange(code, "junk"), std::nullopt);
      EXPECT_TRUE(client.closed_by_peer());
      if (mid_file) {
        EXPECT_EQ(without_client(receiver.next_line()),
                  "discarded in/x.bin: broken request after 3 bytes");
      }
    }
  }
  raw_client later(receiver.port());
  EXPECT_TRUE(upload(later, "\\later", "fine"));
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  EXPECT_EQ(list_tree(root()), std::vector<std::string>{"later"});
  EXPECT_EQ(files_in_progress(root()), std::vector<std::string>{});
  const std::string errors = receiver.error_output();
  for (std::int32_t code : codes)
    EXPECT_NE(errors.find(": closed: unknown request type " + std::to_string(code) + "\n"),
              std::string::npos)
        << code << "\n"
        << errors;
}

// Clients that keep sending requests that lead nowhere, each every half second, are dropped
// after the idle time-out although never silent, and the client waiting for a slot is served:
// names and ends, refusals, data a byte at a time (into the announced size or past it), the same
// file skipped or stored again and again. Clients that make progress (new files stored or
// skipped, a chunk of data at a time, also past the announced size as a file of 4 GiB or more
// sends it) stay, however slowly they go.
TEST_F(ReceiverProcessTest, ClientsThatMakeNoProgressAreDroppedWhateverTheySend) {
  struct step {
    std::int32_t code;
    std::string payload;
  };
  struct row {
    const char* what;
    std::vector<step> steps;  // sent over and over
    bool dropped;
    bool new_names = false;  // each name sent carries the number of the step
  };
  // A file announced as `size` bytes, then its data `chunk` at a time.
  auto data_at_a_time = [](const char* name, std::uint64_t size, const std::string& chunk) {
    std::vector<step> steps = {{PKT_NAME, name_payload(name)}, {PKT_INFO, info_payload(size)}};
    steps.insert(steps.end(), 40, {PKT_DATA, chunk});
    return steps;
  };
  const std::string chunk(MAX_DATA, 'c');
  const std::vector<row> rows = {
      {"a name and its end", {{PKT_NAME, name_payload("\\n")}, {PKT_END, ""}}, true},
      {"a refused name and its end", {{PKT_NAME, name_payload("..\\n")}, {PKT_END, ""}}, true},
      {"an end out of order", {{PKT_END, ""}}, true},
      {"data out of order, refused", {{PKT_DATA, "junk"}}, true},
      {"a file whose data never come",
       {{PKT_NAME, name_payload("\\e")},
        {PKT_INFO, info_payload(5)},
        {PKT_DATA, ""},
        {PKT_END, ""}},
       true},
      {"a file's data a byte at a time", data_at_a_time("\\slow.bin", 1 << 30, "s"), true},
      {"data past the announced size a byte at a time", data_at_a_time("\\over.bin", 0, "o"), true},
      {"the same file skipped as unchanged again and again",
       {{PKT_NAME, name_payload("\\same")},
        {PKT_INFO, info_payload(1)},
        {PKT_DATA, "s"},
        {PKT_END, ""}},
       true},
      {"the same empty file stored again and again",
       {{PKT_NAME, name_payload("\\empty")}, {PKT_INFO, info_payload(0)}, {PKT_END, ""}},
       true},
      {"a file's data a chunk at a time", data_at_a_time("\\chunks.bin", 1 << 30, chunk), false},
      {"data past the announced size a chunk at a time", data_at_a_time("\\huge.bin", 1, chunk),
       false},
      {"new empty files stored",
       {{PKT_NAME, name_payload("\\new")}, {PKT_INFO, info_payload(0)}, {PKT_END, ""}},
       false,
       true},
  };
  constexpr int IDLE_S = 3;
  constexpr auto PACE = std::chrono::milliseconds(500);
  const auto run_for = std::chrono::seconds(2 * IDLE_S + 1);
  std::vector<std::string> options = root_option();
  options.insert(options.end(), {"--max-clients", std::to_string(rows.size()), "--idle-timeout",
                                 std::to_string(IDLE_S)});
  receiver_process receiver(options);

  std::vector<std::unique_ptr<raw_client>> clients;
  for (const row& r : rows) {
    clients.push_back(std::make_unique<raw_client>(receiver.port()));
    ASSERT_TRUE(clients.back()->exchange(r.steps[0].code, r.steps[0].payload)) << r.what;
  }
  std::vector<char> closed(rows.size(), false);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto end = std::chrono::steady_clock::now() + run_for;
      for (std::size_t n = 1; std::chrono::steady_clock::now() < end; ++n) {
        std::this_thread::sleep_for(PACE);
        const step& next = rows[i].steps[n % rows[i].steps.size()];
        const std::string payload = rows[i].new_names && next.code == PKT_NAME
                                        ? name_payload("\\new" + std::to_string(n))
                                        : next.payload;
        if (!clients[i]->exchange(next.code, payload)) {
          closed[i] = true;
          break;
        }
      }
    });
  }
  // Every slot is held: the next client is closed at once, until a slot is given up.
  {
    raw_client over(receiver.port());
    EXPECT_TRUE(over.closed_by_peer()) << "a client beyond every slot held was kept";
  }
  auto asked = std::chrono::steady_clock::now();
  bool served = false;
  while (!served && std::chrono::steady_clock::now() - asked < std::chrono::seconds(10)) {
    raw_client next(receiver.port());
    served = next.exchange(PKT_NAME, name_payload("\\next")) == REPLY_OK;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served) << "no slot was given up";
  std::printf("[ figures  ] a slot was given up after %.1f s (idle time-out %d s)\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(),
              IDLE_S);
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(bool(closed[i]), rows[i].dropped) << rows[i].what;
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  std::size_t drops = 0;
  for (const std::string& line : split_lines(receiver.error_output()))
    if (line.ends_with(": no progress for 3 s, dropped")) ++drops;
  EXPECT_EQ(drops, std::size_t(std::count_if(rows.begin(), rows.end(),
                                             [](const row& r) { return r.dropped; })))
      << receiver.error_output();
}

// A client cannot flood the log: requests out of order, sent without waiting for replies, close
// the connection after a few, and of a run of refusals a connection prints 100 lines and then
// one line that counts the rest.
TEST_F(ReceiverProcessTest, AConnectionPrintsABoundedNumberOfLinesOfEachKind) {
  receiver_process receiver(root_option());
  {
    raw_client flooding(receiver.port());
    std::string ends;
    for (int i = 0; i < 300; ++i) ends += header(PACKET_MAGIC, PKT_END, 0);
    ASSERT_TRUE(flooding.send_bytes(ends));
    // The replies to the first few, then the end (or a reset, for the requests left unread).
    EXPECT_LE(flooding.read_to_end().size(), 8 * HEADER_SIZE);
  }
  ASSERT_TRUE(receiver.wait_for_error("END out of order, one too many"));
  std::size_t out_of_order = 0;
  for (const std::string& line : split_lines(receiver.error_output()))
    if (line.find("END out of order") != std::string::npos) ++out_of_order;
  EXPECT_EQ(out_of_order, 9u);

  {
    raw_client refused(receiver.port());
    std::string requests;
    for (int i = 0; i < 300; ++i)
      requests += header(PACKET_MAGIC, PKT_NAME, 5) + name_payload("..\\x") +
                  header(PACKET_MAGIC, PKT_END, 0);
    ASSERT_TRUE(refused.send_bytes(requests));
    EXPECT_EQ(refused.read_to_end(3000).size(), 600 * HEADER_SIZE);
  }
  ASSERT_TRUE(receiver.wait_for_error("lines not shown: 200 refused"));
  // Every line of the connection was written before the one that ends it.
  std::size_t shown = 0;
  while (std::optional<std::string> line = receiver.next_line(500))
    if (line->starts_with("refused ..")) ++shown;
  EXPECT_EQ(shown, 100u);
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

// Under a low limit of open files the receiver either fails to start, exiting 1 with its line
// so that a supervisor restarts it, or is up and stores a file: never up and unable to serve.
TEST_F(ReceiverProcessTest, UnderALowDescriptorLimitItFailsWithStatus1OrStoresAFile) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  int started = 0;
  for (int limit = 6; limit <= 24; limit += 2) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    receiver_process receiver(root_option(), RLIM_INFINITY,
                              {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit), "--"});
    if (receiver.port() == 0) {
      EXPECT_EQ(receiver.wait_for_exit(), 1);
      EXPECT_TRUE(receiver.error_output().starts_with("kelt-recv: ")) << receiver.error_output();
      continue;
    }
    ++started;
    raw_client client(receiver.port());
    EXPECT_TRUE(upload(client, "\\d\\f" + std::to_string(limit), "stored"));
    EXPECT_EQ(without_client(receiver.next_line()),
              "stored d/f" + std::to_string(limit) + " (6 bytes)");
    EXPECT_EQ(receiver.stop(SIGTERM), 0);
  }
  EXPECT_GT(started, 0);
}

TEST_F(ReceiverProcessTest, ServesSeveralClientsAtOnce) {
  receiver_process receiver(root_option());
  constexpr int CLIENTS = 8;
  constexpr int FILES = 3;
  auto content_of = [](int client, int file) {
    return std::string(150000 + 1000 * file, static_cast<char>('a' + client));
  };
  bool done[CLIENTS] = {};
  std::vector<std::thread> threads;
  for (int c = 0; c < CLIENTS; ++c) {
    threads.emplace_back([&, c] {
      raw_client client(receiver.port());
      bool all = true;
      for (int f = 0; f < FILES; ++f) {
        all = upload(client, "in\\c" + std::to_string(c) + "\\f" + std::to_string(f),
                     content_of(c, f)) &&
              all;
        // Every client also sends one same name, with content of the same size (and its own
        // time, so that none is taken for unchanged).
        if (f == 1) all = upload(client, "in\\shared.bin", content_of(c, 9), c) && all;
      }
      done[c] = all;
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int c = 0; c < CLIENTS; ++c) {
    EXPECT_TRUE(done[c]) << c;
    for (int f = 0; f < FILES; ++f)
      EXPECT_TRUE(read_file(root() / ("in/c" + std::to_string(c)) / ("f" + std::to_string(f))) ==
                  content_of(c, f))
          << c << " " << f;
  }
  std::string shared = read_file(root() / "in/shared.bin");
  ASSERT_EQ(shared.size(), content_of(0, 9).size());
  EXPECT_TRUE(shared == std::string(shared.size(), shared[0])) << "a torn file";
  EXPECT_EQ(list_tree(root()).size(), std::size_t{CLIENTS * FILES + 1});
  EXPECT_EQ(receiver.lines(CLIENTS * (FILES + 1)).size(), std::size_t{CLIENTS * (FILES + 1)});
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

// A new file is unnamed until its end; one that replaces a stored copy is written to a temporary
// file in the receiver's folder. Neither leaves anything behind, and the stored copy stays.
TEST_F(ReceiverProcessTest, ASignalMidFileLeavesNoPartialFile) {
  for (bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing a stored copy" : "a new file");
    receiver_process receiver(root_option());
    raw_client client(receiver.port());
    const std::vector<std::string> before =
        replacing ? std::vector<std::string>{"in/big.bin"} : std::vector<std::string>{};
    if (replacing) {
      ASSERT_TRUE(upload(client, "in\\big.bin", "old"));
      ASSERT_TRUE(receiver.next_line());
    }
    ASSERT_EQ(client.exchange(PKT_NAME, name_payload("in\\big.bin")), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_INFO, info_payload(3 * MAX_DATA)), REPLY_OK);
    ASSERT_EQ(client.exchange(PKT_DATA, std::string(MAX_DATA, 'x')), REPLY_OK);
    EXPECT_EQ(files_in_progress(root()).size(), replacing ? 1u : 0u);
    EXPECT_EQ(list_tree(root()), before);

    EXPECT_EQ(receiver.stop(SIGTERM), 0);
    EXPECT_EQ(list_tree(root()), before);
    if (replacing) {
      EXPECT_EQ(read_file(root() / "in/big.bin"), "old");
    }
    EXPECT_EQ(files_in_progress(root()), std::vector<std::string>{});
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(receiver.next_line(), "draining: 1 connection open, ended in 0 s at the latest");
    EXPECT_EQ(without_client(receiver.next_line()),
              "discarded in/big.bin: receiver stopped after 61440 bytes");
  }
}

TEST_F(ReceiverProcessTest, AFullDiskRefusesTheFileAndKeepsTheStoredOne) {
  // A file size limit of 100000 bytes fails writes as a full disk does.
  receiver_process receiver(root_option(), 100000);
  raw_client client(receiver.port());
  ASSERT_TRUE(upload(client, "\\a.bin", std::string(1000, 'o')));
  EXPECT_EQ(without_client(receiver.next_line()), "stored a.bin (1000 bytes)");

  ASSERT_EQ(client.exchange(PKT_NAME, name_payload("\\a.bin")), REPLY_OK);
  ASSERT_EQ(client.exchange(PKT_INFO, info_payload(4 * MAX_DATA)), REPLY_OK);
  std::optional<std::int32_t> reply;
  for (int i = 0;
       i < 4 && (reply = client.exchange(PKT_DATA, std::string(MAX_DATA, 'n'))) == REPLY_OK; ++i) {
  }
  EXPECT_EQ(reply, REPLY_FAIL);
  EXPECT_EQ(client.exchange(PKT_END, ""), REPLY_OK);
  EXPECT_EQ(without_client(receiver.next_line()), "refused a.bin: write failed: File too large");

  EXPECT_EQ(read_file(root() / "a.bin"), std::string(1000, 'o'));
  EXPECT_EQ(list_tree(root()), std::vector<std::string>{"a.bin"});
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

TEST_F(ReceiverProcessTest, DiscardModePrintsTheCountsOfEachConnection) {
  std::vector<std::string> options = root_option();
  options.push_back("--discard");
  receiver_process receiver(options);
  {
    raw_client client(receiver.port());
    ASSERT_TRUE(upload(client, "\\a", std::string(MAX_DATA + 5, 'x')));
    ASSERT_TRUE(upload(client, "\\b", ""));
  }
  EXPECT_EQ(without_client(receiver.next_line()),
            "connection 1: name=2 info=2 data=2 end=2 bytes=61445");
  EXPECT_EQ(list_tree(root()), std::vector<std::string>{});
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

}  // namespace
