// kelt-recv as a process: command line, signals, and the protocol over real connections.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "process.h"
#include "temp_dir.h"
#include "transport/packet.h"
#include "wire.h"

namespace fs = std::filesystem;

namespace {

class receiver_process_test : public ::testing::Test {
 protected:
  fs::path root() const { return scratch_.path() / "root"; }
  std::vector<std::string> root_option() const { return {"--root", root().string()}; }

  temp_dir scratch_;
};

TEST_F(receiver_process_test, announces_its_port_first_and_stops_cleanly_on_a_signal) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    receiver_process receiver(root_option());
    EXPECT_EQ(receiver.first_line(), "listening on 127.0.0.1:" + std::to_string(receiver.port()));
    EXPECT_NE(receiver.port(), 0);
    EXPECT_TRUE(fs::is_directory(root()));
    EXPECT_EQ(receiver.stop(signal_number), 0) << signal_number;
    EXPECT_EQ(receiver.error_output(), "");
  }
}

TEST_F(receiver_process_test, a_bad_command_line_gets_one_line_and_status_2) {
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

TEST_F(receiver_process_test, hostile_names_write_nothing_outside_the_root) {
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
  for (const auto& entry : fs::directory_iterator(scratch_.path()))
    EXPECT_TRUE(entry.path() == root() || entry.path() == outside) << entry.path();
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

TEST_F(receiver_process_test, a_broken_stream_closes_that_connection_only) {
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

TEST_F(receiver_process_test, drops_a_client_that_stays_silent) {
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

TEST_F(receiver_process_test, serves_several_clients_at_once) {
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

TEST_F(receiver_process_test, clients_over_the_limit_wait_for_a_free_handler) {
  std::vector<std::string> options = root_option();
  options.insert(options.end(), {"--max-clients", "1"});
  receiver_process receiver(options);
  auto first = std::make_unique<raw_client>(receiver.port());
  ASSERT_EQ(first->exchange(PKT_NAME, name_payload("\\first")), REPLY_OK);

  raw_client second(receiver.port());
  ASSERT_TRUE(second.connected());  // the listen queue takes it
  ASSERT_TRUE(second.send_request(PKT_NAME, name_payload("\\second")));
  EXPECT_EQ(second.read_reply(500), std::nullopt);

  first.reset();
  EXPECT_EQ(second.read_reply(), REPLY_OK);
  EXPECT_EQ(receiver.stop(SIGTERM), 0);
}

TEST_F(receiver_process_test, a_signal_mid_file_leaves_no_partial_file) {
  receiver_process receiver(root_option());
  raw_client client(receiver.port());
  ASSERT_EQ(client.exchange(PKT_NAME, name_payload("in\\big.bin")), REPLY_OK);
  ASSERT_EQ(client.exchange(PKT_INFO, info_payload(3 * MAX_DATA)), REPLY_OK);
  ASSERT_EQ(client.exchange(PKT_DATA, std::string(MAX_DATA, 'x')), REPLY_OK);
  EXPECT_EQ(files_in_progress(root()).size(), 1u);  // the temporary file
  EXPECT_EQ(list_tree(root()), std::vector<std::string>{});

  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  EXPECT_EQ(list_tree(root()), std::vector<std::string>{});
  EXPECT_EQ(files_in_progress(root()), std::vector<std::string>{});
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_EQ(receiver.next_line(), "draining: 1 connection open, ended in 0 s at the latest");
  EXPECT_EQ(without_client(receiver.next_line()),
            "discarded in/big.bin: receiver stopped after 61440 bytes");
}

TEST_F(receiver_process_test, a_full_disk_refuses_the_file_and_keeps_the_stored_one) {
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

TEST_F(receiver_process_test, discard_mode_prints_the_counts_of_each_connection) {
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
