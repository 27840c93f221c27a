// Text for the receiver's lines and pages: what a client sent, made safe to show, and the
// system's words for an error number.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the well-formed UTF-8 sequence at `text[at]`, its code point in `code_point`; 0
// when none begins there. Well-formed as Unicode defines it: no overlong form, no surrogate,
// nothing above U+10FFFF, so no five- or six-byte form either.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code_point);

// `text` made safe for a line of a log or the status page, and valid UTF-8: C0 controls, DEL and
// every byte that begins no well-formed UTF-8 sequence as \xNN (with `ascii_only`, every byte
// from 0x80 too, for text of unknown encoding); C1 controls, format characters (the invisible
// ones such as U+200B, and the bidirectional controls such as U+202E, which make a line read in
// another order) and the line and paragraph separators as \uNNNN. Cut after about `limit` bytes.
std::string printable(std::string_view text, bool ascii_only, std::size_t limit = 200);

// Whether `text` is valid UTF-8 holding only characters that show as themselves: no control, no
// format character (the invisible ones such as U+200B and U+00AD, and the bidirectional
// controls) and no line or paragraph separator. What a client names for itself must be so
// before it becomes a folder name.
bool is_plain_text(std::string_view text);

// The system's text for an error number, safe to call from any thread.
std::string error_text(int error_number);
