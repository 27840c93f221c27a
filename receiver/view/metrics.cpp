/*
 * Counts events outside any one connection in a process-wide registry, copies them with the
 * boards' totals into a snapshot, and formats a snapshot for a Prometheus scrape. metrics_start
 * writes the settings without a lock, so it has to come before the first snapshot; a reload later
 * replaces some of them under settings_lock. The counting functions use relaxed atomics and take
 * no lock, so a caller never waits for a scrape. metrics_text works from the snapshot it is given,
 * so slow formatting holds up no counting.
 */
#include "receiver/view/metrics.h"

#include <charconv>

#include "receiver/conversation/store.h"

namespace {

// What is counted outside the connections' boards: at the door, by reloads, by the drain.
struct metrics_registry {
  std::mutex settings_lock;  // a reload changes the settings while scrapes read them
  metrics_settings settings;
  // Written by metrics_start and read without the lock, so it must not change once snapshots are
  // being taken.
  std::time_t started = 0;
  // One slot for each result, indexed by the enumerator's value; the enumerator count gives the
  // size, so it has to stay last.
  std::array<std::atomic<std::uint64_t>, std::size_t(reload_result::count)> reloads{};
  // Describes only the latest reload; false before the first one, so a fresh start shows as
  // successful.
  std::atomic<bool> last_reload_failed{false};
  std::atomic<bool> draining{false};
  std::atomic<std::uint64_t> accepted{0};
  std::array<std::atomic<std::uint64_t>, std::size_t(connection_refusal::count)> refused{};
};

metrics_registry g_metrics;

// Numbers in their shortest exact form: 0.1, not 0.10000000000000001.
std::string number(double value) {
  // The shortest form of a double takes at most 24 characters, so 32 are enough. to_chars picks
  // the shorter of plain and scientific notation: 0.5 stays 0.5, while a million becomes 1e+06,
  // which Prometheus reads as well.
  char text[32];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : std::string("NaN");
}

// Collects the text of one scrape. The format wants all lines of a metric together, so each
// family() is followed by all its samples before the next family() starts; take() comes last.
class exposition {
 public:
  // The help text goes in as it stands, so it must hold no line break or backslash, which the
  // format would want escaped.
  void family(const char* name, const char* type, const char* help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  // Whole numbers are written digit by digit rather than through number(), so counters above 2^53
  // keep their exact value.
  void sample(std::string_view name, std::uint64_t value, std::string_view labels = {}) {
    sample_text(name, std::to_string(value), labels);
  }
  // Takes the value as text so that integers and doubles share one line layout. The labels come
  // ready made, as in reason="folder"; without any, the braces are left out.
  void sample_text(std::string_view name, std::string_view value, std::string_view labels = {}) {
    text_ += name;
    if (!labels.empty()) {
      text_ += '{';
      text_ += labels;
      text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
  }
  // A counter or gauge with one sample.
  void single(const char* name, const char* type, const char* help, std::uint64_t value) {
    family(name, type, help);
    sample(name, value);
  }
  // Needs N + 1 neighbouring slots in totals from `first` on: one for each bound and a last one
  // for what lies above them all. Each slot holds only its own bucket's count.
  template <std::size_t N>
  void histogram(const char* name, const char* help, const stat_totals& totals, std::size_t first,
                 const std::array<double, N>& bounds, double sum) {
    family(name, "histogram", help);
    const std::string base = name;
    std::uint64_t cumulative = 0;
    // The format wants each bucket to include all smaller ones, hence the running sum. With two
    // bounds and slots 3, 2 and 1, the buckets read 3, 5 and, for +Inf, 6.
    for (std::size_t i = 0; i <= N; ++i) {
      cumulative += totals[first + i];
      std::string bound = i < N ? number(bounds[i]) : std::string("+Inf");
      sample(base + "_bucket", cumulative, "le=\"" + bound + "\"");
    }
    sample_text(base + "_sum", number(sum));
    // After the loop the running sum covers every slot, so the count equals the +Inf bucket, as
    // the format demands.
    sample(base + "_count", cumulative);
  }
  // Moves the text out instead of copying it, so nothing should be added or taken afterwards.
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The position in each list is the offset from stat_index::REQUESTS or stat_index::REPLIES, so
// reordering the words would put counts under the wrong label.
constexpr std::string_view REQUEST_LABELS[] = {"name", "info", "data", "end", "unknown"};
constexpr std::string_view REPLY_LABELS[] = {"ok", "fail", "skip"};

}  // namespace

std::string_view reason_label(connection_refusal why) {
  // Looked up by the enumerator's value: the words must stand in the enum's order, with one for
  // each value below count, since metrics_text asks for all of them. The same holds for the three
  // overloads below.
  constexpr std::string_view labels[] = {"allow_list",    "per_address_limit", "proxy_header",
                                         "over_capacity", "no_rule",           "folder"};
  return labels[std::size_t(why)];
}

std::string_view reason_label(file_refusal why) {
  constexpr std::string_view labels[] = {"name",   "time",    "size_limit", "free_space",
                                         "target", "storage", "protocol"};
  return labels[std::size_t(why)];
}

std::string_view reason_label(file_discard why) {
  constexpr std::string_view labels[] = {"no_size_and_time", "incomplete",      "connection_closed",
                                         "client_silent",    "client_too_slow", "broken_request",
                                         "receiver_stopped", "discard_mode"};
  return labels[std::size_t(why)];
}

std::string_view reason_label(reload_result result) {
  constexpr std::string_view labels[] = {"ok", "restart_needed", "failed"};
  return labels[std::size_t(result)];
}

void metrics_start(const metrics_settings& settings) {
  g_metrics.settings = settings;
  // Tells the boards' side whether file details are wanted, from the same flag the settings carry.
  keep_file_details(settings.serving);
  g_metrics.started = std::time(nullptr);
}

void metrics_settings_changed(const std::string& settings_line, int max_clients,
                              std::uint64_t min_free) {
  // The three values change under one lock, so a snapshot never pairs the new settings line with
  // the old limits. version, root_fd and serving keep what metrics_start gave them.
  std::lock_guard guard(g_metrics.settings_lock);
  g_metrics.settings.settings_line = settings_line;
  g_metrics.settings.max_clients = max_clients;
  g_metrics.settings.min_free = min_free;
}

void count_reload(reload_result result) {
  g_metrics.reloads[std::size_t(result)].fetch_add(1, std::memory_order_relaxed);
  // Any result but failed clears the flag: after failed and then restart_needed, the last reload
  // counts as successful again, while the failure stays in its counter.
  g_metrics.last_reload_failed.store(result == reload_result::failed, std::memory_order_relaxed);
}

// Goes one way: nothing sets the flag back to false.
void metrics_draining() { g_metrics.draining.store(true, std::memory_order_relaxed); }

void count_connection_accepted() { g_metrics.accepted.fetch_add(1, std::memory_order_relaxed); }

void count_connection_refused(connection_refusal why) {
  g_metrics.refused[std::size_t(why)].fetch_add(1, std::memory_order_relaxed);
}

metrics_snapshot take_metrics_snapshot() {
  metrics_snapshot snapshot;
  {
    // The lock is held only for the copy, so a reload never waits for the slower steps below, such
    // as asking for the free space.
    std::lock_guard guard(g_metrics.settings_lock);
    snapshot.settings = g_metrics.settings;
  }
  snapshot.started = g_metrics.started;
  snapshot.now = std::time(nullptr);
  look_at_boards(snapshot.totals, snapshot.connections);
  snapshot.recent = recent_files();
  // Each counter is loaded by itself, with no order among them, so events during the snapshot may
  // show in one figure and not yet in another.
  snapshot.accepted = g_metrics.accepted.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < snapshot.refused.size(); ++i)
    snapshot.refused[i] = g_metrics.refused[i].load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < snapshot.reloads.size(); ++i)
    snapshot.reloads[i] = g_metrics.reloads[i].load(std::memory_order_relaxed);
  snapshot.last_reload_failed = g_metrics.last_reload_failed.load(std::memory_order_relaxed);
  snapshot.draining = g_metrics.draining.load(std::memory_order_relaxed);
  // Uses the copied descriptor, as the lock is gone by now. Without a root descriptor (-1) the
  // figure is 0, which then does not mean a full disk.
  snapshot.free_bytes = snapshot.settings.root_fd >= 0 ? free_bytes(snapshot.settings.root_fd) : 0;
  snapshot.clients = current_clients();
  return snapshot;
}

std::string metrics_text(const metrics_snapshot& snapshot) {
  const stat_totals& totals = snapshot.totals;
  exposition out;
  // Puts the value between quotes unescaped, so it must hold no quote, backslash or line break.
  auto label = [](const char* name, std::string_view value) {
    return std::string(name) + "=\"" + std::string(value) + "\"";
  };

  out.single("kelt_recv_connections_accepted_total", "counter",
             "Connections served (refused ones not included).", snapshot.accepted);
  out.family("kelt_recv_connections_refused_total", "counter",
             "Connections closed at once, by reason.");
  // Reasons that have not occurred are written too, with 0, so each series exists from the first
  // scrape and its first increase is visible. The other loops over labels do the same.
  for (std::size_t i = 0; i < snapshot.refused.size(); ++i)
    out.sample("kelt_recv_connections_refused_total", snapshot.refused[i],
               label("reason", reason_label(connection_refusal(i))));
  out.single("kelt_recv_connections_open", "gauge", "Connections being served now.",
             snapshot.connections.size());
  out.single("kelt_recv_connections_max", "gauge",
             "Connections served at once; more wait to be accepted.",
             static_cast<std::uint64_t>(snapshot.settings.max_clients));

  out.single("kelt_recv_files_stored_total", "counter", "Files stored in place.",
             totals[stat_index::STORED]);
  out.single("kelt_recv_files_unflushed_total", "counter",
             "Files stored in place (and counted so) whose directory could not be flushed: "
             "they may not survive a crash.",
             totals[stat_index::UNFLUSHED]);
  out.single("kelt_recv_files_skipped_total", "counter",
             "Files not sent again: size and time matched the stored copy.",
             totals[stat_index::SKIPPED]);
  out.single("kelt_recv_files_withdrawn_total", "counter",
             "Files the client was told to send and then ended without data: asked about first, "
             "to be sent whole later.",
             totals[stat_index::WITHDRAWN]);
  out.family("kelt_recv_files_refused_total", "counter", "Files refused, by reason.");
  // The refusals lie in totals as one run of slots from REFUSED on, in the enum's order; the
  // discards below follow the same plan from DISCARDED.
  for (std::size_t i = 0; i < std::size_t(file_refusal::count); ++i)
    out.sample("kelt_recv_files_refused_total", totals[stat_index::REFUSED + i],
               label("reason", reason_label(file_refusal(i))));
  out.family("kelt_recv_files_discarded_total", "counter",
             "Files given up before they were complete, by reason.");
  for (std::size_t i = 0; i < std::size_t(file_discard::count); ++i)
    out.sample("kelt_recv_files_discarded_total", totals[stat_index::DISCARDED + i],
               label("reason", reason_label(file_discard(i))));
  // Summed from the open connections at each snapshot rather than counted up and down, so it
  // cannot drift from what the boards say.
  std::uint64_t in_progress = 0;
  for (const connection_board::view& seen : snapshot.connections) in_progress += seen.in_progress;
  out.single("kelt_recv_files_in_progress", "gauge", "Files being received now.", in_progress);

  out.family("kelt_recv_requests_total", "counter", "Requests received, by type.");
  for (std::size_t i = 0; i < std::size(REQUEST_LABELS); ++i)
    out.sample("kelt_recv_requests_total", totals[stat_index::REQUESTS + i],
               label("type", REQUEST_LABELS[i]));
  out.family("kelt_recv_replies_total", "counter", "Replies sent, by status.");
  for (std::size_t i = 0; i < std::size(REPLY_LABELS); ++i)
    out.sample("kelt_recv_replies_total", totals[stat_index::REPLIES + i],
               label("status", REPLY_LABELS[i]));
  out.single("kelt_recv_received_bytes_total", "counter", "File data received from clients.",
             totals[stat_index::RECEIVED_BYTES]);
  out.single("kelt_recv_stored_bytes_total", "counter", "Bytes of the files stored.",
             totals[stat_index::STORED_BYTES]);

  // The sum of all stored sizes is the stored bytes total, so the histogram needs no sum of its
  // own.
  out.histogram("kelt_recv_file_size_bytes", "Sizes of the files stored.", totals,
                stat_index::SIZE_BUCKETS, FILE_SIZE_BUCKETS,
                static_cast<double>(totals[stat_index::STORED_BYTES]));
  // Durations are added up as whole microseconds and divided only here: 2500000 becomes 2.5
  // seconds.
  out.histogram("kelt_recv_upload_duration_seconds", "Time from a stored file's name to its end.",
                totals, stat_index::DURATION_BUCKET_COUNTS, DURATION_BUCKETS,
                static_cast<double>(totals[stat_index::DURATION_MICROSECONDS]) / 1e6);

  out.single("kelt_recv_filesystem_free_bytes", "gauge",
             "Bytes free for the receiver on the root's file system.", snapshot.free_bytes);
  out.single("kelt_recv_min_free_bytes", "gauge",
             "Free bytes below which files are refused; 0 for no reserve.",
             snapshot.settings.min_free);
  out.family("kelt_recv_reloads_total", "counter",
             "Reloads of the settings (SIGHUP), by result: ok, restart_needed (taken but for "
             "settings that need a restart), failed (none taken).");
  for (std::size_t i = 0; i < snapshot.reloads.size(); ++i)
    out.sample("kelt_recv_reloads_total", snapshot.reloads[i],
               label("result", reason_label(reload_result(i))));
  // Turns the flag around: the metric is named for success, the flag for failure.
  out.single("kelt_recv_last_reload_successful", "gauge",
             "0 when the last reload failed and older settings are in effect, else 1.",
             snapshot.last_reload_failed ? 0 : 1);
  out.single("kelt_recv_draining", "gauge",
             "1 once the receiver has stopped taking connections and waits for the open ones.",
             snapshot.draining ? 1 : 0);
  out.single("kelt_recv_start_time_seconds", "gauge",
             "When the receiver started, in seconds since the epoch.",
             static_cast<std::uint64_t>(snapshot.started));
  // The value is always 1; the information is in the label, which queries can join to other
  // series.
  out.family("kelt_recv_build_info", "gauge", "The receiver's version.");
  out.sample("kelt_recv_build_info", 1, label("version", snapshot.settings.version));
  // Every line so far ends with a line break, so the clients' metrics can follow directly.
  return out.take() + clients_metrics(snapshot.clients);
}
