/*
 * One process-wide lock covers the text, its newline and the flush, so lines cannot interleave.
 */
#include "receiver/view/output.h"

#include <mutex>

namespace {

std::mutex output_lock;

}  // namespace

void print_line(std::FILE* stream, std::string_view line) {
  std::lock_guard guard(output_lock);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}
