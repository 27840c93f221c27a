// Runs the real kelt binary, native or the Windows one under Wine, and captures what it prints.
#pragma once

#include <string>
#include <vector>

enum class client_kind { NATIVE, WINDOWS };

// Which build the end-to-end tests drive, chosen on the test binary's command line.
extern client_kind g_client;

struct client_result {
  int exit_status;     // -1 when the client did not exit normally
  std::string output;  // standard output, with Windows line ends made plain
  std::vector<std::string> lines() const;
};

// Runs kelt with `args` (not counting the program name) and extra environment `env` entries
// ("NAME=value") in the directory `cwd` (the test's own when empty); kills it after `timeout_s`.
client_result run_kelt(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, int timeout_s = 180,
                       const std::string& cwd = "");

// While one lives, kelt runs without root's power to read what permissions forbid (through
// setpriv, in front of any wrapper or of Wine), so that modes are kept as for any user. A test
// process that is not root has no such power to drop.
class without_permission_override {
 public:
  without_permission_override();
  ~without_permission_override();
  without_permission_override(const without_permission_override&) = delete;
  without_permission_override& operator=(const without_permission_override&) = delete;
};

// A POSIX path as the client under test is given it (Z:\... under Wine).
std::string client_path(const std::string& posix_path);
// The separator the client joins paths with.
char client_separator();
// A relative POSIX path as the client under test is given it.
std::string client_relative_path(const std::string& posix_path);
// The path as the name request carries it after the prefix and its backslash, for ASCII paths.
std::string wire_path(const std::string& posix_path);
