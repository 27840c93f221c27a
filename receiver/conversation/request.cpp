/*
 * Translates between packet bytes and request structures, keeping no state. The header is parsed
 * first, because its length tells the caller how much payload to read; the payload is then checked
 * against the layout its code demands. Only layout is judged here, while order and meaning are
 * left to the session.
 */
#include "receiver/conversation/request.h"

namespace {

std::int32_t load_i32(const unsigned char* p) { return static_cast<std::int32_t>(load_u32(p)); }

// Reads seven 4-byte fields, offsets 0 to 24, so the caller must have made sure of 28 bytes. Dates
// pass unchecked; announced_time rejects a month 13.
file_info read_info(const unsigned char* p) {
  file_info info;
  info.size = load_u32(p);
  info.year = load_i32(p + 4);
  info.month = load_i32(p + 8);
  info.day = load_i32(p + 12);
  info.hour = load_i32(p + 16);
  info.minute = load_i32(p + 20);
  info.second = load_i32(p + 24);
  return info;
}

}  // namespace

header_result parse_header(const unsigned char* bytes) {
  header_result result;
  if (load_u32(bytes) != PACKET_MAGIC) {
    result.fault = "wrong magic";
    return result;
  }
  result.header.code = load_i32(bytes + 4);
  result.header.length = load_u32(bytes + 8);
  if (result.header.length > MAX_DATA) result.fault = "payload longer than 61440 bytes";
  return result;
}

request_result parse_request(const request_header& header, std::span<const unsigned char> payload) {
  request_result result;
  request& req = result.req;
  req.code = header.code;
  if (payload.size() != header.length) {
    result.fault = "payload size differs from its header";
    return result;
  }
  switch (header.code) {
    case PKT_NAME:
      // The empty test comes first, since back() needs at least one byte. A lone zero passes as an
      // empty name, which map_name refuses.
      if (payload.empty() || payload.back() != 0) {
        result.fault = "name without its terminating zero";
        return result;
      }
      req.kind = request_kind::name;
      req.name =
          std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size() - 1);
      break;
    case PKT_INFO:
      if (payload.size() != INFO_SIZE) {
        result.fault = "file information not 28 bytes";
        return result;
      }
      req.kind = request_kind::info;
      req.info = read_info(payload.data());
      break;
    case PKT_DATA:
      req.kind = request_kind::data;
      req.data = payload;
      break;
    case PKT_END:
      if (!payload.empty()) {
        result.fault = "end marker with a payload";
        return result;
      }
      req.kind = request_kind::end;
      break;
    default:
      // Not a fault: the session answers it as out of order, using the code kept in `req.code`.
      req.kind = request_kind::unknown;
      break;
  }
  return result;
}

void build_reply(unsigned char* bytes, std::int32_t status) {
  store_u32(bytes, PACKET_MAGIC);
  store_u32(bytes + 4, static_cast<std::uint32_t>(status));
  store_u32(bytes + 8, 0);
}
