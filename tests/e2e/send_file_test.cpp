// The conversation that sends one file, and every answer the server can give to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "tests/e2e/e2e.h"

namespace {

void set_mtime(const std::string& path, int year, int month, int day, int hour, int minute,
               int second) {
  std::tm utc = {};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  timespec times[2] = {{timegm(&utc), 0}, {timegm(&utc), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

reply_action answer_at(std::size_t target, reply_action action, std::size_t index) {
  return index == target ? action : reply_action::reply(0);
}

TEST(SendFile, TheNameCarriesThePrefixABackslashAndTheOemPathWithItsZero) {
  temp_dir tree;
  std::string plain = tree.file("plain.txt", "x");
  tree.file("\xC3\xA9t\xC3\xA9.txt", "y");  // "été.txt" in UTF-8
  std::string oem_name = wire_path(tree.root()) + "\\\x82t\x82.txt";
  struct {
    std::vector<std::string> prefix;
    std::string begins;
  } cases[] = {{{}, "\\"}, {{"in"}, "in\\"}, {{"C:\\up"}, "C:\\up\\"}};
  for (const auto& c : cases) {
    script_server server;
    client_result result = upload(server, tree.root(), "*.txt", c.prefix);
    ASSERT_EQ(result.exit_status, 0) << result.output;
    const auto& requests = server.finish();
    std::vector<std::string> names = names_of(requests);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {c.begins + oem_name, c.begins + wire_path(plain)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    for (const auto& r : requests) {
      if (r.code == PKT_NAME) {
        EXPECT_EQ(r.payload.back(), 0) << "the length counts the zero";
      }
    }
  }
}

TEST(SendFile, TheInfoCarriesTheSizeAndTheLocalLastWriteTimeToTwoSeconds) {
  struct {
    const char* tz;
    std::string fields;
  } cases[] = {{"TZ=UTC", "5 2024 3 5 6 7 8"}, {"TZ=XST-3", "5 2024 3 5 9 7 8"}};
  for (const auto& c : cases) {
    temp_dir tree;
    std::string file = tree.file("a.txt", "hello");
    set_mtime(file, 2024, 3, 5, 6, 7, 9);
    script_server server;
    client_result result = upload(server, tree.root(), "*.*", {}, {c.tz});
    ASSERT_EQ(result.exit_status, 0) << result.output;
    const auto& requests = server.finish();
    ASSERT_EQ(conversation(requests), "NIDE");
    EXPECT_EQ(info_fields(requests[1]), c.fields) << c.tz;
  }
}

TEST(SendFile, DataGoesInChunksOfAtMost61440Bytes) {
  struct {
    std::size_t size;
    std::vector<std::uint32_t> chunks;
  } cases[] = {{0, {}},
               {1, {1}},
               {61440, {61440}},
               {61441, {61440, 1}},
               {200000, {61440, 61440, 61440, 15680}}};
  for (const auto& c : cases) {
    temp_dir tree;
    std::string content(c.size, '\0');
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    tree.file("f.bin", content);
    script_server server;
    client_result result = upload(server, tree.root());
    ASSERT_EQ(result.exit_status, 0) << result.output;
    std::vector<std::uint32_t> chunks;
    for (const auto& r : server.finish())
      if (r.code == PKT_DATA) chunks.push_back(r.length);
    EXPECT_EQ(chunks, c.chunks) << c.size;
    EXPECT_EQ(server.data(), content) << c.size;
    EXPECT_EQ(load_u32(server.finish()[1].payload.data()), c.size);
  }
}

// A two-chunk file; each case answers one request of its conversation (N I D D E, numbered from
// 0) with a status or by closing, and checks what kelt printed, sent and returned.
TEST(SendFile, EveryAnswerOfTheServerIsHandled) {
  struct {
    std::size_t request;
    reply_action action;
    const char* message;  // after "<path>: ", or "" for none
    const char* sent;
    int status;
  } cases[] = {
      {0, reply_action::reply(-1), "server error.", "NE", 1},
      {0, reply_action::reply(-2), "server error.", "NE", 1},
      {0, reply_action::reply(7), "server error.", "NE", 1},
      {1, reply_action::reply(-1), "server error.", "NIE", 1},
      {1, reply_action::reply(-2), "", "NIE", 0},
      {1, reply_action::reply(1), "unknown server error.", "NIE", 1},
      {1, reply_action::reply(2147483647), "unknown server error.", "NIE", 1},
      {2, reply_action::reply(-1), "server error while sending file data.", "NIDE", 1},
      {3, reply_action::reply(-2), "server error while sending file data.", "NIDDE", 1},
      {4, reply_action::reply(-1), "", "NIDDE", 0},
      {0, reply_action::close(), "error sending file name.", "N", 1},
      {1, reply_action::close(), "error sending file info.", "NI", 1},
      {2, reply_action::close(), "error sending file data.", "NID", 1},
      {3, reply_action::close(), "error sending file data.", "NIDD", 1},
      {4, reply_action::close(), "error sending file end.", "NIDDE", 1},
  };
  for (const auto& c : cases) {
    temp_dir tree;
    std::string file = tree.file("two.bin", std::string(70000, 'z'));
    script_server server([&](std::size_t index, const recorded_request&) {
      return answer_at(c.request, c.action, index);
    });
    client_result result = upload(server, tree.root());
    std::string held = client_path(tree.root()) + client_separator() + "two.bin";
    std::string expected = *c.message ? held + ": " + c.message + "\n" : "";
    SCOPED_TRACE(std::to_string(c.request) + " " + c.sent);
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(conversation(server.finish()), c.sent);
    EXPECT_EQ(result.exit_status, c.status);
  }
}

// The file is cut or grown as the server answers its first chunk. No more than the size the
// info announced is ever sent: a file that grew goes as the bytes it had then, and a file that
// ends before that size is reported, its end request telling the server not to keep it.
TEST(SendFile, AFileThatChangesWhileSentGoesAsAnnouncedOrIsReported) {
  const std::size_t original = 2 * MAX_DATA + 100;
  struct {
    const char* what;
    std::size_t new_size;
    std::vector<std::uint32_t> chunks;
    bool reported;
  } cases[] = {
      {"cut inside the second chunk", MAX_DATA + 10, {61440, 10}, true},
      {"cut to nothing", 0, {61440}, true},
      {"cut at the first chunk's end", MAX_DATA, {61440}, true},
      {"grown by 70000 bytes", original + 70000, {61440, 61440, 100}, false},
      {"grown by one byte", original + 1, {61440, 61440, 100}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir tree;
    std::string content(std::max(original, c.new_size), '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
    std::string path = tree.file("moving.bin", content.substr(0, original));
    bool changed = false;
    script_server server([&](std::size_t, const recorded_request& r) {
      if (r.code == PKT_DATA && !changed) {
        changed = true;
        if (c.new_size < original)
          std::filesystem::resize_file(path, c.new_size);
        else
          std::ofstream(path, std::ios::binary | std::ios::app) << content.substr(original);
      }
      return reply_action::reply(REPLY_OK);
    });
    client_result result = upload(server, tree.root());
    const auto& requests = server.finish();
    std::string held = client_path(tree.root()) + client_separator() + "moving.bin";
    EXPECT_EQ(result.output, c.reported ? held + ": file changed while being sent.\n" : "");
    EXPECT_EQ(result.exit_status, c.reported ? 1 : 0);
    std::vector<std::uint32_t> chunks;
    for (const auto& r : requests)
      if (r.code == PKT_DATA) chunks.push_back(r.length);
    EXPECT_EQ(chunks, c.chunks);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(load_u32(requests[1].payload.data()), original);
    std::size_t sent = 0;
    for (std::uint32_t chunk : c.chunks) sent += chunk;
    EXPECT_EQ(server.data(), content.substr(0, sent));
    EXPECT_EQ(conversation(requests).back(), 'E');
  }
}

// Once the announced bytes have gone, one more read looks for the end. A read error there is
// still one (this file opens as a regular file of size 0, and its first read fails); a file whose
// status says 0 bytes but whose reads yield data goes empty, as announced.
TEST(SendFile, TheReadAfterTheAnnouncedBytesFindsTheEndOrAnError) {
  struct {
    const char* path;
    const char* message;  // after "<path>: ", or "" for none
    int status;
  } cases[] = {{"/proc/self/mem", "error reading file.", 1}, {"/proc/self/status", "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    script_server server;
    client_result result = upload(server, c.path);
    std::string held = client_path(c.path);
    std::string expected = held + ": failed as directory. Trying as file.\n";
    if (*c.message) expected += held + ": " + c.message + "\n";
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.exit_status, c.status);
    const auto& requests = server.finish();
    ASSERT_EQ(conversation(requests), "NIE");
    EXPECT_EQ(load_u32(requests[1].payload.data()), 0u);
  }
}

// The directory argument keeps its search rules: a POSIX file called "star*.txt" is a pattern
// there, which matches "starry.txt" too, and no directory to walk. Sent as the file it names, it
// goes with its own size and time. (A status that cannot be read sends the defaults: the file
// system's tests remove a file as it is sent.)
TEST(SendFile, AFileNamedLikeAPatternGivenAsTheDirectoryGoesWithItsOwnStatus) {
  if (g_client != client_kind::NATIVE) GTEST_SKIP() << "Windows names cannot hold '*'";
  temp_dir tree;
  std::string file = tree.file("star*.txt", "abc");
  tree.file("starry.txt", "not this one");
  set_mtime(file, 2024, 3, 5, 6, 7, 9);
  script_server server;
  client_result result = upload(server, file, "*.*", {}, {"TZ=UTC"});
  EXPECT_EQ(result.output, file + ": failed as directory. Trying as file.\n");
  EXPECT_EQ(result.exit_status, 0);
  const auto& requests = server.finish();
  ASSERT_EQ(conversation(requests), "NIDE");
  EXPECT_EQ(names_of(requests), std::vector<std::string>{sent_name(file)});
  EXPECT_EQ(info_fields(requests[1]), "3 2024 3 5 6 7 8");
  EXPECT_EQ(requests[2].text(), "abc");
}

TEST(SendFile, AFileOfFourGibibytesOrMoreIsSentWhole) {
  // Wine's sockets move about 20 MB/s, which would take minutes here; the Windows build's 64-bit
  // sizes and reads are shown by its unit tests, the conversation is the same code.
  if (g_client != client_kind::NATIVE) GTEST_SKIP() << "too slow under Wine";
  temp_dir tree;
  std::string path = tree.root() + "/big.bin";
  const std::uint64_t size = (std::uint64_t(1) << 32) + 3;
  {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size - 3)), 0);
    ASSERT_EQ(pwrite(fd, "end", 3, static_cast<off_t>(size - 3)), 3);
    close(fd);
  }
  script_server server(answer_ok, false);
  client_result result = upload(server, tree.root());
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.exit_status, 0);
  const auto& requests = server.finish();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(load_u32(requests[1].payload.data()), 3u) << "the low 32 bits of the size";
  EXPECT_EQ(server.data_bytes(), size);
  const std::string& tail = server.data_tail();
  EXPECT_EQ(tail.substr(tail.size() - 4), std::string("\0end", 4));
}

}  // namespace
