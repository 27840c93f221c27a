// What the receiver has done, for its metrics endpoint and status page. Each connection counts
// into a board of its own, which only its handler writes (a plain load and store, no lock and no
// locked instruction on the per-chunk path); a scrape sums the open boards and what the closed
// ones left. The few counts made outside a connection (refusals at the door) are atomics of
// their own. The one lock shared by all connections is taken when a connection opens or closes,
// when a file ends (as long as its log line takes), and by a scrape.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Why a connection was closed at once: the allow list, the per-address limit, a proxy's broken
// header, no thread for it, no client rule that matches it, or a rule's folder that cannot be
// used.
enum class connection_refusal {
  allow_list,
  per_address_limit,
  proxy_header,
  over_capacity,
  no_rule,
  folder,
  count
};

// Why a file was refused: its name, its time, a limit, the target's path, a failed write, or a
// request out of order.
enum class file_refusal { name, time, size_limit, free_space, target, storage, protocol, count };

// Why a file in progress was given up.
enum class file_discard {
  no_size_and_time,
  incomplete,
  connection_closed,
  client_silent,
  client_too_slow,
  broken_request,
  receiver_stopped,
  discard_mode,
  count
};

enum class request_type { name, info, data, end, unknown, count };

// How a reload (SIGHUP) went: every setting taken, taken but for those that need a restart, or
// none taken because a file could not be read or parsed.
enum class reload_result { ok, restart_needed, failed, count };
enum class reply_status { ok, fail, skip, count };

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
constexpr std::size_t SKIPPED = STORED + 1;
constexpr std::size_t REFUSED = SKIPPED + 1;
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
  void file_skipped(const std::string& line);
  void file_refused(file_refusal why, const std::string& line);
  void file_discarded(file_discard why, const std::string& line);

  // For a scrape, under the board list's lock.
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

// The receiver's settings the endpoint shows, fixed once it runs.
struct metrics_settings {
  std::string settings_line;
  std::string version;
  int max_clients = 0;
  std::uint64_t min_free = 0;
  int root_fd = -1;  // for the free space
  // Whether anyone can look: without an endpoint, only the counts are kept, not the current
  // file's name or the last files.
  bool serving = false;
};

// Everything a scrape or the status page shows, taken at one moment.
struct metrics_snapshot {
  metrics_settings settings;
  std::time_t started = 0;
  std::time_t now = 0;
  stat_totals totals{};
  std::uint64_t accepted = 0;
  std::array<std::uint64_t, std::size_t(connection_refusal::count)> refused{};
  std::vector<connection_board::view> connections;  // in the order they were accepted
  std::vector<recent_file> recent;                  // newest first
  std::uint64_t free_bytes = 0;
  std::array<std::uint64_t, std::size_t(reload_result::count)> reloads{};
  bool last_reload_failed = false;
  bool draining = false;
};

// How many file ends the status page keeps.
inline constexpr std::size_t RECENT_FILES = 20;

void metrics_start(const metrics_settings& settings);
// After a reload: the settings shown from now on (the endpoint's own, `serving`, stay).
void metrics_settings_changed(const std::string& settings_line, int max_clients,
                              std::uint64_t min_free);
void count_reload(reload_result result);
void metrics_draining();
// Files stored since the start, for the service's status line.
std::uint64_t files_stored_total();
void count_connection_accepted();
void count_connection_refused(connection_refusal why);
metrics_snapshot take_metrics_snapshot();

// The snapshot in the Prometheus text exposition format (version 0.0.4).
std::string metrics_text(const metrics_snapshot& snapshot);
// The status page: one HTML document, no script, no external assets.
std::string status_page_html(const metrics_snapshot& snapshot);

// The label value Prometheus shows for each reason.
std::string_view reason_label(connection_refusal why);
std::string_view reason_label(file_refusal why);
std::string_view reason_label(file_discard why);
std::string_view reason_label(reload_result result);
