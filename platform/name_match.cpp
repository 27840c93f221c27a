#include "platform/name_match.h"

#include <algorithm>
#include <cstring>

// The search rules come from the way Windows rewrites a pattern before matching: '?' becomes
// "one character, or nothing before a dot or the end", a '.' before a wildcard or at the end
// becomes "a dot, or the end of the name", and a '*' before a '.' becomes "anything up to the
// last dot". The names are then matched by running all pattern positions at once, so that no
// pattern takes exponential time.

namespace {

enum token_kind : unsigned char {
  LITERAL,
  ANY_RUN,          // '*'
  RUN_TO_LAST_DOT,  // '*' before '.'
  ONE_OR_NONE,      // '?'
  DOT_OR_END,       // '.' before a wildcard or at the end
};

unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Moves along the tokens that can match nothing at this point of the name.
void follow_empty_matches(name_pattern* p, bool at_end, bool at_dot) {
  std::size_t count = p->tokens.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!p->states[i]) continue;
    unsigned char kind = p->tokens[i].kind;
    bool empty = kind == ANY_RUN || kind == RUN_TO_LAST_DOT ||
                 (kind == ONE_OR_NONE && (at_end || at_dot)) || (kind == DOT_OR_END && at_end);
    if (empty) p->states[i + 1] = 1;
  }
}

}  // namespace

void name_pattern_compile(const char* pattern, name_pattern* compiled) {
  std::size_t length = std::strlen(pattern);
  compiled->tokens.clear();
  if (std::strcmp(pattern, "*.*") == 0) {
    compiled->tokens.push_back({ANY_RUN, 0});
  } else {
    for (std::size_t i = 0; i < length; ++i) {
      char c = pattern[i];
      char next = pattern[i + 1];
      if (c == '?') {
        compiled->tokens.push_back({ONE_OR_NONE, 0});
      } else if (c == '*') {
        compiled->tokens.push_back({next == '.' ? RUN_TO_LAST_DOT : ANY_RUN, 0});
      } else if (c == '.' && (next == '*' || next == '?' || next == '\0')) {
        compiled->tokens.push_back({DOT_OR_END, 0});
      } else {
        compiled->tokens.push_back({LITERAL, fold(static_cast<unsigned char>(c))});
      }
    }
  }
  compiled->states.assign(compiled->tokens.size() + 1, 0);
  compiled->next_states.assign(compiled->tokens.size() + 1, 0);
}

bool name_pattern_matches(name_pattern* p, const char* name) {
  const std::size_t count = p->tokens.size();
  const char* last_dot = std::strrchr(name, '.');
  std::fill(p->states.begin(), p->states.end(), 0);
  p->states[0] = 1;

  for (const char* at = name; *at != '\0'; ++at) {
    unsigned char c = static_cast<unsigned char>(*at);
    follow_empty_matches(p, false, c == '.');
    std::fill(p->next_states.begin(), p->next_states.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (!p->states[i]) continue;
      const name_token& token = p->tokens[i];
      switch (token.kind) {
        case LITERAL:
          if (fold(c) == token.literal) p->next_states[i + 1] = 1;
          break;
        case ANY_RUN:
          p->next_states[i] = 1;
          break;
        case RUN_TO_LAST_DOT:
          if (at != last_dot) p->next_states[i] = 1;
          break;
        case ONE_OR_NONE:
          if (c != '.') p->next_states[i + 1] = 1;
          break;
        case DOT_OR_END:
          if (c == '.') p->next_states[i + 1] = 1;
          break;
      }
    }
    p->states.swap(p->next_states);
    for (unsigned char state : p->states) any = any || state;
    if (!any) return false;
  }
  follow_empty_matches(p, true, false);
  return p->states[count] != 0;
}
