#include "receiver/view/output.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

std::atomic<line_form> form{line_form::prose};

// Lines held wait in standard output's own buffer; a thread of its own writes them out. Never
// destroyed: a connection may still print while the process exits, and the buffer is written
// out at exit anyway.
struct output_state {
  std::mutex lock;
  std::condition_variable held_lines;
  bool held = false;  // lines in the buffer, not written yet
  bool writer_running = false;
};

output_state& state() {
  static output_state& shared = *new output_state;
  return shared;
}

void write_held(output_state& out) {
  if (!out.held) return;
  std::fflush(stdout);
  out.held = false;
}

// Writes the lines held, LINE_DELAY after the first of them, unless another writes them first.
[[noreturn]] void write_lines_when_due() {
  output_state& out = state();
  std::unique_lock guard(out.lock);
  for (;;) {
    out.held_lines.wait(guard, [&out] { return out.held; });
    out.held_lines.wait_for(guard, LINE_DELAY, [&out] { return !out.held; });
    write_held(out);
  }
}

void put(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
}

// Holds `line` for standard output, to be written with the lines after it.
void hold(std::string_view line) {
  output_state& out = state();
  std::lock_guard guard(out.lock);
  put(stdout, line);
  if (out.held) return;
  out.held = true;
  if (!out.writer_running) {
    try {
      std::thread(write_lines_when_due).detach();
      out.writer_running = true;
    } catch (const std::system_error&) {
      write_held(out);  // no thread to write it later
      return;
    }
  }
  out.held_lines.notify_one();
}

std::string json_now(const log_line& line) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return json_line(line, now);
}

}  // namespace

void set_line_form(line_form chosen) { form.store(chosen, std::memory_order_relaxed); }

line_form current_line_form() { return form.load(std::memory_order_relaxed); }

bool lines_have_fields() { return current_line_form() == line_form::json; }

void print_line(std::FILE* stream, const log_line& line) {
  if (current_line_form() == line_form::prose) return print_plain_line(stream, line.text());
  print_plain_line(stream, json_now(line));
}

void print_line_soon(const log_line& line) {
  if (current_line_form() == line_form::prose) return hold(line.text());
  hold(json_now(line));
}

void print_plain_line(std::FILE* stream, std::string_view line) {
  output_state& out = state();
  std::lock_guard guard(out.lock);
  // The lines held come first, standard error's line included: they happened before it.
  write_held(out);
  put(stream, line);
  std::fflush(stream);
}

void flush_lines() {
  output_state& out = state();
  std::lock_guard guard(out.lock);
  write_held(out);
}
