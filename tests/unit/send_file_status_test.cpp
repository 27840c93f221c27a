// The open file's status, made to fail where the system would not: taken before the info, a
// failure sends the defaults and fails the file; taken again after the data, it leaves nothing
// to vouch for what was sent, which is then marked as changed. With and without a window.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <string>

#include "tests/support/client_runner.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "transfer/send_file.h"
#include "transport/connection.h"
#include "transport/exchange.h"
#include "transport/packet.h"
#include "transport/window.h"

namespace {

std::string letters_of(const std::vector<recorded_request>& requests) {
  std::string letters;
  for (const auto& r : requests) letters += "NDIE"[r.code - PKT_NAME];
  return letters;
}

TEST(SendFileStatus, AStatusThatCannotBeReadFailsTheFile) {
  const std::size_t size = MAX_DATA + 100;
  struct {
    const char* what;
    int failing_call;  // 0: the status before the info; 1: the one after the data
    std::int32_t info_answer;
    const char* message;
    const char* sent;
    std::uint32_t info_size;
    std::size_t data_bytes;
  } cases[] = {
      {"before the info", 0, REPLY_OK, "stat() failed. using default.", "NIDDE", 1, size},
      {"before the info, skipped", 0, REPLY_SKIP, "stat() failed. using default.", "NIE", 1, 0},
      {"after the data", 1, REPLY_OK, "file changed while being sent.", "NIDDDE", size, size + 1},
  };
  temp_dir tree;
  std::string path = tree.file("f.bin", std::string(size, 'f'));
  os_net_startup();
  for (const auto& c : cases) {
    for (int window : {1, 4}) {
      SCOPED_TRACE(std::string(c.what) + ", window " + std::to_string(window));
      script_server server([&](std::size_t, const recorded_request& r) {
        return reply_action::reply(r.code == PKT_INFO ? c.info_answer : REPLY_OK);
      });
      g_server_address = os_parse_address("127.0.0.1");
      g_port = server.port();
      g_window = window;
      ASSERT_EQ(open_connection(), 0);
      os_inject_fault(OS_CALL_FILE_STATUS, c.failing_call, 1);
      testing::internal::CaptureStdout();
      int status = send_file(path.c_str());
      status |= end_pending_file();
      std::string printed = testing::internal::GetCapturedStdout();
      os_clear_faults();
      close_connection();
      g_window = 1;
      const auto& requests = server.finish();
      EXPECT_EQ(printed, path + ": " + c.message + "\n");
      EXPECT_EQ(status, 1);
      EXPECT_EQ(letters_of(requests), c.sent);
      ASSERT_GE(requests.size(), 2u);
      EXPECT_EQ(load_u32(requests[1].payload.data()), c.info_size);
      EXPECT_EQ(server.data_bytes(), c.data_bytes);
    }
  }
  os_net_cleanup();
}

}  // namespace
#endif
