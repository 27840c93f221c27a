// Makes one data set for the bench: FILES files of SIZE bytes under ROOT/NAME, spread evenly over
// DIRS subdirectories (none when DIRS is 0), filled with the stamped contents the sink checks.
// Also writes ROOT/NAME.list (one "size<TAB>path" line per file, for the yardstick clients) and
// ROOT/NAME.expect (the counts line the sink must print for a correct run of the whole set).
//
//   bench_make_data ROOT NAME FILES DIRS SIZE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "stamp.h"
#include "tally.h"
#include "transport/packet.h"

namespace {

constexpr std::size_t WRITE_SIZE = 1 << 20;

bool write_file(const std::string& path, const std::string& base_name, std::uint64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::uint64_t key = fnv1a(base_name);
  static std::vector<unsigned char> block(WRITE_SIZE);
  bool ok = true;
  for (std::uint64_t offset = 0; ok && offset < size; offset += WRITE_SIZE) {
    std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(WRITE_SIZE, size - offset));
    // Words of key + offset; the block size is a multiple of 8, so every word is whole but the
    // last.
    for (std::size_t i = 0; i < length; i += 8) {
      unsigned char word[8];
      store_u32(word, static_cast<std::uint32_t>(key + offset + i));
      store_u32(word + 4, static_cast<std::uint32_t>((key + offset + i) >> 32));
      for (std::size_t j = 0; j < 8 && i + j < length; ++j) block[i + j] = word[j];
    }
    ok = write(fd, block.data(), length) == static_cast<ssize_t>(length);
  }
  return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_make_data ROOT NAME FILES DIRS SIZE\n");
    return 2;
  }
  std::string root = argv[1], set = argv[2];
  long files = std::atol(argv[3]), dirs = std::atol(argv[4]);
  std::uint64_t size = std::strtoull(argv[5], nullptr, 10);
  std::string top = root + "/" + set;
  if (mkdir(top.c_str(), 0755) != 0) {
    std::perror("bench_make_data: mkdir");
    return 1;
  }
  std::FILE* list = std::fopen((top + ".list").c_str(), "w");
  if (!list) return 1;

  tally_counts expect;
  char base_name[32];
  for (long i = 0; i < files; ++i) {
    std::string dir = top;
    if (dirs > 0) {
      char sub[32];
      std::snprintf(sub, sizeof sub, "/d%03ld", i % dirs);
      dir += sub;
      if (i < dirs && mkdir(dir.c_str(), 0755) != 0) {
        std::perror("bench_make_data: mkdir");
        return 1;
      }
    }
    std::snprintf(base_name, sizeof base_name, "f%06ld.dat", i);
    std::string path = dir + "/" + base_name;
    if (!write_file(path, base_name, size)) {
      std::perror("bench_make_data: write");
      return 1;
    }
    std::fprintf(list, "%llu\t%s\n", static_cast<unsigned long long>(size), path.c_str());

    std::string name = "\\" + path;
    name.push_back('\0');
    ++expect.names;
    ++expect.infos;
    ++expect.ends;
    expect.datas += (size + MAX_DATA - 1) / MAX_DATA;
    expect.data_bytes += size;
    expect.name_bytes += name.size();
    expect.name_hash += name_hash(name);
  }
  if (std::fclose(list) != 0) return 1;
  std::FILE* out = std::fopen((top + ".expect").c_str(), "w");
  if (!out) return 1;
  std::fprintf(out, "%s\n", format_counts(expect).c_str());
  return std::fclose(out) == 0 ? 0 : 1;
}
