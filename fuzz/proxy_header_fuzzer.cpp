// kelt-recv's reading of a PROXY header from any bytes a proxy's address sends: no crash, no
// read past the input, and a header taken whole is never longer than the input or the limit, and
// reads the same with more bytes after it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "receiver/proxy_protocol.h"

static void fail(const char* what) {
  std::fprintf(stderr, "proxy_header_fuzzer: %s\n", what);
  std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input, so that the sanitizer sees any read past it.
  std::vector<unsigned char> bytes(data, data + size);
  proxy_result result = parse_proxy_header(bytes);
  if (result.status != proxy_parse::done) return 0;
  if (result.size == 0 || result.size > size || result.size > PROXY_HEADER_MAX)
    fail("a header longer than its input or the limit");
  if (result.source && result.source->address.empty()) fail("a client without an address");
  std::vector<unsigned char> longer(bytes.begin(), bytes.begin() + result.size);
  longer.insert(longer.end(), {'A', 'B', 'C'});
  proxy_result again = parse_proxy_header(longer);
  if (again.status != proxy_parse::done || again.size != result.size)
    fail("the bytes after a header change how it reads");
  return 0;
}
