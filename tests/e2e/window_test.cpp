// KELT_WINDOW: requests in flight on the one connection, replies read in order. What the server
// receives, what kelt prints and its exit status are held to those of the run without a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "tests/e2e/conversation_model.h"
#include "tests/e2e/e2e.h"
#ifdef KELT_RECV_PATH
#include "tests/support/receiver_process.h"
#endif

namespace {

std::vector<std::string> window_env(const std::string& window) {
  if (window == "unset") return {};
  return {"KELT_WINDOW=" + window};
}

// The file name at the end of a NAME request's payload.
std::string base_name(const recorded_request& name) {
  std::string text = name.text();
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text.substr(text.rfind('\\') + 1);
}

// Each file's conversation, one letter a request (N I D E), by the file's name.
std::map<std::string, std::string> conversations(const std::vector<recorded_request>& requests) {
  std::map<std::string, std::string> by_file;
  std::string current;
  for (const auto& r : requests) {
    if (r.code == PKT_NAME) current = base_name(r);
    by_file[current] += conversation({r});
  }
  return by_file;
}

// A clean run sends the same bytes whatever the window: only when they go differs.
TEST(Window, ACleanRunSendsTheSameRequestsByteForByte) {
  temp_dir tree;
  tree.file("sub/three.bin", std::string(2 * MAX_DATA + 7, 't'));
  tree.file("full.bin", std::string(MAX_DATA, 'f'));
  tree.file("empty.txt", "");
  tree.file("small.txt", "small");
  std::vector<recorded_request> unset;
  for (std::string window : {"unset", "", "1", "8", "64"}) {
    script_server server;
    client_result result = upload(server, tree.root(), "*.*", {"in"}, window_env(window));
    EXPECT_EQ(result.output, "") << window;
    EXPECT_EQ(result.exit_status, 0) << window;
    std::vector<recorded_request> requests = server.finish();
    if (window == "unset") {
      ASSERT_EQ(requests.size(), 17u);
      unset = requests;
      continue;
    }
    ASSERT_EQ(requests.size(), unset.size()) << window;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].code, unset[i].code) << window << " " << i;
      EXPECT_EQ(requests[i].payload, unset[i].payload) << window << " " << i;
    }
  }
}

// Every INFO's answer and the first DATA's are held for a moment: with a window the next DATA is
// already there when the first is answered, while nothing comes while the INFO of a file larger
// than four chunks waits for its answer, so that its data goes only once the server wants it. A
// smaller file goes whole; a file after a skipped one is asked about first.
TEST(Window, DataGoesAheadOfItsRepliesButALargeFilesNotAheadOfItsInfo) {
  temp_dir tree;
  std::string root = client_path(tree.root()) + client_separator();
  tree.file("go.bin", std::string(5 * MAX_DATA + 1, 'g'));
  tree.file("skip.bin", std::string(4 * MAX_DATA + 1, 's'));
  tree.file("no.bin", std::string(4 * MAX_DATA + 1, 'n'));
  tree.file("nameless.bin", "x");
  tree.file("small.txt", "small");
  const std::map<std::string, std::int32_t> info_answers = {{"skip.bin", REPLY_SKIP},
                                                            {"no.bin", REPLY_FAIL}};
  constexpr int HOLD_MS = 300;
  std::vector<std::string> lines;
  for (std::string window : {"unset", "1", "8"}) {
    SCOPED_TRACE("KELT_WINDOW " + window);
    std::string file;
    bool first_data = false;
    script_server server([&](std::size_t, const recorded_request& r) {
      if (r.code == PKT_NAME) {
        file = base_name(r);
        first_data = true;
        return reply_action::reply(file == "nameless.bin" ? REPLY_FAIL : REPLY_OK);
      }
      if (r.code == PKT_INFO) {
        auto answer = info_answers.find(file);
        return reply_action::held(answer == info_answers.end() ? REPLY_OK : answer->second,
                                  HOLD_MS);
      }
      if (r.code == PKT_DATA && file == "go.bin" && first_data) {
        first_data = false;
        return reply_action::held(REPLY_OK, HOLD_MS);
      }
      return reply_action::reply(REPLY_OK);
    });
    client_result result = upload(server, tree.root(), "*.*", {}, window_env(window));
    const auto& requests = server.finish();

    std::vector<std::string> sorted_lines = result.lines();
    std::sort(sorted_lines.begin(), sorted_lines.end());
    EXPECT_EQ(sorted_lines, (std::vector<std::string>{root + "nameless.bin: server error.",
                                                      root + "no.bin: server error."}));
    if (window == "unset")
      lines = result.lines();
    else
      EXPECT_EQ(result.lines(), lines) << "the same lines in the same order";
    EXPECT_EQ(result.exit_status, 1);

    std::map<std::string, std::string> expected = {{"go.bin", "NIDDDDDDE"},
                                                   {"skip.bin", "NIE"},
                                                   {"no.bin", "NIE"},
                                                   {"nameless.bin", "NE"},
                                                   {"small.txt", "NIDE"}};
    std::map<std::string, std::string> sent = conversations(requests);
    if (window == "8") {
      // The small files went whole, the refused name's data with them; a file asked first
      // goes whole again once the server wants it.
      expected["nameless.bin"] = "NIDE";
      if (sent["go.bin"] == "NIENIDDDDDDE") expected["go.bin"] = sent["go.bin"];
    }
    EXPECT_EQ(sent, expected);

    std::string current;
    bool first = true;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const recorded_request& r = requests[i];
      if (r.code == PKT_NAME) {
        current = base_name(r);
        first = true;
      }
      if (r.code == PKT_INFO && i + 1 < requests.size() && requests[i + 1].code == PKT_DATA &&
          current != "small.txt" && current != "nameless.bin" &&
          sent[current].rfind("NIEN", 0) != 0) {
        EXPECT_FALSE(r.next_before_answer)
            << "a request came before " << current << "'s INFO was answered";
      }
      if (r.code == PKT_DATA && current == "go.bin" && first) {
        first = false;
        EXPECT_EQ(r.next_before_answer, window == "8") << "the next DATA while the first waited";
      }
    }
  }
}

// A refusal in the middle of a long file, with the window full: nothing more of the file goes,
// the replies still outstanding are read, then END; the next file goes on.
TEST(Window, ARefusalMidFileStopsItsDataAndTheNextFileGoesOn) {
  temp_dir tree;
  std::string big = tree.file("a/big.bin", std::string(20 * MAX_DATA, 'b'));
  std::string after = tree.file("after.txt", "after");
  std::vector<model_file> files = {
      {client_path(big), sent_name(big), 20 * MAX_DATA},
      {client_path(after), sent_name(after), 5},
  };
  const std::size_t refused_at = 2 + 4;  // big.bin's fifth DATA
  for (std::size_t window : {8u, 64u}) {
    SCOPED_TRACE("KELT_WINDOW " + std::to_string(window));
    script_server server([&](std::size_t index, const recorded_request&) {
      return reply_action::reply(index == refused_at ? REPLY_FAIL : REPLY_OK);
    });
    client_result result =
        upload(server, tree.root(), "*.*", {}, window_env(std::to_string(window)));
    model_run without_window = expected_run(files, refused_at, {false, REPLY_FAIL});
    EXPECT_EQ(result.lines(), without_window.lines);
    EXPECT_EQ(result.exit_status, 1);
    std::vector<std::string> sent;
    for (const auto& r : server.finish())
      sent.push_back(r.code == PKT_NAME   ? "N " + r.text().substr(0, r.payload.size() - 1)
                     : r.code == PKT_INFO ? "I"
                     : r.code == PKT_DATA ? "D " + std::to_string(r.length)
                                          : "E");
    EXPECT_EQ(sent, expected_window_run(files, refused_at, {false, REPLY_FAIL}, window).requests);
    // Window 8 stops at the refusal with 12 sent; 64 has sent all 20 before the first reply.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "D 61440"), window == 8 ? 12 : 20);
  }
}

// Refusals that were already on their way when the first was read, and a file found shorter
// than announced while a refusal waits to be read, add no line: the file is reported once, as it
// is without a window, and the next file goes on.
TEST(Window, AFileIsReportedOnceWhateverElseWasInFlight) {
  struct in_flight_case {
    const char* what;
    std::size_t size;                  // the file's size at its status
    std::size_t cut_to;                // its size once its INFO is read, before the answer
    std::vector<std::size_t> refused;  // DATA requests refused, from 0
  };
  const in_flight_case cases[] = {
      {"two refusals in flight", 20 * MAX_DATA, 20 * MAX_DATA, {0, 1}},
      {"every one refused", 20 * MAX_DATA, 20 * MAX_DATA, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"a refusal and a shrunk file", 5 * MAX_DATA, MAX_DATA + 10, {0}},
  };
  for (const in_flight_case& c : cases) {
    temp_dir tree;
    std::string big = tree.file("a/big.bin", std::string(c.size, 'b'));
    tree.file("after.txt", "after");
    for (std::string window : {"unset", "8"}) {
      SCOPED_TRACE(std::string(c.what) + ", KELT_WINDOW " + window);
      std::filesystem::resize_file(big, c.size);
      std::string file;
      std::size_t data = 0;
      script_server server([&](std::size_t, const recorded_request& r) {
        if (r.code == PKT_NAME) file = base_name(r);
        if (r.code == PKT_INFO && file == "big.bin") std::filesystem::resize_file(big, c.cut_to);
        bool refuse = r.code == PKT_DATA && file == "big.bin" &&
                      std::count(c.refused.begin(), c.refused.end(), data++) > 0;
        return reply_action::reply(refuse ? REPLY_FAIL : REPLY_OK);
      });
      client_result result = upload(server, tree.root(), "*.*", {}, window_env(window));
      EXPECT_EQ(result.lines(), std::vector<std::string>{
                                    client_path(big) + ": server error while sending file data."});
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(conversations(server.finish())["after.txt"], "NIDE");
    }
  }
}

// A NAME of the largest payload, here a prefix of about 60 KB, fits in front of its INFO and the
// END of the file before it.
TEST(Window, ANameOfTheLargestPayloadGoesWithItsInfoAndThePreviousEnd) {
  if (g_client != client_kind::NATIVE)
    GTEST_SKIP() << "a Windows command line holds 32767 characters";
  temp_dir tree;
  std::string first = tree.file("a.txt", "a");
  tree.file("b.txt", "b");
  const std::string prefix(MAX_DATA - 2 - wire_path(first).size(), 'p');
  for (std::string window : {"unset", "8"}) {
    SCOPED_TRACE("KELT_WINDOW " + window);
    script_server server;
    client_result result = upload(server, tree.root(), "*.*", {prefix}, window_env(window));
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.exit_status, 0);
    const auto& requests = server.finish();
    EXPECT_EQ(conversation(requests), "NIDENIDE");
    for (const auto& r : requests)
      if (r.code == PKT_NAME) {
        EXPECT_EQ(r.length, MAX_DATA) << base_name(r);
      }
  }
}

// The walk's own lines (here, names the wire cannot tell apart) come where they come without a
// window, also right after a file whose refusal is still on its way when the walk reaches them.
TEST(Window, TheWalksOwnLinesKeepTheirPlace) {
  temp_dir tree;
  for (int i = 0; i < 6; ++i) {
    std::string n = std::to_string(i);
    tree.file("r" + n + ".bin", std::string(100, 'r'));
    // Cyrillic names that go as "??????N.txt" in the OEM code page.
    tree.file("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82" + n + ".txt", "a");
    tree.file("\xD0\x97\xD0\xB4\xD1\x80\xD0\xB0\xD1\x81\xD1\x8C" + n + ".txt", "b");
  }
  std::vector<std::string> lines;
  for (std::string window : {"unset", "8"}) {
    std::string file;
    script_server server([&](std::size_t, const recorded_request& r) {
      if (r.code == PKT_NAME) file = base_name(r);
      return reply_action::reply(r.code == PKT_DATA && file[0] == 'r' ? REPLY_FAIL : REPLY_OK);
    });
    client_result result = upload(server, tree.root(), "*.*", {}, window_env(window));
    server.finish();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.lines().size(), 12u) << result.output;
    if (window == "unset")
      lines = result.lines();
    else
      EXPECT_EQ(result.lines(), lines);
  }
}

// A small file goes whole: its data is on its way before its INFO is answered. A skip read
// after it is still a skip: no line, and the run succeeds.
TEST(Window, ASkipReadAfterASmallFilesDataWentIsNoFailure) {
  temp_dir tree;
  tree.file("held.txt", std::string(100, 'h'));
  tree.file("other.txt", "other");
  for (std::string window : {"unset", "8", "auto"}) {
    SCOPED_TRACE("KELT_WINDOW " + window);
    std::string file;
    script_server server([&](std::size_t, const recorded_request& r) {
      if (r.code == PKT_NAME) file = base_name(r);
      if (r.code == PKT_INFO && file == "held.txt") return reply_action::held(REPLY_SKIP, 300);
      return reply_action::reply(REPLY_OK);
    });
    client_result result = upload(server, tree.root(), "*.*", {}, window_env(window));
    const auto& requests = server.finish();
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.exit_status, 0);
    std::map<std::string, std::string> sent = conversations(requests);
    EXPECT_EQ(sent["held.txt"], window == "unset" ? "NIE" : "NIDE");
    EXPECT_EQ(sent["other.txt"], "NIDE");
    for (std::size_t i = 0; i + 1 < requests.size(); ++i)
      if (requests[i].code == PKT_INFO && requests[i + 1].code == PKT_DATA &&
          requests[i + 1].length == 100) {
        EXPECT_TRUE(requests[i].next_before_answer) << "the data waited for the skip";
      }
  }
}

// Going into a directory does not wait for the END of the file sent before: with a window the
// next file's NAME is on its way, from another directory, while that END is unanswered.
TEST(Window, TheWalkGoesIntoADirectoryWithoutWaitingForTheLastEnd) {
  temp_dir tree;
  tree.file("one/a.txt", "a");
  tree.file("two/b.txt", "b");
  tree.file("three/c.txt", "c");
  for (std::string window : {"unset", "8", "auto"}) {
    SCOPED_TRACE("KELT_WINDOW " + window);
    script_server server([&](std::size_t, const recorded_request& r) {
      return r.code == PKT_END ? reply_action::held(REPLY_OK, 1000) : reply_action::reply(REPLY_OK);
    });
    client_result result = upload(server, tree.root(), "*.*", {}, window_env(window));
    const auto& requests = server.finish();
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.exit_status, 0);
    ASSERT_EQ(conversation(requests), "NIDENIDENIDE");
    for (std::size_t end : {3u, 7u})
      EXPECT_EQ(requests[end].next_before_answer, window != "unset") << "END " << end;
  }
}

// A window far larger than the socket buffers, against a server that reads slowly: kelt's sends
// wait for room, the server's replies never wait for kelt, and every call ends within its
// time-out, so the whole tree arrives.
TEST(Window, AWindowLargerThanTheSocketBuffersMeetsASlowReader) {
  temp_dir tree;
  constexpr int FILES = 200;
  constexpr std::size_t SIZE = 60000;
  for (int i = 0; i < FILES; ++i)
    tree.file("f" + std::to_string(i) + ".bin", std::string(SIZE, 's'));
  for (std::string window : {"1000", "auto"}) {
    SCOPED_TRACE("KELT_WINDOW " + window);
    script_server server(
        [](std::size_t, const recorded_request& r) {
          if (r.code == PKT_DATA) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return reply_action::reply(REPLY_OK);
        },
        false);
    client_result result = upload(server, tree.root(), "*.*", {}, window_env(window));
    const auto& requests = server.finish();
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(names_of(requests).size(), static_cast<std::size_t>(FILES));
    EXPECT_EQ(server.data_bytes(), FILES * SIZE);
  }
}

#ifdef KELT_RECV_PATH
// The names of the files below `root` (the prefix's folder) whose bytes differ from those in
// `expected`, or that it lacks, or that are there besides.
std::vector<std::string> stored_otherwise(const std::string& root,
                                          const std::map<std::string, std::string>& expected) {
  std::vector<std::string> wrong;
  std::map<std::string, std::string> missing = expected;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    auto found = missing.find(name);
    if (found == missing.end() || found->second != bytes)
      wrong.push_back(name + " (" + std::to_string(bytes.size()) + " bytes)");
    if (found != missing.end()) missing.erase(found);
  }
  for (const auto& [name, bytes] : missing) wrong.push_back(name + " missing");
  return wrong;
}

// A run over an unchanged tree, to kelt-recv: every file skipped, the later ones asked about
// first; then a run after a few files changed: those are stored again, whole, and the rest kept.
TEST(Window, ARunAfterAFewFilesChangedStoresThemAndKeepsTheRest) {
  for (std::string window : {"8", "auto"}) {
    SCOPED_TRACE("KELT_WINDOW " + window);
    temp_dir tree, store;
    std::map<std::string, std::string> sources;
    for (int i = 0; i < 24; ++i) {
      std::string name = "f" + std::to_string(i) + ".bin";
      std::size_t size = i % 6 == 5 ? 5 * MAX_DATA + 7 : 1000 + 2500 * i;
      tree.file("d" + std::to_string(i % 3) + "/" + name, std::string(size, char('a' + i % 26)));
      sources[name] = std::string(size, char('a' + i % 26));
    }
    receiver_process receiver({"--listen", "127.0.0.1", "--root", store.root()});
    auto run = [&] {
      std::vector<std::string> args = {"127.0.0.1", std::to_string(receiver.port()),
                                       client_path(tree.root()), "*.*", "in"};
      client_result result = run_kelt(args, window_env(window));
      EXPECT_EQ(result.output, "");
      EXPECT_EQ(result.exit_status, 0);
    };
    run();
    run();
    EXPECT_EQ(stored_otherwise(store.root() + "/in", sources), std::vector<std::string>{});
    // Other bytes, and another size, in a small file, a middling one and a large one.
    for (int i : {4, 13, 17}) {
      std::string name = "f" + std::to_string(i) + ".bin";
      sources[name] = std::string(sources[name].size() + 1, 'z');
      tree.file("d" + std::to_string(i % 3) + "/" + name, sources[name]);
    }
    run();
    EXPECT_EQ(stored_otherwise(store.root() + "/in", sources), std::vector<std::string>{});
  }
}
#endif

}  // namespace
