// Helpers shared by the end-to-end cases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/client_runner.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_dir.h"
#include "transport/packet.h"

// Request codes in the order they reached the server.
inline std::vector<std::int32_t> codes_of(const std::vector<recorded_request>& requests) {
  std::vector<std::int32_t> codes;
  for (const auto& r : requests) codes.push_back(r.code);
  return codes;
}

// The names of all NAME requests, without their terminating zero.
inline std::vector<std::string> names_of(const std::vector<recorded_request>& requests) {
  std::vector<std::string> names;
  for (const auto& r : requests)
    if (r.code == PKT_NAME && !r.payload.empty())
      names.emplace_back(r.payload.begin(), r.payload.end() - 1);
  return names;
}

// The name request kelt sends for a file at `posix_path` with an empty prefix.
inline std::string sent_name(const std::string& posix_path) { return "\\" + wire_path(posix_path); }

// Runs kelt against `server` on `directory` (a POSIX path) with `mask` and optional prefix.
inline client_result upload(const script_server& server, const std::string& directory,
                            const std::string& mask = "*.*",
                            const std::vector<std::string>& more = {},
                            const std::vector<std::string>& env = {}) {
  std::vector<std::string> args = {"127.0.0.1", std::to_string(server.port()),
                                   client_path(directory), mask};
  args.insert(args.end(), more.begin(), more.end());
  return run_kelt(args, env);
}

// The seven INFO fields as decimal numbers separated by blanks.
inline std::string info_fields(const recorded_request& info) {
  std::string text;
  for (std::size_t i = 0; i < INFO_SIZE; i += 4) {
    if (i) text += ' ';
    text += std::to_string(static_cast<std::int32_t>(load_u32(info.payload.data() + i)));
  }
  return text;
}

// A conversation, one code a letter: N name, I info, D data, E end.
inline std::string conversation(const std::vector<recorded_request>& requests) {
  std::string letters;
  for (const auto& r : requests) {
    switch (r.code) {
      case PKT_NAME:
        letters += 'N';
        break;
      case PKT_INFO:
        letters += 'I';
        break;
      case PKT_DATA:
        letters += 'D';
        break;
      case PKT_END:
        letters += 'E';
        break;
      default:
        letters += '?';
    }
  }
  return letters;
}
