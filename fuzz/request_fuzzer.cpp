// kelt-recv's reading of whatever a client sends. The input is a client's whole byte stream, cut
// into requests as the receiver cuts it: a header, then the payload it announces. Every request
// is parsed, its time and name are read as the receiver reads them, and a session (counting, not
// storing) takes it. What must hold for any input: a header is refused exactly when its magic is
// wrong or its length exceeds one packet; a parsed request never points outside its payload; the
// session answers every request with a known status.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "receiver/conversation/local_time.h"
#include "receiver/conversation/name_map.h"
#include "receiver/conversation/request.h"
#include "receiver/conversation/session.h"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "request_fuzzer: %s\n", what);
  std::abort();
}

const oem_decoder& decoder() {
  static oem_decoder cp437(437);
  return cp437;
}

bool inside(const void* begin, std::size_t size, std::span<const unsigned char> payload) {
  auto* p = static_cast<const unsigned char*>(begin);
  return size == 0 || (p >= payload.data() && p + size <= payload.data() + payload.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!decoder().valid()) fail("no converter for code page 437");
  receiver_context context{decoder(), {}, true};
  session conversation(context);

  std::size_t at = 0;
  while (size - at >= HEADER_SIZE) {
    header_result header = parse_header(data + at);
    bool bad_magic = load_u32(data + at) != PACKET_MAGIC;
    bool too_long = load_u32(data + at + 8) > MAX_DATA;
    if ((header.fault != nullptr) != (bad_magic || too_long)) fail("header judged wrongly");
    at += HEADER_SIZE;
    if (header.fault != nullptr) break;

    // A stream that ends inside a payload gives the parser fewer bytes than announced.
    std::size_t available = size - at < header.header.length ? size - at : header.header.length;
    std::span<const unsigned char> payload(data + at, available);
    at += available;
    request_result parsed = parse_request(header.header, payload);
    if (parsed.fault != nullptr) {
      if (available == header.header.length && parsed.req.kind == request_kind::data)
        fail("a whole data request refused");
      break;
    }
    if (available != header.header.length) fail("a short payload accepted");

    const request& req = parsed.req;
    if (!inside(req.name.data(), req.name.size(), payload) ||
        !inside(req.data.data(), req.data.size(), payload))
      fail("a view outside the payload");
    if (req.kind == request_kind::name) map_oem_name(decoder(), req.name);
    if (req.kind == request_kind::info) announced_time(req.info);

    session_reply reply = conversation.handle(req);
    if (reply.status != REPLY_OK && reply.status != REPLY_FAIL && reply.status != REPLY_SKIP)
      fail("an unknown reply status");
  }
  conversation.close("fuzz input ended");
  return 0;
}
