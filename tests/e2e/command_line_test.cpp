// The command line, the banner, address and port handling, and the exit statuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/e2e.h"

namespace {

const char* USAGE = "Use: kelt <address> <port> <directory> <filemask> [additional string]";

// A port on 127.0.0.1 on which nothing listens.
std::uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

TEST(CommandLine, TooFewArgumentsPrintTheBannerAndUsage) {
  struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{}, 0}, {{"127.0.0.1"}, 1}, {{"127.0.0.1", "900", "/tmp"}, 1}};
  for (const auto& c : cases) {
    client_result result = run_kelt(c.args);
    auto lines = result.lines();
    ASSERT_EQ(lines.size(), 3u) << result.output;
    EXPECT_EQ(lines[0].rfind("kelt 0.11.2. ", 0), 0u) << lines[0];
    EXPECT_NE(lines[1].find("example.org"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], USAGE);
    EXPECT_EQ(result.exit_status, c.status) << c.args.size() << " arguments";
  }
}

TEST(CommandLine, AnAddressThatResolvesToNothingIsReported) {
  // All ones is what the address parser gives for "no address", so it can never be a server.
  client_result result = run_kelt({"255.255.255.255", "900", "/tmp", "*.*"});
  EXPECT_EQ(result.output, "unknown address 255.255.255.255\n");
  EXPECT_EQ(result.exit_status, 1);
}

TEST(CommandLine, AFailedConnectionIsReportedAndFails) {
  std::uint16_t port = closed_port();
  struct {
    std::string port_argument;
    std::string shown_port;
  } cases[] = {{std::to_string(port), std::to_string(port)},
               {"no digits", "0"},
               {std::to_string(port + 65536), std::to_string(port)}};
  for (const auto& c : cases) {
    client_result result = run_kelt({"127.0.0.1", c.port_argument, "/tmp", "*.*"});
    EXPECT_EQ(result.output, "unable to connect to 127.0.0.1:" + c.shown_port + "\n");
    EXPECT_EQ(result.exit_status, 1) << c.port_argument;
  }
}

TEST(CommandLine, AHostNameAndAScannedPortReachTheServer) {
  temp_dir tree;
  tree.file("a.txt", "a");
  script_server server;
  // Blanks, a sign and trailing text around the digits are what "%hu" allows.
  client_result result = run_kelt(
      {"localhost", " +" + std::to_string(server.port()) + "x", client_path(tree.root()), "*.*"});
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(conversation(server.finish()), "NIDE");
}

TEST(CommandLine, TheFifthArgumentPrefixesEveryNameAndLaterOnesAreIgnored) {
  temp_dir tree;
  std::string file = tree.file("a.txt", "a");
  script_server server;
  client_result result = upload(server, tree.root(), "*.*", {"in", "ignored"});
  EXPECT_EQ(result.exit_status, 0) << result.output;
  EXPECT_EQ(names_of(server.finish()), std::vector<std::string>{"in\\" + wire_path(file)});
}

// KELT_WINDOW is read before anything else is done: a value kelt cannot take is refused with a
// line before it connects; empty is the same as unset.
TEST(CommandLine, AWindowOtherThanANumberFromOneTo64IsRefusedAtStart) {
  temp_dir tree;
  tree.file("a.txt", "a");
  // A listener nobody accepts on: a connection kelt made would wait in its queue.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  for (std::string value : {"0", "4097", "eight", "-1", "+8", " 8", "8x", "4294967304", "AUTO"}) {
    client_result result = run_kelt(
        {"127.0.0.1", std::to_string(ntohs(address.sin_port)), client_path(tree.root()), "*.*"},
        {"KELT_WINDOW=" + value});
    EXPECT_EQ(result.output, "KELT_WINDOW=" + value + ": not a number from 1 to 4096, nor auto.\n");
    EXPECT_EQ(result.exit_status, 1) << value;
    pollfd waiting = {listener, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << value << ": kelt connected";
  }
  close(listener);
  for (std::string value : {"", "1", "64", "4096", "auto"}) {
    script_server server;
    client_result result = upload(server, tree.root(), "*.*", {}, {"KELT_WINDOW=" + value});
    EXPECT_EQ(result.output, "") << value;
    EXPECT_EQ(result.exit_status, 0) << value;
    EXPECT_EQ(conversation(server.finish()), "NIDE") << value;
  }
}

}  // namespace
