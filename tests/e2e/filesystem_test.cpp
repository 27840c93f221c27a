// The file system moving under kelt while it walks and sends (POSIX only): files removed at a
// chosen request, a directory removed mid-walk, files and directories it may not read, names
// that are no text in the locale. The server's script makes each change while kelt waits for a
// reply, so every case is exact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace {

namespace fs = std::filesystem;

std::string content_of_size(std::size_t size, char salt) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i % 253 + salt);
  return content;
}

bool names_wire(const recorded_request& r, const std::string& wire_name) {
  return r.code == PKT_NAME && r.text() == wire_name + '\0';
}

bool names(const recorded_request& r, const std::string& path) {
  return names_wire(r, sent_name(path));
}

std::string held(const std::string& path) { return client_path(path); }

// The requests of the one file sent as `wire_name`: from its NAME up to the next NAME.
std::vector<recorded_request> conversation_named(const std::vector<recorded_request>& requests,
                                                 const std::string& wire_name) {
  std::vector<recorded_request> mine;
  bool inside = false;
  for (const auto& r : requests) {
    if (r.code == PKT_NAME) inside = names_wire(r, wire_name);
    if (inside) mine.push_back(r);
  }
  return mine;
}

std::vector<recorded_request> conversation_of(const std::vector<recorded_request>& requests,
                                              const std::string& path) {
  return conversation_named(requests, sent_name(path));
}

std::string data_of(const std::vector<recorded_request>& requests) {
  std::string data;
  for (const auto& r : requests)
    if (r.code == PKT_DATA) data += r.text();
  return data;
}

class FileSystem : public testing::Test {
 protected:
  void SetUp() override {
    if (g_client != client_kind::NATIVE) GTEST_SKIP() << "POSIX file system cases";
  }
};

// Three files; as the server takes the first name, the one being sent and the first of the two
// still to come are removed, as the flags say.
struct removal_run {
  std::map<std::string, std::string> contents;
  std::string sending;  // the file whose name came first
  std::vector<std::string> still_to_come;
  client_result result;
  std::vector<recorded_request> requests;
};

removal_run run_removing(bool remove_sending, bool remove_one_to_come) {
  temp_dir tree;
  removal_run run;
  std::vector<std::string> paths;
  for (std::size_t size : {100, 200, 300}) {
    std::string content = content_of_size(size, static_cast<char>(size / 100));
    paths.push_back(tree.file(std::to_string(size) + ".txt", content));
    run.contents[paths.back()] = content;
  }
  script_server server([&](std::size_t index, const recorded_request& r) {
    if (index == 0) {
      for (const auto& p : paths) {
        if (names(r, p))
          run.sending = p;
        else
          run.still_to_come.push_back(p);
      }
      if (remove_sending) fs::remove(run.sending);
      if (remove_one_to_come) fs::remove(run.still_to_come[0]);
    }
    return reply_action::reply(REPLY_OK);
  });
  run.result = upload(server, tree.root(), "*.txt");
  run.requests = server.finish();
  return run;
}

// The file being sent is removed once its name is accepted: its open descriptor still reads it
// whole, but its status is gone, so the defaults go in the info.
TEST_F(FileSystem, AFileRemovedWhileBeingSentGoesWholeWithTheDefaultInfo) {
  removal_run run = run_removing(true, false);
  ASSERT_EQ(run.still_to_come.size(), 2u);
  EXPECT_EQ(run.result.output, held(run.sending) + ": stat() failed. using default.\n");
  EXPECT_EQ(run.result.exit_status, 0);
  EXPECT_EQ(names_of(run.requests).size(), 3u);
  std::vector<recorded_request> sent = conversation_of(run.requests, run.sending);
  ASSERT_EQ(conversation(sent), "NIDE");
  EXPECT_EQ(info_fields(sent[1]), "1 1900 1 1 0 0 0");
  EXPECT_EQ(data_of(sent), run.contents[run.sending]);
}

// A file that was listed but is gone by the time its turn comes has no status, so it is passed
// over like any entry without one: no message, nothing sent, and the run still succeeds.
TEST_F(FileSystem, AListedFileRemovedBeforeItsTurnIsPassedOver) {
  removal_run run = run_removing(false, true);
  ASSERT_EQ(run.still_to_come.size(), 2u);
  const std::string& kept = run.still_to_come[1];
  EXPECT_EQ(run.result.output, "");
  EXPECT_EQ(run.result.exit_status, 0);
  EXPECT_EQ(names_of(run.requests),
            (std::vector<std::string>{sent_name(run.sending), sent_name(kept)}));
  EXPECT_EQ(data_of(conversation_of(run.requests, kept)), run.contents[kept]);
}

// The subdirectory is removed, with all in it, as the server takes the name of the first file
// found inside it. That file still goes (from its open descriptor, with the default info); the
// rest of the subdirectory is gone and passed over in silence; the walk goes on above it.
TEST_F(FileSystem, ADirectoryRemovedWhileBeingWalkedEndsItsPartOfTheWalk) {
  temp_dir tree;
  std::string inner = tree.file("sub/inner/first.txt", "first");
  tree.file("sub/x1.txt", "x1");
  tree.file("sub/x2.txt", "x2");
  std::string top = tree.file("top.txt", "top");
  std::string sub = tree.root() + "/sub";
  script_server server([&](std::size_t, const recorded_request& r) {
    if (names(r, inner)) fs::remove_all(sub);
    return reply_action::reply(REPLY_OK);
  });
  client_result result = upload(server, tree.root(), "*.txt");
  const auto& requests = server.finish();
  EXPECT_EQ(result.output, held(inner) + ": stat() failed. using default.\n");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(names_of(requests), (std::vector<std::string>{sent_name(inner), sent_name(top)}));
  EXPECT_EQ(conversation(requests), "NIDENIDE");
  EXPECT_FALSE(fs::exists(sub));
}

// Files kelt may not read. A file that cannot be opened, or that opens but fails its first read,
// fails by itself, and the walk goes on. (Folders it may not list or enter are in the walk's
// tests, on both builds.)
TEST_F(FileSystem, WhatCannotBeReadFailsTheRunAndTheRestIsSent) {
  struct {
    const char* what;
    const char* name;
    bool drop_override;
    std::string (*make)(temp_dir&, const std::string& name);
    std::string (*message)(const std::string& path);
    const char* conversation;  // of the entry itself
  } cases[] = {
      {"a file without read permission", "secret.txt", true,
       [](temp_dir& t, const std::string& name) {
         std::string path = t.file(name, "hidden");
         chmod(path.c_str(), 0);
         return path;
       },
       [](const std::string& path) {
         return "CreateFile(\"" + held(path) + "\",GENERIC_READ,,OPENEXISTING,..) Failed.\n";
       },
       ""},
      {"a file whose read fails", "mem.txt", false,
       [](temp_dir& t, const std::string& name) {
         std::string path = t.root() + "/" + name;
         fs::create_symlink("/proc/self/mem", path);
         return path;
       },
       [](const std::string& path) { return held(path) + ": error reading file.\n"; }, "NIE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir tree;
    std::string readable = tree.file("readable.txt", "fine");
    std::string entry = c.make(tree, c.name);
    script_server server;
    client_result result = [&] {
      if (!c.drop_override) return upload(server, tree.root());
      without_permission_override guard;
      return upload(server, tree.root());
    }();
    const auto& requests = server.finish();
    EXPECT_EQ(result.output, c.message(entry));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(conversation(conversation_of(requests, readable)), "NIDE");
    EXPECT_EQ(data_of(conversation_of(requests, readable)), "fine");
    EXPECT_EQ(conversation(conversation_of(requests, entry)), c.conversation);
    EXPECT_EQ(names_of(requests).size(), *c.conversation ? 2u : 1u);
    chmod(entry.c_str(), 0755);  // so that the tree can be removed
  }
}

// Names are bytes on POSIX. Bytes that are no text in the locale (UTF-8 here) go on the wire as
// '?', as the OEM conversion does for any character it cannot carry; the file is still found,
// opened and sent, and a message about it prints its name as the bytes it is.
TEST_F(FileSystem, ANameThatIsNoTextInTheLocaleIsSentWithQuestionMarks) {
  temp_dir tree;
  std::string odd = tree.file("bad\xff\xfe_\xc3.txt", "odd bytes");
  std::string plain = tree.file("plain.txt", "plain");
  const std::string wire_odd = "\\" + wire_path(tree.root()) + "\\bad??_?.txt";
  struct {
    std::int32_t name_answer;
    std::string output;
    int status;
    const char* conversation;
  } cases[] = {{REPLY_OK, "", 0, "NIDE"}, {REPLY_FAIL, held(odd) + ": server error.\n", 1, "NE"}};
  for (const auto& c : cases) {
    script_server server([&](std::size_t, const recorded_request& r) {
      return reply_action::reply(names_wire(r, wire_odd) ? c.name_answer : REPLY_OK);
    });
    client_result result = upload(server, tree.root(), "*.txt");
    const auto& requests = server.finish();
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.exit_status, c.status);
    std::vector<std::string> sent = names_of(requests);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{wire_odd, sent_name(plain)}));
    std::vector<recorded_request> odd_requests = conversation_named(requests, wire_odd);
    EXPECT_EQ(conversation(odd_requests), c.conversation);
    if (c.name_answer == REPLY_OK) {
      EXPECT_EQ(data_of(odd_requests), "odd bytes");
    }
  }
}

}  // namespace
