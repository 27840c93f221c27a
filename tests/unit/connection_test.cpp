// Opening and closing the one connection, and the exchange without one. Socket faults are
// injected through the platform layer, so the retries run without a broken machine or waiting.
#include "transport/connection.h"

#include <gtest/gtest.h>

#include "platform/os.h"
#include "transport/exchange.h"

namespace {

class Connection : public testing::Test {
 protected:
  void SetUp() override {
    os_net_startup();
    os_skip_pauses(true);
    g_server_address = os_parse_address("127.0.0.1");
    g_port = 1;  // nothing listens there
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    output();
    close_connection();
    os_clear_faults();
    os_skip_pauses(false);
    os_net_cleanup();
  }
  std::string output() {
    if (!captured_) {
      captured_ = true;
      printed_ = testing::internal::GetCapturedStdout();
    }
    return printed_;
  }

 private:
  bool captured_ = false;
  std::string printed_;
};

TEST_F(Connection, NoSocketAfterSixAttemptsIsReported) {
  os_inject_fault(OS_CALL_SOCKET, 0, SOCKET_ATTEMPTS);
  EXPECT_EQ(open_connection(), 1);
  EXPECT_EQ(g_socket, OS_NO_SOCKET);
  // The pause follows every failed attempt, the last one included.
  EXPECT_EQ(os_paused_milliseconds(), 6ul * 4000);
  std::string printed = output();
  EXPECT_EQ(printed.rfind("socket() Failed [", 0), 0u) << printed;
  EXPECT_EQ(printed.substr(printed.size() - 3), "].\n") << printed;
}

TEST_F(Connection, ASocketOnTheLastAttemptIsUsed) {
  os_inject_fault(OS_CALL_SOCKET, 0, SOCKET_ATTEMPTS - 1);
  // The socket comes, the connect is refused: one attempt, no message of its own.
  EXPECT_EQ(open_connection(), 1);
  EXPECT_EQ(g_socket, OS_NO_SOCKET);
  EXPECT_EQ(os_paused_milliseconds(), 5ul * 4000);
  EXPECT_EQ(output(), "");
}

TEST_F(Connection, ClosingWithoutAConnectionDoesNothing) {
  g_socket = OS_NO_SOCKET;
  EXPECT_EQ(close_connection(), 0);
  EXPECT_EQ(close_connection(), 0);
  EXPECT_EQ(g_socket, OS_NO_SOCKET);
  EXPECT_EQ(output(), "");
}

TEST_F(Connection, AFailedCloseIsReportedAndStillEndsTheConnection) {
  g_socket = os_socket_create();
  ASSERT_NE(g_socket, OS_NO_SOCKET);
  os_inject_fault(OS_CALL_CLOSE, 0, 1);
  EXPECT_EQ(close_connection(), 0);
  EXPECT_EQ(g_socket, OS_NO_SOCKET);
  EXPECT_EQ(output(), "closesocket() failed.\n");
}

TEST_F(Connection, AnExchangeWithoutAConnectionFailsAtOnce) {
  g_socket = OS_NO_SOCKET;
  // Sending would stamp the magic first: an untouched header shows nothing was attempted.
  store_u32(g_packet.bytes, 0);
  set_packet_code(g_packet, PKT_END);
  set_packet_length(g_packet, 0);
  EXPECT_EQ(exchange(), 1);
  EXPECT_EQ(packet_magic(g_packet), 0u);
  EXPECT_EQ(output(), "");
}

}  // namespace
