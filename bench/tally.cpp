#include "tally.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "stamp.h"

namespace {

// What the conversation allows next.
constexpr int EXPECT_NAME = 0;
constexpr int EXPECT_INFO = 1;
constexpr int EXPECT_DATA_OR_END = 2;

void check_stamp(tally& t, const unsigned char* piece, std::uint32_t from, std::uint32_t to) {
  // Only the stamped ends of a chunk are looked at: [0, 8) and [length - 8, length).
  auto check_range = [&](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t i = std::max(begin, from); i < std::min(end, to); ++i) {
      if (piece[i - from] != content_byte(t.content_key, t.file_offset + i)) t.chunk_bad = true;
    }
  };
  if (t.length <= 2 * STAMP_SIZE) {
    check_range(0, t.length);
  } else {
    check_range(0, STAMP_SIZE);
    check_range(t.length - std::uint32_t{STAMP_SIZE}, t.length);
  }
}

void take_payload(tally& t, const unsigned char* piece, std::uint32_t size) {
  std::uint32_t from = t.payload_have;
  switch (t.code) {
    case PKT_NAME:
      t.name.append(reinterpret_cast<const char*>(piece), size);
      break;
    case PKT_INFO:
      // Bytes past INFO_SIZE are dropped, which keeps the copy inside t.info; finish_request
      // counts the wrong length.
      if (from < INFO_SIZE) {
        std::memcpy(t.info + from, piece, std::min<std::size_t>(size, INFO_SIZE - from));
      }
      break;
    case PKT_DATA:
      check_stamp(t, piece, from, from + size);
      break;
    default:
      break;
  }
  t.payload_have += size;
}

// A misplaced name, info or end costs an error but still sets the state that follows it, so one
// missing end does not turn every later request into an error.
void finish_request(tally& t) {
  tally_counts& c = t.counts;
  switch (t.code) {
    case PKT_NAME: {
      ++c.names;
      c.name_bytes += t.length;
      std::string_view payload(t.name);
      c.name_hash += name_hash(payload);
      if (payload.empty() || payload.back() != '\0') ++c.errors;
      if (t.expect != EXPECT_NAME) ++c.errors;
      t.content_key = content_key(payload);
      t.file_offset = 0;
      t.expect = EXPECT_INFO;
      // payload is a view of t.name, so the name is cleared only after its last use.
      t.name.clear();
      break;
    }
    case PKT_INFO:
      ++c.infos;
      if (t.length != INFO_SIZE) ++c.errors;
      if (t.expect != EXPECT_INFO) ++c.errors;
      t.info_size = load_u32(t.info);
      t.expect = EXPECT_DATA_OR_END;
      break;
    case PKT_DATA:
      ++c.datas;
      c.data_bytes += t.length;
      if (t.length == 0) ++c.errors;
      if (t.expect != EXPECT_DATA_OR_END) ++c.errors;
      if (t.chunk_bad) ++c.bad_content;
      t.file_offset += t.length;
      break;
    case PKT_END:
      ++c.ends;
      if (t.length != 0) ++c.errors;
      if (t.expect != EXPECT_DATA_OR_END) ++c.errors;
      // The info carries 32 bits of size, so only the low 32 bits of the total are compared: 2^32
      // + 5 bytes match an info of 5.
      if (static_cast<std::uint32_t>(t.file_offset) != t.info_size) ++c.size_mismatch;
      t.expect = EXPECT_NAME;
      break;
    default:
      ++c.errors;
      break;
  }
  t.chunk_bad = false;
  t.header_have = 0;
  t.payload_have = 0;
}

// Takes the header once all 12 bytes are in; false when the stream cannot go on.
bool start_request(tally& t) {
  t.code = static_cast<std::int32_t>(load_u32(t.header + 4));
  t.length = load_u32(t.header + 8);
  // After a bad header there is no telling where the next one starts, so broken ends the parsing
  // for good.
  if (load_u32(t.header) != PACKET_MAGIC || t.length > MAX_DATA) {
    ++t.counts.errors;
    t.broken = true;
    return false;
  }
  return true;
}

std::size_t feed_requests(tally& t, const unsigned char* data, std::size_t size) {
  std::size_t completed = 0;
  while (size > 0 && !t.broken) {
    if (t.header_have < HEADER_SIZE) {
      std::size_t take = std::min(size, HEADER_SIZE - t.header_have);
      std::memcpy(t.header + t.header_have, data, take);
      t.header_have += take;
      data += take;
      size -= take;
      if (t.header_have < HEADER_SIZE || !start_request(t)) continue;
    } else {
      auto take =
          static_cast<std::uint32_t>(std::min<std::size_t>(size, t.length - t.payload_have));
      take_payload(t, data, take);
      data += take;
      size -= take;
    }
    // Reached straight after the header too, so a request of length 0 completes without waiting
    // for another byte.
    if (t.payload_have == t.length) {
      finish_request(t);
      ++completed;
    }
  }
  return completed;
}

}  // namespace

std::size_t tally_feed(tally& t, const unsigned char* data, std::size_t size) {
  if (t.mode != stream_mode::unknown) return feed_requests(t, data, size);
  // The first four bytes tell the mode: the raw marker is dropped, anything else is the start of
  // the first request.
  std::size_t take = std::min(size, sizeof t.marker - t.marker_have);
  std::memcpy(t.marker + t.marker_have, data, take);
  t.marker_have += take;
  if (t.marker_have < sizeof t.marker) return 0;
  std::size_t completed = 0;
  if (std::memcmp(t.marker, RAW_MARKER, sizeof t.marker) == 0) {
    t.mode = stream_mode::raw;
  } else {
    t.mode = stream_mode::exchange;
    // These four bytes belong to the first header, which needs 12, so they complete nothing by
    // themselves.
    completed = feed_requests(t, t.marker, sizeof t.marker);
  }
  return completed + feed_requests(t, data + take, size - take);
}

void tally_finish(tally& t) {
  // header_have stays nonzero until finish_request, so it covers a cut payload as well as a cut
  // header.
  bool mid_packet = t.header_have > 0 || (t.mode == stream_mode::unknown && t.marker_have > 0);
  if (!t.broken && (mid_packet || t.expect != EXPECT_NAME)) ++t.counts.errors;
}

std::string format_counts(const tally_counts& c) {
  char line[512];
  std::snprintf(
      line, sizeof line,
      "names=%llu infos=%llu datas=%llu ends=%llu name_bytes=%llu data_bytes=%llu "
      "name_hash=%016llx bad_content=%llu size_mismatch=%llu errors=%llu",
      static_cast<unsigned long long>(c.names), static_cast<unsigned long long>(c.infos),
      static_cast<unsigned long long>(c.datas), static_cast<unsigned long long>(c.ends),
      static_cast<unsigned long long>(c.name_bytes), static_cast<unsigned long long>(c.data_bytes),
      static_cast<unsigned long long>(c.name_hash), static_cast<unsigned long long>(c.bad_content),
      static_cast<unsigned long long>(c.size_mismatch), static_cast<unsigned long long>(c.errors));
  return line;
}
