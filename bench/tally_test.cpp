// The sink's check must let a correct client through and catch the faults that would make a wrong
// client look fast: stale or unread data, short files, requests out of order, broken packets.
#include "tally.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "stamp.h"

namespace {

// wire() takes the header's length from payload, so a spoiled payload still gives a stream that
// parses, and the conversation checks have to catch it.
struct request {
  std::int32_t code;
  std::string payload;
};

// Only the size is set, the one info field the tally reads; the other bytes stay zero.
std::string info_payload(std::uint32_t size) {
  std::string info(INFO_SIZE, '\0');
  store_u32(reinterpret_cast<unsigned char*>(info.data()), size);
  return info;
}

// A correct conversation for one file of `size` stamped bytes.
std::vector<request> conversation(const std::string& path, std::uint32_t size) {
  // The zero is added as a counted string because a "\0" literal would append nothing.
  std::string name = "\\" + path + std::string(1, '\0');
  std::vector<request> requests = {{PKT_NAME, name}, {PKT_INFO, info_payload(size)}};
  std::uint64_t key = content_key(name);
  // Size 0 skips the loop, so an empty file is name, info and end with no data request.
  for (std::uint32_t offset = 0; offset < size; offset += MAX_DATA) {
    std::string chunk(std::min<std::uint32_t>(MAX_DATA, size - offset), '\0');
    fill_content(reinterpret_cast<unsigned char*>(chunk.data()), chunk.size(), key, offset);
    requests.push_back({PKT_DATA, chunk});
  }
  requests.push_back({PKT_END, ""});
  return requests;
}

std::string wire(const std::vector<request>& requests) {
  std::string bytes;
  for (const request& r : requests) {
    unsigned char header[HEADER_SIZE];
    store_u32(header, PACKET_MAGIC);
    store_u32(header + 4, static_cast<std::uint32_t>(r.code));
    store_u32(header + 8, static_cast<std::uint32_t>(r.payload.size()));
    bytes.append(reinterpret_cast<char*>(header), HEADER_SIZE);
    bytes += r.payload;
  }
  return bytes;
}

// piece is the number of bytes per feed, the last feed possibly shorter; 0 feeds everything at
// once. Empty input never enters the loop, so a step of 0 cannot hang it.
tally run(const std::string& bytes, std::size_t piece = 0) {
  tally t;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (piece == 0) piece = bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    tally_feed(t, data + at, std::min(piece, bytes.size() - at));
  }
  tally_finish(t);
  return t;
}

// Two files: an empty one, and one a byte over a chunk so that it ends in a 1-byte chunk.
std::vector<request> two_files() {
  std::vector<request> requests = conversation("tmp/set/a.dat", 0);
  for (request& r : conversation("tmp/set/d0/b.dat", MAX_DATA + 1)) requests.push_back(r);
  return requests;
}

// These totals do not come from conversation(), so a mistake there shows as a difference.
tally_counts expected_two_files() {
  tally_counts c;
  c.names = c.infos = c.ends = 2;
  c.datas = 2;
  c.data_bytes = MAX_DATA + 1;
  c.name_bytes =
      std::string("\\tmp/set/a.dat").size() + 1 + std::string("\\tmp/set/d0/b.dat").size() + 1;
  // Hashed with '\' while the stream carries '/', so equal counts also show that both separators
  // hash alike.
  c.name_hash = name_hash(std::string("\\tmp\\set\\a.dat") + '\0') +
                name_hash(std::string("\\tmp\\set\\d0\\b.dat") + '\0');
  return c;
}

TEST(Tally, CountsACorrectStreamHoweverItIsSplit) {
  std::string bytes = wire(two_files());
  std::string expected = format_counts(expected_two_files());
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{4096}}) {
    tally t = run(bytes, piece);
    EXPECT_EQ(format_counts(t.counts), expected) << "pieces of " << piece;
    EXPECT_EQ(t.mode, stream_mode::exchange);
  }
}

TEST(Tally, EachRequestCompletesOnceSoTheSinkRepliesOnce) {
  tally t;
  for (const request& r : two_files()) {
    std::string bytes = wire({r});
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t half = bytes.size() / 2;
    std::size_t completed = tally_feed(t, data, half);
    completed += tally_feed(t, data + half, bytes.size() - half);
    EXPECT_EQ(completed, 1u) << "request " << r.code;
  }
}

TEST(Tally, RawMarkerSelectsRawModeWithTheSameCounts) {
  std::string bytes = std::string(RAW_MARKER, sizeof RAW_MARKER) + wire(two_files());
  tally t = run(bytes, 3);
  EXPECT_EQ(t.mode, stream_mode::raw);
  EXPECT_EQ(format_counts(t.counts), format_counts(expected_two_files()));
}

TEST(Tally, CatchesFaultyStreams) {
  // Requests of two_files(): 0 name a, 1 info a, 2 end a, 3 name b, 4 info b, 5 data b (full),
  // 6 data b (1 byte), 7 end b.
  struct fault {
    const char* what;
    std::function<void(std::vector<request>&)> spoil;
    std::uint64_t tally_counts::*field;
  };
  const fault faults[] = {
      {"data never read from the file",
       [](auto& r) { r[5].payload.assign(r[5].payload.size(), '\0'); }, &tally_counts::bad_content},
      {"chunk from the wrong offset",
       [](auto& r) {
         fill_content(reinterpret_cast<unsigned char*>(r[5].payload.data()), r[5].payload.size(),
                      content_key(r[3].payload), 2 * MAX_DATA);
       },
       &tally_counts::bad_content},
      {"chunk of another file",
       [](auto& r) {
         fill_content(reinterpret_cast<unsigned char*>(r[5].payload.data()), r[5].payload.size(),
                      content_key(r[0].payload), 0);
       },
       &tally_counts::bad_content},
      {"stale tail of a chunk", [](auto& r) { r[5].payload.back() ^= 1; },
       &tally_counts::bad_content},
      {"last chunk missing", [](auto& r) { r.erase(r.begin() + 6); }, &tally_counts::size_mismatch},
      {"info with a wrong size", [](auto& r) { r[4].payload = info_payload(7); },
       &tally_counts::size_mismatch},
      {"data before the info", [](auto& r) { std::swap(r[4], r[5]); }, &tally_counts::errors},
      {"end missing", [](auto& r) { r.erase(r.begin() + 2); }, &tally_counts::errors},
      {"name without its zero", [](auto& r) { r[0].payload.pop_back(); }, &tally_counts::errors},
      {"info of 27 bytes", [](auto& r) { r[1].payload.pop_back(); }, &tally_counts::errors},
      {"unknown request code", [](auto& r) { r[2].code = 104; }, &tally_counts::errors},
      {"conversation cut short", [](auto& r) { r.pop_back(); }, &tally_counts::errors},
  };
  for (const fault& f : faults) {
    std::vector<request> requests = two_files();
    f.spoil(requests);
    tally t = run(wire(requests));
    EXPECT_GT(t.counts.*f.field, 0u) << f.what << ": " << format_counts(t.counts);
  }
}

TEST(Tally, StopsAtAPacketItCannotParse) {
  std::string bad_magic = wire(two_files());
  bad_magic[0] ^= 1;
  std::string too_long = wire(two_files());
  store_u32(reinterpret_cast<unsigned char*>(too_long.data()) + 8, MAX_DATA + 1);
  std::string cut = wire(two_files());
  cut.resize(cut.size() - 6);  // ends half-way through the last header
  for (const std::string& bytes : {bad_magic, too_long, cut}) {
    tally t = run(bytes);
    EXPECT_GT(t.counts.errors, 0u);
  }
  EXPECT_TRUE(run(bad_magic).broken);
  EXPECT_TRUE(run(too_long).broken);
}

}  // namespace
