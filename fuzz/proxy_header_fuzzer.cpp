// kelt-recv's reading of a PROXY header from any bytes a proxy's address sends: no crash, no
// read past the input, and a header taken whole is never longer than the input or the limit, and
// reads the same with more bytes after it. The same bytes read as the TLVs after a header's
// addresses: a certificate name is never longer than them and never holds a control character.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "receiver/service/proxy_protocol.h"

static void fail(const char* what) {
  std::fprintf(stderr, "proxy_header_fuzzer: %s\n", what);
  std::abort();
}

static void check_tlvs(const std::vector<unsigned char>& bytes) {
  proxy_tlvs parsed = parse_proxy_tlvs(bytes);
  if (parsed.fault != nullptr && parsed.tls) fail("TLVs both broken and read");
  if (!parsed.tls) return;
  if (parsed.tls->common_name && parsed.tls->common_name->size() + 11 > bytes.size())
    fail("a certificate name longer than its TLVs");
  for (char c : verified_certificate(*parsed.tls))
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) fail("a control character believed");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input, so that the sanitizer sees any read past it.
  std::vector<unsigned char> bytes(data, data + size);
  check_tlvs(bytes);
  proxy_result result = parse_proxy_header(bytes);
  if (result.status != proxy_parse::done) return 0;
  if (result.size == 0 || result.size > size || result.size > PROXY_HEADER_MAX)
    fail("a header longer than its input or the limit");
  if (result.source && result.source->address.empty()) fail("a client without an address");
  if (result.source && result.source->certificate.size() + 11 > result.size &&
      !result.source->certificate.empty())
    fail("a certificate name longer than its header");
  std::vector<unsigned char> longer(bytes.begin(), bytes.begin() + result.size);
  longer.insert(longer.end(), {'A', 'B', 'C'});
  proxy_result again = parse_proxy_header(longer);
  if (again.status != proxy_parse::done || again.size != result.size)
    fail("the bytes after a header change how it reads");
  return 0;
}
