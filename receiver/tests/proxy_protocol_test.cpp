#include "receiver/service/proxy_protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "receiver/conversation/name_map.h"
#include "stored_files.h"
#include "tests/support/raw_client.h"
#include "tests/support/receiver_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

const std::string V2 = std::string("\r\n\r\n\0\r\nQUIT\n", 12);

std::string be16(std::size_t value) {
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

std::string be32(std::uint32_t value) { return be16(value >> 16) + be16(value & 0xFFFF); }

std::string tlv(char type, const std::string& value) {
  return type + be16(static_cast<unsigned>(value.size())) + value;
}

// The SSL TLV a TLS-ending proxy sends: the client bits, the verify result, the sub-TLVs.
std::string ssl(unsigned client, std::uint32_t verify, const std::string& sub_tlvs) {
  return tlv('\x20', static_cast<char>(client) + be32(verify) + sub_tlvs);
}
std::string common_name(const std::string& name) { return tlv('\x22', name); }
const std::string TLS_VERSION = tlv('\x21', "TLSv1.3");

// A version 2 header from 10.1.2.3 port 4444 over IPv4 (or 2001:db8::1 over IPv6) with `tlvs`.
std::string v2_with(const std::string& tlvs, bool ipv6 = false) {
  std::string addresses =
      ipv6 ? std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + '\x01' +
                 std::string(15, '\0') + '\x01' + be16(4444) + be16(9000)
           : std::string("\x0a\x01\x02\x03\x7f\x00\x00\x01", 8) + be16(4444) + be16(9000);
  return V2 + '\x21' + (ipv6 ? '\x21' : '\x11') +
         be16(static_cast<unsigned>(addresses.size() + tlvs.size())) + addresses + tlvs;
}

proxy_tlvs parse_tlvs(const std::string& bytes) {
  return parse_proxy_tlvs({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

TEST(ProxyHeader, NamesTheClientOrNobodyAndTakesExactlyItsOwnBytes) {
  struct {
    std::string bytes;
    std::size_t size;
    std::string client;  // ADDR:PORT, or "" when the header names nobody
  } cases[] = {
      {"PROXY TCP4 10.1.2.3 127.0.0.1 4444 9000\r\nNAME...", 41, "10.1.2.3:4444"},
      {"PROXY TCP6 2001:db8::1 ::1 5 9000\r\n", 35, "2001:db8::1:5"},
      // One client, one name, however its address is written.
      {"PROXY TCP6 2001:0DB8:0:0::0001 ::1 5 9000\r\n", 43, "2001:db8::1:5"},
      // An IPv4-mapped address is the IPv4 client, not a second name for it.
      {"PROXY TCP6 ::ffff:10.7.7.7 ::1 5 9000\r\n", 39, "10.7.7.7:5"},
      {"PROXY TCP6 ::FFFF:0a07:0707 ::1 5 9000\r\n", 40, "10.7.7.7:5"},
      {"PROXY TCP6 ::10.7.7.7 ::1 5 9000\r\n", 34, "::10.7.7.7:5"},  // IPv4-compatible: not
      {V2 + '\x21' + '\x21' + be16(36) + std::string(10, '\0') + "\xff\xff\x0a\x07\x07\x07" +
           std::string(16, '\0') + be16(5) + be16(9000),
       52, "10.7.7.7:5"},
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
  EXPECT_EQ(parse("PROXY TCP6 ::ffff:10.7.7.7 ::1 5 9000\r\n").source->ipv4, 0x0A070707u);
  EXPECT_EQ(parse("PROXY TCP6 2001:db8::1 ::1 5 9000\r\n").source->ipv4, std::nullopt);
}

TEST(ProxyHeader, WaitsForTheRestOfAHeaderCutShort) {
  const std::string whole_v1 = "PROXY TCP4 10.1.2.3 127.0.0.1 4444 9000\r\n";
  const std::string whole_v2 = v2_tcp4("\x0a\x01\x02\x03", 4444);
  const std::string with_certificate = v2_with(ssl(7, 0, TLS_VERSION + common_name("shop-01")));
  for (const std::string& whole : {whole_v1, whole_v2, with_certificate})
    for (std::size_t cut = 0; cut < whole.size(); ++cut)
      EXPECT_EQ(parse(whole.substr(0, cut)).status, proxy_parse::need_more) << cut;
}

TEST(ProxyHeader, RefusesWhatIsNoHeader) {
  const std::string cases[] = {
      "NAME\0in\\a.txt",                                   // a client that speaks for itself
      "PROXY TCP4 10.1.2.3 127.0.0.1 4444\r\n",            // a field short
      "PROXY TCP4 10.1.2.300 127.0.0.1 4444 9000\r\n",     // no address
      "PROXY TCP4 10.1.2.3 127.0.0.1 65536 9000\r\n",      // no port
      "PROXY TCP4 10.1.2.3 127.0.0.1 4444 9000 more\r\n",  // a field too many
      "PROXY TCP4 10.1.1.5 10.0.0.1 1006 9000 \r\n",       // a blank before the line end
      "PROXY UDP4 10.1.2.3 127.0.0.1 4444 9000\r\n",       // not TCP
      "PROXY TCP4 10.1.2.3 127.0.0.1 4444 9000" + std::string(80, ' '),  // no line end in time
      V2 + '\x31' + '\x11' + be16(12) + std::string(12, '\0'),           // version 3
      V2 + '\x21' + '\x11' + be16(4) + std::string(4, '\0'),      // too short for IPv4 addresses
      V2 + '\x21' + '\x12' + be16(12) + std::string(12, '\0'),    // UDP
      V2 + '\x21' + '\x11' + be16(600),                           // longer than any header taken
      V2 + '\x21' + '\x31' + be16(216) + std::string(216, '\0'),  // a unix socket's addresses
      // Each field exactly one address or port: inet_pton stops at a zero byte, the field must
      // not go on after it.
      "PROXY TCP4 10.1.1.1\0\x1B[31mRED\nstored 127.0.0.1 1 2\r\n"s,
      "PROXY TCP4 10.1.1.1\0a 127.0.0.1 4444 9000\r\n"s,
      "PROXY TCP4 10.1.2.3 127.0.0.1\0 4444 9000\r\n"s,
      "PROXY TCP4 10.1.2.3 127.0.0.1 4444\0 9000\r\n"s,
      "PROXY TCP4 10.1.2.3x 127.0.0.1 4444 9000\r\n",
      "PROXY TCP4 10.1.2.3\t 127.0.0.1 4444 9000\r\n",
      "PROXY TCP4  10.1.2.3 127.0.0.1 4444 9000\r\n",    // an empty field
      "PROXY TCP4 010.1.2.3 127.0.0.1 4444 9000\r\n",    // not one way of writing an address
      "PROXY TCP4 2001:db8::1 127.0.0.1 4444 9000\r\n",  // IPv6 for TCP4
      "PROXY TCP6 10.1.2.3 ::1 4444 9000\r\n",           // and IPv4 for TCP6
      "PROXY TCP4 10.1.2.3 127.0.0.1 +4444 9000\r\n",
      "PROXY TCP4 10.1.2.3 127.0.0.1 04444 9000\r\n",
      "PROXY TCP4 10.1.2.3 127.0.0.1 4444 9000\r\r\n",
  };
  for (const std::string& bytes : cases) {
    proxy_result result = parse(bytes);
    EXPECT_EQ(result.status, proxy_parse::bad) << printable(bytes, true);
    EXPECT_NE(result.fault, nullptr);
  }
}

// A certificate name is believed only when the proxy says the client presented a certificate,
// on this connection or on the session it resumes, and that the certificate was verified.
TEST(ProxyTlvs, GiveACertificateNameOnlyWhenOneWasPresentedAndVerified) {
  constexpr unsigned SSL = PP2_CLIENT_SSL, CONN = PP2_CLIENT_CERT_CONN, SESS = PP2_CLIENT_CERT_SESS;
  const std::string shop = common_name("shop-01");
  const struct {
    const char* what;
    std::string tlvs;
    std::string certificate;
  } cases[] = {
      {"presented and verified", ssl(SSL | CONN | SESS, 0, TLS_VERSION + shop), "shop-01"},
      {"presented on this connection", ssl(SSL | CONN, 0, shop), "shop-01"},
      {"a resumed session", ssl(SSL | SESS, 0, shop + TLS_VERSION), "shop-01"},
      {"among other TLVs",
       tlv('\x04', "") + tlv('\x01', "h2") + ssl(SSL | CONN, 0, shop) + tlv('\x05', "id"),
       "shop-01"},
      {"no certificate presented: verify is 0 all the same", ssl(SSL, 0, shop), ""},
      {"not verified", ssl(SSL | CONN | SESS, 20, shop), ""},
      {"not verified, in the verify result's high byte", ssl(SSL | CONN, 0x01000000, shop), ""},
      {"no TLS at all", ssl(CONN, 0, shop), ""},
      {"no common name", ssl(SSL | CONN, 0, TLS_VERSION), ""},
      {"an empty common name", ssl(SSL | CONN, 0, common_name("")), ""},
      {"a zero byte in the name", ssl(SSL | CONN, 0, common_name(std::string("shop-01\0x", 9))),
       ""},
      {"a control character in the name", ssl(SSL | CONN, 0, common_name("shop\n01")), ""},
      {"no SSL TLV", tlv('\x22', "shop-01"), ""},  // a common name outside it is no such thing
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    proxy_tlvs parsed = parse_tlvs(c.tlvs);
    ASSERT_EQ(parsed.fault, nullptr) << c.what << ": " << parsed.fault;
    EXPECT_EQ(parsed.tls ? verified_certificate(*parsed.tls) : "", c.certificate) << c.what;
    proxy_result whole = parse(v2_with(c.tlvs) + "NAME");
    ASSERT_EQ(whole.status, proxy_parse::done) << c.what;
    EXPECT_EQ(whole.size, 28 + c.tlvs.size()) << c.what;
    EXPECT_EQ(whole.source->address, "10.1.2.3") << c.what;
    EXPECT_EQ(whole.source->certificate, c.certificate) << c.what;
    proxy_result six = parse(v2_with(c.tlvs, true));
    ASSERT_EQ(six.status, proxy_parse::done) << c.what;
    EXPECT_EQ(six.source->address, "2001:db8::1") << c.what;
    EXPECT_EQ(six.source->certificate, c.certificate) << c.what;
  }
  proxy_tlvs parsed = parse_tlvs(ssl(SSL | CONN, 0x12345678, shop));
  ASSERT_TRUE(parsed.tls);
  EXPECT_EQ(parsed.tls->verify, 0x12345678u);
  EXPECT_EQ(parsed.tls->client, SSL | CONN);
}

TEST(ProxyTlvs, ATlvCutShortOrLongerThanItsRoomSpoilsTheHeader) {
  const std::string shop = common_name("shop-01");
  const struct {
    const char* what;
    std::string tlvs;
    std::string fault;
  } cases[] = {
      {"one byte of a TLV", "\x20", "PROXY header with a TLV cut short"},
      {"two bytes of a TLV", std::string("\x20\x00", 2), "PROXY header with a TLV cut short"},
      {"a length past the header", "\x20" + be16(12) + std::string(5, '\0'),
       "PROXY header with a TLV longer than its room"},
      {"the longest length", ssl(1, 0, shop) + "\x04\xff\xff",
       "PROXY header with a TLV longer than its room"},
      {"an SSL TLV without its verify result", tlv('\x20', std::string("\x07\0\0\0", 4)),
       "PROXY header with an SSL TLV too short"},
      {"a sub-TLV past its SSL TLV",
       tlv('\x20', std::string("\x07\0\0\0\0", 5) + "\x22" + be16(50) + "shop-01"),
       "PROXY header with a TLV longer than its room"},
      {"a sub-TLV that claims the TLV after it",
       tlv('\x20', std::string("\x07\0\0\0\0", 5) + "\x22" + be16(9) + "shop-01") + tlv('\x04', ""),
       "PROXY header with a TLV longer than its room"},
      {"a sub-TLV cut short",
       tlv('\x20', std::string("\x07\0\0\0\0", 5) + std::string("\x22\x00", 2)),
       "PROXY header with a TLV cut short"},
      {"two SSL TLVs", ssl(7, 0, shop) + ssl(7, 0, common_name("shop-02")),
       "PROXY header with two SSL TLVs"},
      {"two names", ssl(7, 0, shop + common_name("shop-02")),
       "PROXY header with two certificate names"},
  };
  for (const auto& c : cases) {
    proxy_tlvs parsed = parse_tlvs(c.tlvs);
    EXPECT_EQ(parsed.fault ? parsed.fault : "", c.fault) << c.what;
    EXPECT_FALSE(parsed.tls) << c.what;
    proxy_result whole = parse(v2_with(c.tlvs) + "NAME");
    EXPECT_EQ(whole.status, proxy_parse::bad) << c.what;
    EXPECT_EQ(whole.fault ? whole.fault : "", c.fault) << c.what;
  }
  // A health check's header is not read past its command.
  EXPECT_EQ(
      parse(V2 + '\x20' + '\x11' + be16(14) + std::string(12, '\0') + std::string("\x20\x00", 2))
          .status,
      proxy_parse::done);
}

// Behind a proxy every connection comes from its address: the receiver judges, counts and names
// each by the client the header names.
TEST(ProxyHeader, TheReceiverServesTheRelayedClientByItsOwnAddress) {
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

  raw_client mapped(receiver.port(), "127.0.0.2");  // the same client, IPv4-mapped
  ASSERT_TRUE(mapped.send_bytes("PROXY TCP6 ::ffff:10.1.2.3 ::1 6666 9000\r\n"));
  EXPECT_TRUE(mapped.closed_by_peer());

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
           "from 10.1.2.3:6666 via " + mapped.local_address() +
               ": refused: too many connections from this address",
           "from 192.168.1.1:1 via " + outside.local_address() + ": refused: not in the allow list",
           "from " + no_header.local_address() + ": closed: no PROXY header from a proxy",
           "from " + direct.local_address() + ": refused: not in the allow list",
       })
    EXPECT_NE(errors.find(expected), std::string::npos) << expected << "\n" << errors;
  EXPECT_EQ(list_tree(root), (std::vector<std::string>{"one.txt", "two.txt"}));
}

// A proxy that is trusted still gets no byte of its header into a line unchecked: a field that is
// more than one address closes the connection, and each such "address" is no client of its own.
TEST(ProxyHeader, TheReceiverClosesAProxyLineWithMoreThanAnAddress) {
  temp_dir scratch;
  fs::path root = scratch.path() / "root";
  receiver_process receiver(
      {"--root", root.string(), "--proxy-protocol", "127.0.0.2", "--max-per-address", "1"});
  std::vector<std::unique_ptr<raw_client>> forged;
  for (char c : std::string("abcd")) {
    forged.push_back(std::make_unique<raw_client>(receiver.port(), "127.0.0.2"));
    ASSERT_TRUE(forged.back()->send_bytes("PROXY TCP4 10.1.1.1\0"s + c +
                                          "\x1B[31mRED\nstored\tFAKE 127.0.0.1 1 2\r\n"));
    EXPECT_EQ(forged.back()->exchange(PKT_NAME, name_payload(std::string("\\") + c)), std::nullopt);
  }
  raw_client real(receiver.port(), "127.0.0.2");
  ASSERT_TRUE(real.send_bytes("PROXY TCP4 10.1.1.1 127.0.0.1 4444 9000\r\n"));
  EXPECT_TRUE(upload(real, "\\real.txt", "r"));
  EXPECT_EQ(receiver.next_line(),
            "stored real.txt (1 bytes) from 10.1.1.1:4444 via " + real.local_address());
  EXPECT_EQ(receiver.stop(SIGTERM), 0);

  std::string errors = receiver.error_output();
  for (const auto& client : forged)
    EXPECT_NE(errors.find("from " + client->local_address() +
                          ": closed: malformed address in PROXY line\n"),
              std::string::npos)
        << errors;
  EXPECT_EQ(errors.find_first_of(std::string("\0\x1B\t", 3)), std::string::npos) << errors;
  EXPECT_EQ(errors.find("FAKE"), std::string::npos);
  EXPECT_EQ(list_tree(root), std::vector<std::string>{"real.txt"});
}

}  // namespace
