#include "receiver/proxy_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"
#include "wire.h"

namespace fs = std::filesystem;

namespace {

const std::string V2 = std::string("\r\n\r\n\0\r\nQUIT\n", 12);

std::string be16(unsigned value) {
  return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

// A version 2 header: PROXY (or LOCAL) over TCP/IPv4 from `source` port `port`, with `extra`
// bytes of TLVs after the addresses (one to be passed over, of type NOOP; at least 3 bytes).
std::string v2_tcp4(const std::string& source, unsigned port, bool local = false,
                    std::size_t extra = 0) {
  std::string tlvs = extra == 0 ? "" : '\x04' + be16(extra - 3) + std::string(extra - 3, 'T');
  return V2 + (local ? '\x20' : '\x21') + '\x11' + be16(12 + extra) + source +
         std::string("\x7f\x00\x00\x01", 4) + be16(port) + be16(9000) + tlvs;
}

proxy_result parse(const std::string& bytes) {
  return parse_proxy_header({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

TEST(proxy_header, names_the_client_or_nobody_and_takes_exactly_its_own_bytes) {
  struct {
    std::string bytes;
    std::size_t size;
    std::string client;  // ADDR:PORT, or "" when the header names nobody
  } cases[] = {
      {"PROXY TCP4 10.1.2.3 127.0.0.1 4444 9000\r\nNAME...", 41, "10.1.2.3:4444"},
      {"PROXY TCP6 2001:db8::1 ::1 5 9000\r\n", 35, "2001:db8::1:5"},
      {"PROXY UNKNOWN\r\n", 15, ""},
      {"PROXY UNKNOWN 1.2.3.4 5.6.7.8 1 2\r\nx", 35, ""},
      {v2_tcp4("\x0a\x01\x02\x03", 4444) + "NAME", 28, "10.1.2.3:4444"},
      {v2_tcp4(std::string("\xc0\xa8\x00\x01", 4), 1, false, 7), 35, "192.168.0.1:1"},
      {v2_tcp4("\x0a\x01\x02\x03", 4444, true), 28, ""},  // LOCAL: a health check
  };
  for (const auto& c : cases) {
    proxy_result result = parse(c.bytes);
    ASSERT_EQ(result.status, proxy_parse::done)
        << c.bytes << ": " << (result.fault ? result.fault : "");
    EXPECT_EQ(result.size, c.size) << c.bytes;
    std::string client =
        result.source ? result.source->address + ":" + std::to_string(result.source->port) : "";
    EXPECT_EQ(client, c.client) << c.bytes;
  }
  EXPECT_EQ(parse("PROXY TCP4 10.1.2.3 127.0.0.1 4444 9000\r\n").source->ipv4, 0x0A010203u);
}

TEST(proxy_header, waits_for_the_rest_of_a_header_cut_short) {
  const std::string whole_v1 = "PROXY TCP4 10.1.2.3 127.0.0.1 4444 9000\r\n";
  const std::string whole_v2 = v2_tcp4("\x0a\x01\x02\x03", 4444);
  for (const std::string& whole : {whole_v1, whole_v2})
    for (std::size_t cut = 0; cut < whole.size(); ++cut)
      EXPECT_EQ(parse(whole.substr(0, cut)).status, proxy_parse::need_more) << cut;
}

TEST(proxy_header, refuses_what_is_no_header) {
  const std::string cases[] = {
      "NAME\0in\\a.txt",                                   // a client that speaks for itself
      "PROXY TCP4 10.1.2.3 127.0.0.1 4444\r\n",            // a field short
      "PROXY TCP4 10.1.2.300 127.0.0.1 4444 9000\r\n",     // no address
      "PROXY TCP4 10.1.2.3 127.0.0.1 65536 9000\r\n",      // no port
      "PROXY TCP4 10.1.2.3 127.0.0.1 4444 9000 more\r\n",  // a field too many
      "PROXY UDP4 10.1.2.3 127.0.0.1 4444 9000\r\n",       // not TCP
      "PROXY TCP4 10.1.2.3 127.0.0.1 4444 9000" + std::string(80, ' '),  // no line end in time
      V2 + '\x31' + '\x11' + be16(12) + std::string(12, '\0'),           // version 3
      V2 + '\x21' + '\x11' + be16(4) + std::string(4, '\0'),    // too short for IPv4 addresses
      V2 + '\x21' + '\x12' + be16(12) + std::string(12, '\0'),  // UDP
      V2 + '\x21' + '\x11' + be16(600),                         // longer than any header taken
  };
  for (const std::string& bytes : cases) {
    proxy_result result = parse(bytes);
    EXPECT_EQ(result.status, proxy_parse::bad) << bytes;
    EXPECT_NE(result.fault, nullptr);
  }
}

// Behind a proxy every connection comes from its address: the receiver judges, counts and names
// each by the client the header names.
TEST(proxy_header, the_receiver_serves_the_relayed_client_by_its_own_address) {
  temp_dir scratch;
  fs::path root = scratch.path() / "root";
  receiver_process receiver({"--root", root.string(), "--proxy-protocol", "127.0.0.2", "--allow",
                             "10.0.0.0/8", "--max-per-address", "1"});
  EXPECT_NE(receiver.settings_line().find(" allow=10.0.0.0/8 proxy-protocol=127.0.0.2/32"),
            std::string::npos)
      << receiver.settings_line();

  raw_client v1(receiver.port(), "127.0.0.2");
  ASSERT_TRUE(v1.send_bytes("PROXY TCP4 10.1.2.3 127.0.0.1 4444 9000\r\n"));
  ASSERT_TRUE(upload(v1, "\\one.txt", "1"));
  EXPECT_EQ(receiver.next_line(),
            "stored one.txt (1 bytes) from 10.1.2.3:4444 via " + v1.local_address());

  raw_client same_client(receiver.port(), "127.0.0.2");  // over its limit of one
  ASSERT_TRUE(same_client.send_bytes(v2_tcp4("\x0a\x01\x02\x03", 5555)));
  EXPECT_TRUE(same_client.closed_by_peer());

  raw_client v2(receiver.port(), "127.0.0.2");
  ASSERT_TRUE(v2.send_bytes(v2_tcp4("\x0a\x09\x09\x09", 7777)));
  ASSERT_TRUE(upload(v2, "\\two.txt", "2"));
  EXPECT_EQ(receiver.next_line(),
            "stored two.txt (1 bytes) from 10.9.9.9:7777 via " + v2.local_address());

  raw_client outside(receiver.port(), "127.0.0.2");
  ASSERT_TRUE(outside.send_bytes("PROXY TCP4 192.168.1.1 127.0.0.1 1 9000\r\n"));
  EXPECT_TRUE(outside.closed_by_peer());
  raw_client no_header(receiver.port(), "127.0.0.2");  // from the proxy, speaking for itself
  ASSERT_TRUE(no_header.send_request(PKT_NAME, name_payload("\\three.txt")));
  EXPECT_TRUE(no_header.closed_by_peer());
  raw_client direct(receiver.port(), "127.0.0.1");  // not a proxy, and not allowed
  EXPECT_TRUE(direct.closed_by_peer());

  EXPECT_EQ(receiver.stop(SIGTERM), 0);
  std::string errors = receiver.error_output();
  for (const std::string& expected : {
           "from 10.1.2.3:5555 via " + same_client.local_address() +
               ": refused: too many connections from this address",
           "from 192.168.1.1:1 via " + outside.local_address() + ": refused: not in the allow list",
           "from " + no_header.local_address() + ": closed: no PROXY header from a proxy",
           "from " + direct.local_address() + ": refused: not in the allow list",
       })
    EXPECT_NE(errors.find(expected), std::string::npos) << expected << "\n" << errors;
  EXPECT_EQ(list_tree(root), (std::vector<std::string>{"one.txt", "two.txt"}));
}

}  // namespace
