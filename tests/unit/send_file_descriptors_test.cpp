// Every path through send_file closes the file it opened, shown by the process's descriptor count.
#ifndef _WIN32
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/client_runner.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "transfer/send_file.h"
#include "transport/connection.h"
#include "transport/exchange.h"
#include "transport/packet.h"

namespace {

// The count includes ".", ".." and the descriptor opendir itself holds. That surplus is the same
// on every call, so only differences between two counts mean anything.
int open_descriptors() {
  int count = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (readdir(fds) != nullptr) ++count;
  closedir(fds);
  return count;
}

TEST(SendFileDescriptors, NoPathLeavesTheFileOpen) {
  struct {
    const char* what;
    std::size_t request;
    reply_action action;
    bool read_fault;
    int status;
  } cases[] = {
      {"sent whole", 99, reply_action::reply(0), false, 0},
      {"name refused", 0, reply_action::reply(-1), false, 1},
      {"name exchange failed", 0, reply_action::close(), false, 1},
      {"info skipped", 1, reply_action::reply(-2), false, 0},
      {"info refused", 1, reply_action::reply(-1), false, 1},
      {"info exchange failed", 1, reply_action::close(), false, 1},
      {"data refused", 2, reply_action::reply(-1), false, 1},
      {"data exchange failed", 2, reply_action::close(), false, 1},
      {"read error after the first chunk", 99, reply_action::reply(0), true, 1},
  };
  temp_dir tree;
  std::string path = tree.file("f.bin", std::string(100000, 'f'));
  std::string long_path = tree.file(std::string(200, 'n') + "/" + std::string(200, 'n') + "/" +
                                    std::string(200, 'n') + "/" + std::string(200, 'n') + "/" +
                                    std::string(200, 'n') + "/" + std::string(200, 'n'));
  os_net_startup();
  int before = open_descriptors();
  for (const auto& c : cases) {
    std::string printed;
    {
      script_server server([&](std::size_t index, const recorded_request&) {
        return index == c.request ? c.action : reply_action::reply(0);
      });
      g_server_address = os_parse_address("127.0.0.1");
      g_port = server.port();
      ASSERT_EQ(open_connection(), 0);
      if (c.read_fault) os_inject_fault(OS_CALL_READ, 1, 1);
      testing::internal::CaptureStdout();
      EXPECT_EQ(send_file(path.c_str()), c.status) << c.what;
      printed = testing::internal::GetCapturedStdout();
      os_clear_faults();
      close_connection();
      server.finish();
    }
    EXPECT_EQ(open_descriptors(), before) << c.what << ": " << printed;
  }
  // A name too long to send, by its path or by the prefix: nothing goes out, the file is closed
  // and the connection stays.
  std::string long_prefix(MAX_DATA - path.size() - 1, 'p');
  const struct {
    std::string path;
    const char* prefix;
  } too_long[] = {{long_path, ""}, {path, long_prefix.c_str()}};
  for (const auto& c : too_long) {
    {
      script_server server;
      g_port = server.port();
      g_prefix = c.prefix;
      ASSERT_EQ(open_connection(), 0);
      testing::internal::CaptureStdout();
      EXPECT_EQ(send_file(c.path.c_str()), 1);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.path + ": file name too long.\n");
      EXPECT_NE(g_socket, OS_NO_SOCKET);
      close_connection();
      g_prefix = "";
      EXPECT_TRUE(server.finish().empty());
    }
    EXPECT_EQ(open_descriptors(), before);
  }
  os_net_cleanup();
}

}  // namespace
#endif
