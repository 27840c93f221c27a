// The clients kelt is measured against. Each sends, for every file in a list made beforehand,
// the conversation kelt holds (name, info, data chunks, end) to the sink on 127.0.0.1, with the
// same names kelt sends for an empty prefix: '\' and the path with '/' turned into '\'.
//
//   bench_yardstick MODE PORT LIST
//
//   yardstick  opens, stats and reads each file, reading every chunk straight after the request
//              header and sending each request with one send; nothing else.
//   floor      the same requests with no file opened or read: sizes from the list, data from
//              memory (stamped as the sink expects).
//   raw        the floor's bytes as one stream, gathered into large writes, without waiting for
//              any reply.
//
// LIST holds one "size<TAB>path" line per file.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "stamp.h"
#include "tally.h"
#include "transport/packet.h"

namespace {

struct list_entry {
  std::string path;
  std::string name;  // the name payload, terminating zero included
  std::uint64_t size;
};

bool load_list(const char* file, std::vector<list_entry>& entries) {
  std::FILE* in = std::fopen(file, "r");
  if (!in) return false;
  char line[8192];
  while (std::fgets(line, sizeof line, in)) {
    char* tab = std::strchr(line, '\t');
    if (!tab) continue;
    list_entry entry;
    entry.size = std::strtoull(line, nullptr, 10);
    entry.path.assign(tab + 1, std::strcspn(tab + 1, "\n"));
    entry.name = "\\" + entry.path;
    for (char& c : entry.name) c = c == '/' ? '\\' : c;
    entry.name.push_back('\0');
    entries.push_back(std::move(entry));
  }
  std::fclose(in);
  return true;
}

int connect_loopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return -1;
  }
  return s;
}

packet g_request;

// One request with one send, then its 12-byte reply, which must be status 0 with no payload.
bool exchange(int s, std::int32_t code, std::uint32_t length) {
  set_packet_magic(g_request);
  set_packet_code(g_request, code);
  set_packet_length(g_request, length);
  std::size_t total = HEADER_SIZE + length;
  if (send(s, g_request.bytes, total, MSG_NOSIGNAL) != static_cast<ssize_t>(total)) return false;
  unsigned char reply[HEADER_SIZE];
  if (recv(s, reply, sizeof reply, MSG_WAITALL) != static_cast<ssize_t>(sizeof reply)) return false;
  return load_u32(reply) == PACKET_MAGIC && load_u32(reply + 4) == 0 && load_u32(reply + 8) == 0;
}

bool send_name(int s, const list_entry& entry) {
  std::memcpy(packet_payload(g_request), entry.name.data(), entry.name.size());
  return exchange(s, PKT_NAME, static_cast<std::uint32_t>(entry.name.size()));
}

void put_info(std::uint64_t size, const std::tm& local) {
  const int fields[7] = {static_cast<int>(size), local.tm_year + 1900, local.tm_mon + 1,
                         local.tm_mday,          local.tm_hour,        local.tm_min,
                         local.tm_sec & ~1};
  for (int i = 0; i < 7; ++i) {
    store_u32(packet_payload(g_request) + 4 * i, static_cast<std::uint32_t>(fields[i]));
  }
}

bool send_file_read(int s, const list_entry& entry) {
  int fd = open(entry.path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat status;
  bool ok = send_name(s, entry) && fstat(fd, &status) == 0;
  if (ok) {
    std::tm local;
    localtime_r(&status.st_mtime, &local);
    put_info(static_cast<std::uint64_t>(status.st_size), local);
    ok = exchange(s, PKT_INFO, INFO_SIZE);
  }
  while (ok) {
    ssize_t got = read(fd, packet_payload(g_request), MAX_DATA);
    if (got <= 0) break;
    ok = exchange(s, PKT_DATA, static_cast<std::uint32_t>(got));
  }
  close(fd);
  return ok && exchange(s, PKT_END, 0);
}

bool send_file_floor(int s, const list_entry& entry) {
  static const std::tm FIXED_TIME = [] {
    std::tm t{};
    t.tm_year = 124;
    t.tm_mday = 1;
    return t;
  }();
  bool ok = send_name(s, entry);
  if (ok) {
    put_info(entry.size, FIXED_TIME);
    ok = exchange(s, PKT_INFO, INFO_SIZE);
  }
  std::uint64_t key = content_key(entry.name);
  for (std::uint64_t offset = 0; ok && offset < entry.size; offset += MAX_DATA) {
    auto length =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(MAX_DATA, entry.size - offset));
    stamp_chunk(packet_payload(g_request), length, key, offset);
    ok = exchange(s, PKT_DATA, length);
  }
  return ok && exchange(s, PKT_END, 0);
}

// Gathers the raw stream's pieces into one writev call per batch. Small pieces are copied into
// an arena; the bodies of data chunks point at one shared buffer.
class raw_stream {
 public:
  explicit raw_stream(int s) : s_(s), arena_(ARENA_SIZE), body_(MAX_DATA, 0x5a) {}

  bool put_request(std::int32_t code, const void* payload, std::uint32_t length) {
    unsigned char* header = reserve(HEADER_SIZE + length);
    if (!header) return false;
    store_u32(header, PACKET_MAGIC);
    store_u32(header + 4, static_cast<std::uint32_t>(code));
    store_u32(header + 8, length);
    if (length > 0) std::memcpy(header + HEADER_SIZE, payload, length);
    return add(header, HEADER_SIZE + length);
  }

  bool put_data(std::uint64_t key, std::uint64_t offset, std::uint32_t length) {
    if (length <= 2 * STAMP_SIZE) {
      unsigned char chunk[2 * STAMP_SIZE];
      fill_content(chunk, length, key, offset);
      return put_request(PKT_DATA, chunk, length);
    }
    unsigned char* head = reserve(HEADER_SIZE + 2 * STAMP_SIZE);
    if (!head) return false;
    store_u32(head, PACKET_MAGIC);
    store_u32(head + 4, static_cast<std::uint32_t>(PKT_DATA));
    store_u32(head + 8, length);
    unsigned char* tail = head + HEADER_SIZE + STAMP_SIZE;
    fill_content(head + HEADER_SIZE, STAMP_SIZE, key, offset);
    fill_content(tail, STAMP_SIZE, key, offset + length - STAMP_SIZE);
    return add(head, HEADER_SIZE + STAMP_SIZE) && add(body_.data(), length - 2 * STAMP_SIZE) &&
           add(tail, STAMP_SIZE);
  }

  bool flush() {
    std::size_t first = 0;
    while (first < pieces_.size()) {
      int count = static_cast<int>(std::min<std::size_t>(pieces_.size() - first, IOV_BATCH));
      ssize_t sent = writev(s_, pieces_.data() + first, count);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      auto left = static_cast<std::size_t>(sent);
      while (left > 0 && left >= pieces_[first].iov_len) left -= pieces_[first++].iov_len;
      if (left > 0) {
        pieces_[first].iov_base = static_cast<unsigned char*>(pieces_[first].iov_base) + left;
        pieces_[first].iov_len -= left;
      }
    }
    pieces_.clear();
    pending_ = 0;
    used_ = 0;
    return true;
  }

 private:
  static constexpr std::size_t ARENA_SIZE = 1 << 18;
  static constexpr std::size_t BATCH_BYTES = 1 << 16;  // how much one flush moves, about
  static constexpr std::size_t IOV_BATCH = 1024;

  unsigned char* reserve(std::size_t size) {
    if ((used_ + size > arena_.size() || pending_ >= BATCH_BYTES ||
         pieces_.size() + 3 > IOV_BATCH) &&
        !flush()) {
      return nullptr;
    }
    unsigned char* place = arena_.data() + used_;
    used_ += size;
    return place;
  }

  bool add(const unsigned char* data, std::size_t size) {
    pieces_.push_back({const_cast<unsigned char*>(data), size});
    pending_ += size;
    return true;
  }

  int s_;
  std::vector<unsigned char> arena_;
  std::vector<unsigned char> body_;
  std::vector<iovec> pieces_;
  std::size_t pending_ = 0;
  std::size_t used_ = 0;
};

bool send_raw(int s, const std::vector<list_entry>& entries) {
  // With the sink on the same CPU, a large send buffer lets megabytes pile up between the ends and
  // both copies miss the cache: 64 KiB (the system doubles it) streams a third faster than 4 MiB.
  int buffer_size = 64 * 1024;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  if (send(s, RAW_MARKER, sizeof RAW_MARKER, MSG_NOSIGNAL) != sizeof RAW_MARKER) return false;
  raw_stream stream(s);
  unsigned char info[INFO_SIZE] = {};
  for (const list_entry& entry : entries) {
    store_u32(info, static_cast<std::uint32_t>(entry.size));
    if (!stream.put_request(PKT_NAME, entry.name.data(),
                            static_cast<std::uint32_t>(entry.name.size())) ||
        !stream.put_request(PKT_INFO, info, INFO_SIZE)) {
      return false;
    }
    std::uint64_t key = content_key(entry.name);
    for (std::uint64_t offset = 0; offset < entry.size; offset += MAX_DATA) {
      auto length =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(MAX_DATA, entry.size - offset));
      if (!stream.put_data(key, offset, length)) return false;
    }
    if (!stream.put_request(PKT_END, nullptr, 0)) return false;
  }
  return stream.flush();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_yardstick yardstick|floor|raw PORT LIST\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode != "yardstick" && mode != "floor" && mode != "raw") {
    std::fprintf(stderr, "bench_yardstick: unknown mode %s\n", argv[1]);
    return 2;
  }
  std::vector<list_entry> entries;
  if (!load_list(argv[3], entries)) {
    std::fprintf(stderr, "bench_yardstick: cannot read %s\n", argv[3]);
    return 1;
  }
  int s = connect_loopback(std::atoi(argv[2]));
  if (s < 0) {
    std::fprintf(stderr, "bench_yardstick: cannot connect to port %s\n", argv[2]);
    return 1;
  }
  bool ok = true;
  if (mode == "raw") {
    ok = send_raw(s, entries);
  } else {
    for (const list_entry& entry : entries) {
      ok = mode == "yardstick" ? send_file_read(s, entry) : send_file_floor(s, entry);
      if (!ok) break;
    }
  }
  shutdown(s, SHUT_RDWR);
  close(s);
  if (!ok) {
    std::fprintf(stderr, "bench_yardstick: %s run failed: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}
