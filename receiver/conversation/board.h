// What the connections do, counted. Each connection counts into a board of its own, which only
// its handler writes (a plain load and store, no lock and no locked instruction on the per-chunk
// path); a look at the totals sums the open boards and what the closed ones left. The one lock
// shared by all connections is taken when a connection opens or closes, when a file ends (as
// long as its log line takes), and by a look.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "receiver/conversation/reasons.h"

// Upper bounds of the histograms' buckets (the last bucket, +Inf, is implied).
inline constexpr std::array<double, 7> FILE_SIZE_BUCKETS = {
    1024, 16384, 262144, 4194304, 67108864, 1073741824, 17179869184.0};
inline constexpr std::array<double, 7> DURATION_BUCKETS = {0.001, 0.01, 0.1, 1, 10, 60, 600};

// Every count a connection keeps, as indices into one array.
namespace stat_index {
constexpr std::size_t REQUESTS = 0;
constexpr std::size_t REPLIES = REQUESTS + std::size_t(request_type::count);
constexpr std::size_t RECEIVED_BYTES = REPLIES + std::size_t(reply_status::count);
constexpr std::size_t STORED_BYTES = RECEIVED_BYTES + 1;
constexpr std::size_t STORED = STORED_BYTES + 1;
constexpr std::size_t UNFLUSHED = STORED + 1;  // stored, but their directory not flushed
constexpr std::size_t SKIPPED = UNFLUSHED + 1;
constexpr std::size_t WITHDRAWN = SKIPPED + 1;  // wanted, then ended by the client without data
constexpr std::size_t REFUSED = WITHDRAWN + 1;
constexpr std::size_t DISCARDED = REFUSED + std::size_t(file_refusal::count);
constexpr std::size_t SIZE_BUCKETS = DISCARDED + std::size_t(file_discard::count);
constexpr std::size_t DURATION_BUCKET_COUNTS = SIZE_BUCKETS + FILE_SIZE_BUCKETS.size() + 1;
constexpr std::size_t DURATION_MICROSECONDS = DURATION_BUCKET_COUNTS + DURATION_BUCKETS.size() + 1;
constexpr std::size_t COUNT = DURATION_MICROSECONDS + 1;
}  // namespace stat_index

using stat_totals = std::array<std::uint64_t, stat_index::COUNT>;

// One connection's counts and what it is doing now. Written by its handler only.
class connection_board {
 public:
  // `folder`: the one the client's rule gave it, empty for the root.
  connection_board(unsigned long id, std::string client, std::string folder = {});
  ~connection_board();  // folds the counts into the totals of closed connections
  connection_board(const connection_board&) = delete;
  connection_board& operator=(const connection_board&) = delete;

  void count(std::size_t index, std::uint64_t amount = 1) {
    std::atomic<std::uint64_t>& value = stats_[index];
    value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }
  std::uint64_t value(std::size_t index) const {
    return stats_[index].load(std::memory_order_relaxed);
  }
  void count_request(request_type type) { count(stat_index::REQUESTS + std::size_t(type)); }
  void count_reply(reply_status status) { count(stat_index::REPLIES + std::size_t(status)); }

  // A file begins (its name known), grows, and ends with one of these.
  void file_begun(const std::string& name);
  void file_grown(std::uint64_t received) { received_.store(received, std::memory_order_relaxed); }
  void file_size_announced(std::uint32_t size) { size_.store(size, std::memory_order_relaxed); }
  void file_stored(std::uint64_t size, const std::string& line);
  // Stored, but with --sync its directory could not be flushed: it may not survive a crash.
  void file_stored_unflushed(std::uint64_t size, const std::string& line);
  void file_skipped(const std::string& line);
  // The client asked about the file, was told to send it, and ended it without data instead.
  void file_withdrawn();
  void file_refused(file_refusal why, const std::string& line);
  void file_discarded(file_discard why, const std::string& line);

  // For a look at every board, under the board list's lock.
  void add_to(stat_totals& sum) const;
  struct view {
    unsigned long id;
    std::string client;
    std::time_t connected_at;
    bool in_progress;
    std::string file;
    std::uint64_t received;
    std::uint32_t size;
    std::string folder = {};  // empty for the root
  };
  view look() const;

 private:
  void file_ended(const std::string& line, const char* outcome);

  const unsigned long id_;
  const std::string client_;
  const std::string folder_;
  const std::time_t connected_at_;
  std::array<std::atomic<std::uint64_t>, stat_index::COUNT> stats_{};
  std::chrono::steady_clock::time_point file_started_;
  std::atomic<bool> in_progress_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint32_t> size_{0};
  mutable std::mutex file_lock_;  // the name of the current file; this connection's own
  std::string file_;
};

// A file's end as the status page lists it.
struct recent_file {
  std::time_t at;
  std::string outcome;  // stored, skipped, refused, discarded
  std::string line;
};

// How many file ends are kept for the status page.
inline constexpr std::size_t RECENT_FILES = 20;

// Whether anyone can look at the boards: without it, only the counts are kept, not the current
// file's name or the last files. Set once, before the first connection.
void keep_file_details(bool keep);

// The totals of every connection, open and closed; the open ones as they are now, in the order
// they were accepted.
void look_at_boards(stat_totals& totals, std::vector<connection_board::view>& open);
// The last file ends, newest first.
std::vector<recent_file> recent_files();
// Files stored since the start.
std::uint64_t files_stored_total();
