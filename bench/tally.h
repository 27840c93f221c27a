// Counts what one connection carried and checks it against the conversation a client must hold:
// per file a name, an info, data chunks whose contents and total match the file, and an end.
// The sink keeps one tally per connection; the bench compares the counts with the data set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/packet.h"

// The first four bytes of a connection that streams requests without waiting for replies.
constexpr char RAW_MARKER[4] = {'R', 'A', 'W', '!'};

struct tally_counts {
  std::uint64_t names = 0;
  std::uint64_t infos = 0;
  std::uint64_t datas = 0;
  std::uint64_t ends = 0;
  std::uint64_t name_bytes = 0;  // name payloads, terminating zeros included
  std::uint64_t data_bytes = 0;
  std::uint64_t name_hash = 0;      // sum of name_hash() over the names, so order does not matter
  std::uint64_t bad_content = 0;    // data requests whose bytes are not the file's at that offset
  std::uint64_t size_mismatch = 0;  // files whose data total differs from the size in the info
  std::uint64_t errors = 0;         // anything else the conversation does not allow
};

// One line of "field=value" pairs; the bench compares it with the data set's expected line.
std::string format_counts(const tally_counts& counts);

enum class stream_mode { unknown, exchange, raw };

struct tally {
  tally_counts counts;
  stream_mode mode = stream_mode::unknown;
  bool broken = false;  // the stream cannot be parsed any further

  // Private to tally.cpp.
  unsigned char marker[4] = {};
  std::size_t marker_have = 0;
  unsigned char header[HEADER_SIZE] = {};
  std::size_t header_have = 0;
  std::int32_t code = 0;
  std::uint32_t length = 0;
  std::uint32_t payload_have = 0;
  bool chunk_bad = false;
  std::string name;
  unsigned char info[INFO_SIZE] = {};
  int expect = 0;  // the request the conversation allows next
  std::uint64_t content_key = 0;
  std::uint64_t file_offset = 0;
  std::uint32_t info_size = 0;
};

// Feeds the next bytes of the connection; returns how many requests they completed.
std::size_t tally_feed(tally& t, const unsigned char* data, std::size_t size);
// The connection has ended: a conversation or packet left half-way is an error.
void tally_finish(tally& t);
