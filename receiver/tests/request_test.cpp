#include "receiver/conversation/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lays out magic, code and length at offsets 0, 4 and 8 without checking them, so that tests can
// build broken headers too.
std::vector<unsigned char> header_bytes(std::uint32_t magic, std::int32_t code,
                                        std::uint32_t length) {
  std::vector<unsigned char> bytes(HEADER_SIZE);
  store_u32(bytes.data(), magic);
  store_u32(bytes.data() + 4, static_cast<std::uint32_t>(code));
  store_u32(bytes.data() + 8, length);
  return bytes;
}

// The length is taken from the payload, so the two always agree here; faults come from the
// content.
request_result parse(std::int32_t code, const std::string& payload) {
  request_header header{code, static_cast<std::uint32_t>(payload.size())};
  return parse_request(header,
                       {reinterpret_cast<const unsigned char*>(payload.data()), payload.size()});
}

TEST(ParseHeader, AcceptsTheMagicAndLengthsUpToThePayloadArea) {
  auto bytes = header_bytes(PACKET_MAGIC, PKT_DATA, MAX_DATA);
  header_result result = parse_header(bytes.data());
  EXPECT_EQ(result.fault, nullptr);
  EXPECT_EQ(result.header.code, PKT_DATA);
  EXPECT_EQ(result.header.length, MAX_DATA);
}

TEST(ParseHeader, FaultsAWrongMagicOrALengthOverThePayloadArea) {
  struct {
    std::uint32_t magic;
    std::uint32_t length;
  } cases[] = {{0x46332211, 0}, {0, 0}, {PACKET_MAGIC, MAX_DATA + 1}, {PACKET_MAGIC, 0xFFFFFFFF}};
  for (const auto& c : cases) {
    auto bytes = header_bytes(c.magic, PKT_NAME, c.length);
    EXPECT_NE(parse_header(bytes.data()).fault, nullptr) << c.magic << " " << c.length;
  }
}

TEST(ParseRequest, FaultsPayloadsThatBreakTheRequestLayout) {
  struct {
    std::int32_t code;
    std::string payload;
  } cases[] = {
      {PKT_NAME, ""},
      {PKT_NAME, "a.txt"},
      {PKT_INFO, std::string(27, '\0')},
      {PKT_INFO, std::string(29, '\0')},
      {PKT_END, "x"},
  };
  for (const auto& c : cases)
    EXPECT_NE(parse(c.code, c.payload).fault, nullptr) << c.code << " " << c.payload.size();
}

TEST(ParseRequest, ReadsANameUpToItsTerminatingZeroKeepingInnerZeros) {
  // The parsed name is a view into the payload, which must outlive it.
  const std::string plain_payload("in\\a.txt\0", 9);
  request_result plain = parse(PKT_NAME, plain_payload);
  ASSERT_EQ(plain.fault, nullptr);
  EXPECT_EQ(plain.req.kind, request_kind::name);
  EXPECT_EQ(plain.req.name, "in\\a.txt");

  const std::string inner_payload("a\0b\0", 4);
  request_result inner = parse(PKT_NAME, inner_payload);
  ASSERT_EQ(inner.fault, nullptr);
  EXPECT_EQ(inner.req.name, std::string_view("a\0b", 3));
}

TEST(ParseRequest, ReadsTheSevenLittleEndianFieldsOfAnInfo) {
  std::string payload(INFO_SIZE, '\0');
  auto* p = reinterpret_cast<unsigned char*>(payload.data());
  const std::uint32_t fields[7] = {0xFFFFFFFE, 2024, 2, 29, 23, 59, 58};
  for (int i = 0; i < 7; ++i) store_u32(p + 4 * i, fields[i]);
  request_result result = parse(PKT_INFO, payload);
  ASSERT_EQ(result.fault, nullptr);
  EXPECT_EQ(result.req.kind, request_kind::info);
  const file_info& info = result.req.info;
  EXPECT_EQ(info.size, 0xFFFFFFFEu);
  EXPECT_EQ(info.year, 2024);
  EXPECT_EQ(info.month, 2);
  EXPECT_EQ(info.day, 29);
  EXPECT_EQ(info.hour, 23);
  EXPECT_EQ(info.minute, 59);
  EXPECT_EQ(info.second, 58);
}

TEST(ParseRequest, PassesDataEndAndUnknownCodesThrough) {
  request_result data = parse(PKT_DATA, std::string("\0\xff", 2));
  ASSERT_EQ(data.fault, nullptr);
  EXPECT_EQ(data.req.kind, request_kind::data);
  EXPECT_EQ(data.req.data.size(), 2u);

  EXPECT_EQ(parse(PKT_END, "").req.kind, request_kind::end);

  request_result unknown = parse(77, "anything");
  EXPECT_EQ(unknown.fault, nullptr);
  EXPECT_EQ(unknown.req.kind, request_kind::unknown);
  EXPECT_EQ(unknown.req.code, 77);
}

TEST(BuildReply, IsABareHeaderWithTheStatus) {
  unsigned char bytes[HEADER_SIZE];
  build_reply(bytes, REPLY_SKIP);
  const unsigned char expected[HEADER_SIZE] = {0x46, 0x33, 0x22, 0x11, 0xFE, 0xFF,
                                               0xFF, 0xFF, 0,    0,    0,    0};
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + HEADER_SIZE),
            std::vector<unsigned char>(expected, expected + HEADER_SIZE));
}

}  // namespace
