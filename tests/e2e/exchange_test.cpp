// The packet exchange as the real client does it: bytes on the wire and every way a reply can go
// wrong.
#include <gtest/gtest.h>

#include "tests/e2e/e2e.h"

namespace {

TEST(Exchange, EveryRequestCarriesTheMagicAndItsPayloadLength) {
  temp_dir tree;
  std::string file = tree.file("a.txt", "hello");
  script_server server;
  client_result result = upload(server, tree.root());
  ASSERT_EQ(result.exit_status, 0) << result.output;
  const auto& requests = server.finish();
  ASSERT_EQ(conversation(requests), "NIDE");
  std::string name = sent_name(file);
  // The entries pair by index with the four requests of "NIDE", so the ASSERT above must stop the
  // test first if the count differs, or lengths[i] could run past the array. The name counts one
  // byte more than its text for the terminating zero, "hello" gives 5, and the end request carries
  // nothing.
  const std::uint32_t lengths[] = {static_cast<std::uint32_t>(name.size() + 1), INFO_SIZE, 5, 0};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].magic, PACKET_MAGIC) << i;
    EXPECT_EQ(requests[i].length, lengths[i]) << i;
    EXPECT_EQ(requests[i].payload.size(), lengths[i]) << i;
  }
  EXPECT_EQ(requests[2].text(), "hello");
}

TEST(Exchange, AReplyWhoseHeaderArrivesInPiecesIsAccepted) {
  temp_dir tree;
  tree.file("a.txt", "hello");
  // The script ignores the request index, so all four replies of the run arrive split, not just
  // the first.
  script_server server([](std::size_t, const recorded_request&) {
    reply_action split;
    split.kind = reply_action::SPLIT;
    return split;
  });
  client_result result = upload(server, tree.root());
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(conversation(server.finish()), "NIDE");
}

// Each broken reply to the name request fails the exchange, closes the connection, and nothing
// more reaches the server.
TEST(Exchange, ABrokenReplyClosesTheConnectionAndNothingMoreIsSent) {
  struct broken {
    const char* what;
    reply_action action;
  };
  reply_action wrong_magic, with_payload, partial, silent;
  wrong_magic.kind = reply_action::WRONG_MAGIC;
  with_payload.kind = reply_action::WITH_PAYLOAD;
  with_payload.payload_length = 4;
  partial.kind = reply_action::PARTIAL;
  partial.partial_bytes = 11;
  silent.kind = reply_action::SILENT;
  const broken cases[] = {{"wrong magic", wrong_magic},
                          {"a reply with a payload", with_payload},
                          {"11 of the 12 bytes", partial},
                          {"closed instead of answered", reply_action::close()},
                          {"no answer within the time-out", silent}};
  for (const auto& c : cases) {
    temp_dir tree;
    std::string file = tree.file("a.txt", "hello");
    // With a second file in the tree, a client that gave up only on the first file and went on
    // would show up as a second N or a second output line.
    tree.file("b.txt", "more");
    script_server server([&](std::size_t index, const recorded_request&) {
      return index == 0 ? c.action : reply_action::reply(0);
    });
    client_result result = upload(server, tree.root());
    // Either file may be listed first, so the message is matched only by its directory prefix and
    // its ending, not by a file name.
    std::string held = client_path(tree.root()) + client_separator();
    EXPECT_EQ(result.exit_status, 1) << c.what;
    ASSERT_EQ(result.lines().size(), 1u) << c.what << ": " << result.output;
    // rfind with position 0 can match only at the start of the line, so this is a starts-with
    // check.
    EXPECT_EQ(result.lines()[0].rfind(held, 0), 0u) << result.output;
    EXPECT_NE(result.output.find(": error sending file name."), std::string::npos) << c.what;
    EXPECT_EQ(conversation(server.finish()), "N") << c.what;
  }
}

}  // namespace
