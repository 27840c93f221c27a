#include "receiver/view/output.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex output_lock;
std::atomic<line_form> form{line_form::prose};

}  // namespace

void set_line_form(line_form chosen) { form.store(chosen, std::memory_order_relaxed); }

line_form current_line_form() { return form.load(std::memory_order_relaxed); }

bool lines_have_fields() { return current_line_form() == line_form::json; }

void print_line(std::FILE* stream, const log_line& line) {
  if (current_line_form() == line_form::prose) return print_plain_line(stream, line.text());
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  print_plain_line(stream, json_line(line, now));
}

void print_plain_line(std::FILE* stream, std::string_view line) {
  std::lock_guard guard(output_lock);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}
