// File-name matching by the Windows search rules, for the POSIX listing: '*' and '?' match
// case-insensitively for ASCII letters, "*.*" matches every name, "X.*" also matches "X" and
// "*." matches the names without a dot.
#pragma once

#include <vector>

struct name_token {
  unsigned char kind;
  unsigned char literal;  // for a literal token
};

// A pattern made ready for matching many names; the state vectors are reused from name to name.
struct name_pattern {
  std::vector<name_token> tokens;
  std::vector<unsigned char> states;
  std::vector<unsigned char> next_states;
};

void name_pattern_compile(const char* pattern, name_pattern* compiled);
bool name_pattern_matches(name_pattern* compiled, const char* name);
