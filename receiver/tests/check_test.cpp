// kelt-recv --check: the settings file and the clients file read as the service reads them, the
// verdict in the exit status, and nothing made or bound on the way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a scratch folder for its files. The root is only a path inside it and is never
// created here, so a root that exists after a run was made by the program.
class CheckTest : public ::testing::Test {
 protected:
  std::string path_of(const char* name) const { return (scratch_.path() / name).string(); }
  fs::path root() const { return scratch_.path() / "root"; }
  // kelt-recv --check with the settings file `config` (and the clients file `clients`, when
  // given) and `more` options after them.
  program_result check(const std::string& config, const std::string& clients = {},
                       std::vector<std::string> more = {}) {
    write_file(path_of("kelt-recv.conf"), config);
    // With no text given nothing is written, and a clients file from an earlier call in the same
    // test stays where it is.
    if (!clients.empty()) write_file(path_of("clients"), clients);
    std::vector<std::string> argv{KELT_RECV_PATH, "--config", path_of("kelt-recv.conf")};
    // These follow --config on the command line, which lets a test set an option both in the file
    // and after it.
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back("--check");
    return run_program(argv, 10);
  }

  temp_dir scratch_;
};

// A socket listening on a free loopback port, held for the test.
class held_port {
 public:
  // The address leaves the port at 0, so the system picks a free one and getsockname reads it
  // back. If a step fails, port_ stays 0, which the test checks for.
  held_port() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~held_port() { close(fd_); }
  // A copy would close the same descriptor a second time.
  held_port(const held_port&) = delete;
  held_port& operator=(const held_port&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(CheckTest, AGoodFileSaysWhatWouldRunAndBindsAndCreatesNothing) {
  // The port stays in use during the run, so a --check that tried to bind it would fail instead of
  // returning 0.
  held_port taken;
  ASSERT_NE(taken.port(), 0);
  // The file says 9001 while the command line names the held port; the expected output shows the
  // latter, along with command-line-overrides=port.
  const std::string settings = "port = 9001\nroot = " + root().string() +
                               "\nclients = " + path_of("clients") + "\nmetrics = 9102\n";
  program_result result = check(settings, "127.0.0.1 local\ncert shop-* shops/{cert}\n",
                                {"--port", std::to_string(taken.port())});
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(result.output,
            "would listen on 127.0.0.1:" + std::to_string(taken.port()) + "\n" +
                "would serve metrics on 127.0.0.1:9102\n" + "settings: root=" + root().string() +
                " max-clients=1024 idle-timeout=30s drain-timeout=60s codepage=437 sync=off"
                " max-file-size=none min-free=none max-per-address=none allow=any clients=" +
                path_of("clients") + " metrics=127.0.0.1:9102 config=" + path_of("kelt-recv.conf") +
                " command-line-overrides=port\n" + "clients: " + path_of("clients") +
                ": 2 rules\n");
  EXPECT_FALSE(fs::exists(root())) << "--check made the root";
}

TEST_F(CheckTest, ABadFileFailsWithItsFirstErrorAndStatus2) {
  // Both paths are needed before the table, as the expected errors quote them in full.
  const std::string config = path_of("kelt-recv.conf");
  const std::string clients = path_of("clients");
  struct {
    std::string settings;
    std::string clients;  // written when not empty
    // Without the "kelt-recv: " in front and the line break at the end, which the loop adds.
    std::string error;
  } cases[] = {
      {"port = 9001\nbogus = 1\nport = x\n", "", config + ":2: unknown setting 'bogus'"},
      {"# a comment\nport = 90000\n", "", config + ":2: port: not a port number: '90000'"},
      {"port = 1\nlisten = 127.0.0.1\nport = 2\n", "",
       config + ":3: port: given again (first on line 1)"},
      {"listen\n", "", config + ":1: not NAME = VALUE"},
      {"sync = maybe\n", "", config + ":1: sync: not yes or no: 'maybe'"},
      {"check = yes\n", "", config + ":1: unknown setting 'check'"},
      {"clients = " + clients + "\n", "10.0.0.0/8 ten\ncert shop-* ../up\n",
       clients + ":2: '..' in the folder"},
      {"clients = " + clients + ".missing\n", "",
       "cannot open " + clients + ".missing: No such file or directory"},
      {"codepage = 1\n", "", "--codepage: code page 1 is not known to this system"},
      // The roster, written where the clients file would be.
      {"roster = " + clients + "\n", "shop-01\nshop-02 fortnightly\n",
       clients + ":2: 'fortnightly' is not a period: a number and m, h, d or w, or hourly, daily, "
                 "weekly"},
      {"client-retention = 0\n", "",
       config + ":1: client-retention: not a number of days from 1 to 36500: '0'"},
  };
  for (const auto& c : cases) {
    // The checks below do not stop the loop, so this tells which case a failure belongs to.
    SCOPED_TRACE(c.settings);
    program_result result = check(c.settings + "root = " + root().string() + "\n", c.clients);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, "kelt-recv: " + c.error + "\n");
    // This matters most for the code page case, where the settings file itself parses, root
    // included, and the failure comes later.
    EXPECT_FALSE(fs::exists(root()));
  }
  // Run directly, because check() would write a settings file, and here the file named by --config
  // must not exist. The error then has no line number, only the path and the system's reason.
  program_result missing =
      run_program({KELT_RECV_PATH, "--config", config + ".missing", "--check"}, 10);
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.errors,
            "kelt-recv: cannot open " + config + ".missing: No such file or directory\n");
}

}  // namespace
