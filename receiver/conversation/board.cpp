#include "receiver/conversation/board.h"

#include <algorithm>
#include <deque>
#include <list>

namespace {

// The boards of open connections and what closed ones counted. `recent` has a lock of its own,
// so that a file's end never waits for a look that is summing the boards.
struct board_list {
  std::mutex lock;
  std::list<const connection_board*> open;
  stat_totals closed{};
  std::mutex recent_lock;
  std::deque<recent_file> recent;
  std::atomic<bool> keep_details{false};
};

board_list g_boards;

void remember(const std::string& line, const char* outcome) {
  std::lock_guard guard(g_boards.recent_lock);
  g_boards.recent.push_front({std::time(nullptr), outcome, line});
  if (g_boards.recent.size() > RECENT_FILES) g_boards.recent.pop_back();
}

bool keeping_details() { return g_boards.keep_details.load(std::memory_order_relaxed); }

template <std::size_t N>
std::size_t bucket_of(const std::array<double, N>& bounds, double value) {
  return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) -
                                  bounds.begin());
}

}  // namespace

connection_board::connection_board(unsigned long id, std::string client, std::string folder)
    : id_(id),
      client_(std::move(client)),
      folder_(std::move(folder)),
      connected_at_(std::time(nullptr)) {
  std::lock_guard guard(g_boards.lock);
  g_boards.open.push_back(this);
}

connection_board::~connection_board() {
  std::lock_guard guard(g_boards.lock);
  add_to(g_boards.closed);
  g_boards.open.remove(this);
}

void connection_board::file_begun(const std::string& name) {
  file_started_ = std::chrono::steady_clock::now();
  if (keeping_details()) {
    std::lock_guard guard(file_lock_);
    file_ = name;
  }
  received_.store(0, std::memory_order_relaxed);
  size_.store(0, std::memory_order_relaxed);
  in_progress_.store(true, std::memory_order_relaxed);
}

void connection_board::file_ended(const std::string& line, const char* outcome) {
  in_progress_.store(false, std::memory_order_relaxed);
  if (keeping_details() && !line.empty())
    remember(client_.empty()   ? line
             : folder_.empty() ? line + " from " + client_
                               : line + " from " + client_ + " into " + folder_,
             outcome);
}

void connection_board::file_stored(std::uint64_t size, const std::string& line) {
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - file_started_);
  count(stat_index::STORED);
  count(stat_index::STORED_BYTES, size);
  count(stat_index::SIZE_BUCKETS + bucket_of(FILE_SIZE_BUCKETS, static_cast<double>(size)));
  count(stat_index::DURATION_BUCKET_COUNTS + bucket_of(DURATION_BUCKETS, took.count()));
  count(stat_index::DURATION_MICROSECONDS, static_cast<std::uint64_t>(took.count() * 1e6));
  file_ended(line, "stored");
}

void connection_board::file_stored_unflushed(std::uint64_t size, const std::string& line) {
  count(stat_index::UNFLUSHED);
  file_stored(size, line);
}

void connection_board::file_skipped(const std::string& line) {
  count(stat_index::SKIPPED);
  file_ended(line, "skipped");
}

void connection_board::file_withdrawn() {
  count(stat_index::WITHDRAWN);
  file_ended({}, "withdrawn");
}

void connection_board::file_refused(file_refusal why, const std::string& line) {
  count(stat_index::REFUSED + std::size_t(why));
  file_ended(line, "refused");
}

void connection_board::file_discarded(file_discard why, const std::string& line) {
  count(stat_index::DISCARDED + std::size_t(why));
  file_ended(line, "discarded");
}

void connection_board::add_to(stat_totals& sum) const {
  for (std::size_t i = 0; i < stat_index::COUNT; ++i)
    sum[i] += stats_[i].load(std::memory_order_relaxed);
}

connection_board::view connection_board::look() const {
  view seen{id_,
            client_,
            connected_at_,
            in_progress_.load(std::memory_order_relaxed),
            {},
            received_.load(std::memory_order_relaxed),
            size_.load(std::memory_order_relaxed),
            folder_};
  if (seen.in_progress) {
    std::lock_guard guard(file_lock_);
    seen.file = file_;
  }
  return seen;
}

void keep_file_details(bool keep) { g_boards.keep_details.store(keep, std::memory_order_relaxed); }

void look_at_boards(stat_totals& totals, std::vector<connection_board::view>& open) {
  std::lock_guard guard(g_boards.lock);
  totals = g_boards.closed;
  for (const connection_board* board : g_boards.open) {
    board->add_to(totals);
    open.push_back(board->look());
  }
}

std::vector<recent_file> recent_files() {
  std::lock_guard guard(g_boards.recent_lock);
  return {g_boards.recent.begin(), g_boards.recent.end()};
}

std::uint64_t files_stored_total() {
  std::lock_guard guard(g_boards.lock);
  stat_totals totals = g_boards.closed;
  for (const connection_board* board : g_boards.open) board->add_to(totals);
  return totals[stat_index::STORED];
}
