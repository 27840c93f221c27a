/*
 * Keeps a table of clients in memory and the same record in SQLite, written by one background
 * thread. connected and ended update the memory table at once and queue a change; write_changes
 * takes the queue in batches, and write_batch commits each batch and copies the merged rows back
 * into memory. db_lock_, queue_lock_ and table_lock_ guard the handle, the queue and the table;
 * table_lock_ may be taken while db_lock_ is held, never the other way round. open has to come
 * before the first connection, since it replaces the table and starts the writer.
 */
#include "receiver/service/client_record.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <utility>

#include "receiver/view/output.h"

namespace {

// Run on each open of the record, which IF NOT EXISTS allows; a column added here would not reach
// a table that already exists. A last_clean_run of 0 means there was none, as mark_missing reads
// it.
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS clients("
    "name TEXT PRIMARY KEY NOT NULL,"
    "last_connection INTEGER NOT NULL DEFAULT 0,"
    "last_clean_run INTEGER NOT NULL DEFAULT 0,"
    "stored_files INTEGER NOT NULL DEFAULT 0,"
    "stored_bytes INTEGER NOT NULL DEFAULT 0,"
    "skipped_files INTEGER NOT NULL DEFAULT 0,"
    "last_failure INTEGER NOT NULL DEFAULT 0,"
    "failure TEXT NOT NULL DEFAULT '') WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS roster("
    "name TEXT PRIMARY KEY NOT NULL,"
    "period INTEGER NOT NULL) WITHOUT ROWID;";

// statement::row reads these by position, so the order here and there must change together.
constexpr const char* COLUMNS =
    "name, last_connection, last_clean_run, stored_files, stored_bytes, skipped_files, "
    "last_failure, failure";

// Each change keeps the later of the two times it meets, and what goes with the later: two
// receivers that share a root write one record in any order.
const std::string CONNECTED =
    std::string(
        "INSERT INTO clients(name, last_connection) VALUES(?1, ?2) "
        "ON CONFLICT(name) DO UPDATE SET "
        "last_connection = max(last_connection, excluded.last_connection) RETURNING ") +
    COLUMNS;
// The right-hand sides read the row as it was before the update, so the order of the assignments
// does not matter. With 500 recorded as last_clean_run, a run that ended at 400 leaves that time
// and the counts alone, while one at 500 or later replaces them.
const std::string CLEAN_RUN =
    std::string(
        "INSERT INTO clients(name, last_connection, last_clean_run, stored_files, stored_bytes, "
        "skipped_files) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT(name) DO UPDATE SET "
        "last_connection = max(last_connection, excluded.last_connection), "
        "stored_files = iif(excluded.last_clean_run >= last_clean_run, excluded.stored_files, "
        "stored_files), "
        "stored_bytes = iif(excluded.last_clean_run >= last_clean_run, excluded.stored_bytes, "
        "stored_bytes), "
        "skipped_files = iif(excluded.last_clean_run >= last_clean_run, excluded.skipped_files, "
        "skipped_files), "
        "last_clean_run = max(last_clean_run, excluded.last_clean_run) RETURNING ") +
    COLUMNS;
// The text follows its time in the same way: a failure at 300 arriving after one at 400 changes
// neither, though it may still move last_connection forward.
const std::string FAILED_RUN =
    std::string(
        "INSERT INTO clients(name, last_connection, last_failure, failure) "
        "VALUES(?1, ?2, ?3, ?4) "
        "ON CONFLICT(name) DO UPDATE SET "
        "last_connection = max(last_connection, excluded.last_connection), "
        "failure = iif(excluded.last_failure >= last_failure, excluded.failure, failure), "
        "last_failure = max(last_failure, excluded.last_failure) RETURNING ") +
    COLUMNS;

// A prepared statement, finalized on every way out.
class statement {
 public:
  statement(sqlite3* db, const std::string& sql) {
    // On failure stmt_ stays null, which sqlite3_finalize accepts, and the code kept here makes
    // later binds do nothing and step return false.
    code_ = sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &stmt_, nullptr);
  }
  ~statement() { sqlite3_finalize(stmt_); }
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;

  statement& bind(int at, std::int64_t value) {
    if (code_ == SQLITE_OK) code_ = sqlite3_bind_int64(stmt_, at, value);
    return *this;
  }
  statement& bind(int at, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text. write_batch needs that: it binds the temporary
    // that failure_text returns, which is gone before step runs.
    if (code_ == SQLITE_OK)
      code_ = sqlite3_bind_text(stmt_, at, text.data(), int(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // The next row: true while there is one; ok() tells whether the end came without a fault.
  bool step() {
    if (code_ != SQLITE_OK && code_ != SQLITE_ROW) return false;
    code_ = sqlite3_step(stmt_);
    return code_ == SQLITE_ROW;
  }
  bool ok() const { return code_ == SQLITE_DONE || code_ == SQLITE_OK || code_ == SQLITE_ROW; }
  int code() const { return code_; }

  std::int64_t number(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return bytes == nullptr ? std::string()
                            : std::string(bytes, std::size_t(sqlite3_column_bytes(stmt_, column)));
  }
  // The row, in COLUMNS' order.
  client_row row() const {
    // Whether the client is expected, its period and whether it is missing are not in this table;
    // table_of and mark_missing fill them in.
    client_row row;
    row.name = text(0);
    row.last_connection = std::time_t(number(1));
    row.last_clean_run = std::time_t(number(2));
    row.stored_files = std::uint64_t(number(3));
    row.stored_bytes = std::uint64_t(number(4));
    row.skipped_files = std::uint64_t(number(5));
    row.last_failure = std::time_t(number(6));
    row.failure = text(7);
    return row;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int code_ = SQLITE_OK;
};

bool run_sql(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string db_error(sqlite3* db, const std::string& path) {
  return path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

bool is_damage(int code) {
  // Extended codes hold the primary one in the low byte: SQLITE_CORRUPT_INDEX, 779, masks to 11,
  // which is SQLITE_CORRUPT.
  code &= 0xFF;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

// Every client of the record and its roster.
bool read_all(sqlite3* db, std::map<std::string, client_row>& clients,
              std::vector<roster_entry>& roster, int& code) {
  statement rows(db, std::string("SELECT ") + COLUMNS + " FROM clients");
  while (rows.step()) {
    client_row row = rows.row();
    clients[row.name] = std::move(row);
  }
  if (!rows.ok()) {
    code = rows.code();
    return false;
  }
  statement listed(db, "SELECT name, period FROM roster");
  while (listed.step()) roster.push_back({listed.text(0), listed.number(1)});
  // After a full read this is SQLITE_DONE, not SQLITE_OK, which is why the callers accept both.
  code = listed.code();
  return listed.ok();
}

// The rows of the table: the record's clients, and those on the roster, at `now`.
std::vector<client_row> table_of(const std::map<std::string, client_row>& clients,
                                 const std::vector<roster_entry>& roster, std::time_t now) {
  std::map<std::string, client_row> all = clients;
  for (const roster_entry& entry : roster) {
    // A client on the roster that has no record yet gets a new row here, so that it shows in the
    // table too.
    client_row& row = all[entry.name];
    row.name = entry.name;
    row.expected = true;
    row.period = entry.period;
  }
  std::vector<client_row> rows;
  rows.reserve(all.size());
  for (auto& [name, row] : all) rows.push_back(std::move(row));
  mark_missing(rows, now);
  return rows;
}

}  // namespace

// With 2 refused, none discarded, no ending and the trouble "disk full", the text is "2 refused;
// last: disk full".
std::string failure_text(const connection_outcome& outcome) {
  std::string text;
  auto add = [&text](const std::string& part) {
    if (!part.empty()) text += (text.empty() ? "" : "; ") + part;
  };
  if (outcome.refused != 0) add(std::to_string(outcome.refused) + " refused");
  if (outcome.discarded != 0) add(std::to_string(outcome.discarded) + " discarded");
  add(outcome.ending);
  if (!outcome.trouble.empty()) add("last: " + outcome.trouble);
  return text;
}

void mark_missing(std::vector<client_row>& rows, std::time_t now) {
  // With a period of 3600, a clean run 3600 seconds ago is still in time and one 3601 seconds ago
  // is not. A client that is not expected is never missing.
  for (client_row& row : rows)
    row.missing =
        row.expected && (row.last_clean_run == 0 || now - row.last_clean_run > row.period);
  sort_clients(rows);
}

client_record::~client_record() { close(); }

bool client_record::open(const std::string& path, bool sync, std::string& error,
                         std::string& note) {
  std::lock_guard guard(db_lock_);
  // db_ stays null and no writer starts; set_roster and queue see that and leave the database out.
  if (path.empty()) return true;
  // Two rounds at most, since only the first may move a damaged file aside. The maps are made anew
  // in each, so that rows read from the damaged file do not carry over.
  for (int attempt = 0;; ++attempt) {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX leaves the locking to this class, so db_ must be used only under
    // db_lock_.
    int code = sqlite3_open_v2(
        path.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    std::map<std::string, client_row> clients;
    std::vector<roster_entry> roster;
    if (code == SQLITE_OK) {
      sqlite3_extended_result_codes(db, 1);
      // Two receivers on one root wait for each other's change, never for long.
      sqlite3_busy_timeout(db, 2000);
      // A rollback journal: a change killed half-way is rolled back by the next open, and
      // between changes the record is one file and one descriptor (a write-ahead log would keep
      // three, and two files beside it). Flushed only with --sync.
      if (!run_sql(db, "PRAGMA journal_mode=DELETE") ||
          !run_sql(db, sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF") ||
          !run_sql(db, SCHEMA))
        code = sqlite3_extended_errcode(db);
      else
        read_all(db, clients, roster, code);
    }
    if (code == SQLITE_OK || code == SQLITE_DONE) {
      db_ = db;
      {
        std::lock_guard table(table_lock_);
        clients_ = std::move(clients);
      }
      writer_ = std::thread([this] { write_changes(); });
      return true;
    }
    if (attempt == 0 && is_damage(code)) {
      sqlite3_close(db);
      const std::string aside = path + ".damaged-" + std::to_string(std::time(nullptr));
      if (std::rename(path.c_str(), aside.c_str()) == 0) {
        // A journal left under the old name would be taken for the new database's own and rolled
        // back into it.
        unlink((path + "-journal").c_str());
        note = "client record " + path + " was damaged; moved to " + aside + ", a new one begun";
        continue;
      }
    }
    error = "client record " + db_error(db, path);
    sqlite3_close(db);
    return false;
  }
}

void client_record::close() {
  {
    // Set under the lock, so that the writer cannot miss it between testing its condition and
    // going to sleep.
    std::lock_guard queue(queue_lock_);
    stopping_ = true;
  }
  queue_changed_.notify_one();
  // Joined before db_lock_ is taken, since the writer needs that lock for its last batch. A second
  // close finds no thread to join and a null handle, which sqlite3_close accepts.
  if (writer_.joinable()) writer_.join();
  std::lock_guard guard(db_lock_);
  sqlite3_close(db_);
  db_ = nullptr;
}

void client_record::set_retention(std::int64_t seconds) {
  std::lock_guard guard(table_lock_);
  retention_ = seconds;
}

void client_record::set_roster(std::shared_ptr<const client_roster> roster) {
  {
    // Memory comes first, so that rows shows the new roster even if the write fails. The scope
    // ends before db_lock_ is taken, which keeps the order of the locks.
    std::lock_guard table(table_lock_);
    roster_ = roster;
  }
  std::lock_guard guard(db_lock_);
  if (db_ == nullptr) return;
  // BEGIN IMMEDIATE takes the write lock at the start, so another receiver is waited for here and
  // not half-way. Deleting and inserting in one transaction lets a reader see the old roster or
  // the new one, never a part; a null roster leaves the table empty.
  bool ok = run_sql(db_, "BEGIN IMMEDIATE");
  ok = ok && run_sql(db_, "DELETE FROM roster");
  if (roster)
    for (const roster_entry& entry : roster->clients) {
      if (!ok) break;
      statement insert(db_, "INSERT INTO roster(name, period) VALUES(?1, ?2)");
      insert.bind(1, entry.name).bind(2, entry.period).step();
      ok = insert.ok();
    }
  if (ok && run_sql(db_, "COMMIT")) return;
  run_sql(db_, "ROLLBACK");
  write_failed("the roster");
}

void client_record::write_failed(const char* what) {
  // The callers hold db_lock_, which guards failing_ too. The flag is cleared when a batch
  // commits, not when a roster is written.
  if (std::exchange(failing_, true)) return;
  print_line(stderr,
             log_line("error", "client record: cannot write " + std::string(what) + ": " +
                                   sqlite3_errmsg(db_) + " (said once until a write succeeds)"));
}

void client_record::connected(const std::string& name, std::time_t at) {
  {
    std::lock_guard table(table_lock_);
    client_row& row = clients_[name];
    row.name = name;
    row.last_connection = std::max(row.last_connection, at);
  }
  queue({name, at, 0, nullptr});
}

void client_record::ended(const std::string& name, std::time_t started, std::time_t at,
                          const connection_outcome& outcome) {
  const bool clean = outcome.clean();
  {
    std::lock_guard table(table_lock_);
    client_row& row = clients_[name];
    row.name = name;
    row.last_connection = std::max(row.last_connection, started);
    // The same rule as in CLEAN_RUN and FAILED_RUN, so that memory and database agree; on equal
    // times the newcomer wins.
    if (clean && at >= row.last_clean_run) {
      row.last_clean_run = at;
      row.stored_files = outcome.stored;
      row.stored_bytes = outcome.stored_bytes;
      row.skipped_files = outcome.skipped;
    } else if (!clean && at >= row.last_failure) {
      row.last_failure = at;
      row.failure = failure_text(outcome);
    }
  }
  // The outcome is copied, since the writer may read it after the caller's object is gone.
  queue({name, started, at, std::make_shared<const connection_outcome>(outcome)});
}

void client_record::queue(change next) {
  {
    std::lock_guard queue(queue_lock_);
    if (!writer_.joinable()) return;  // kept in memory only
    // A record that cannot be written for a long while keeps the latest changes only.
    if (changes_.size() >= MAX_QUEUED) changes_.pop_front();
    changes_.push_back(std::move(next));
  }
  queue_changed_.notify_one();
}

void client_record::write_changes() {
  std::unique_lock queue(queue_lock_);
  for (;;) {
    queue_changed_.wait(queue, [this] { return stopping_ || !changes_.empty(); });
    if (changes_.empty()) return;  // stopping, and every change written
    std::vector<change> batch(std::make_move_iterator(changes_.begin()),
                              std::make_move_iterator(changes_.end()));
    changes_.clear();
    queue.unlock();
    const bool written = write_batch(batch);
    queue.lock();
    // Putting the batch back in front keeps the oldest changes first, so that trimming drops
    // those. Once stopping, a failed batch is let go instead, so that close can return.
    if (!written && !stopping_) {
      // Tried again with what came meanwhile, after a pause: another receiver on the root may
      // hold the record, or the disk be full.
      changes_.insert(changes_.begin(), std::make_move_iterator(batch.begin()),
                      std::make_move_iterator(batch.end()));
      while (changes_.size() > MAX_QUEUED) changes_.pop_front();
      queue_changed_.wait_for(queue, std::chrono::seconds(1), [this] { return stopping_; });
    }
  }
}

bool client_record::write_batch(const std::vector<change>& batch) {
  std::lock_guard guard(db_lock_);
  if (!run_sql(db_, "BEGIN IMMEDIATE")) {
    write_failed("the clients' connections");
    return false;
  }
  std::vector<client_row> written;
  bool ok = true;
  for (const change& next : batch) {
    const bool clean = next.outcome && next.outcome->clean();
    statement upsert(db_, !next.outcome ? CONNECTED : clean ? CLEAN_RUN : FAILED_RUN);
    upsert.bind(1, next.name).bind(2, next.started);
    if (next.outcome) upsert.bind(3, next.ended);
    if (clean)
      upsert.bind(4, std::int64_t(next.outcome->stored))
          .bind(5, std::int64_t(next.outcome->stored_bytes))
          .bind(6, std::int64_t(next.outcome->skipped));
    else if (next.outcome)
      upsert.bind(4, failure_text(*next.outcome));
    // Each of the three statements returns its row, so a step without one is a failure, and the
    // whole batch is given up.
    if (!upsert.step()) {
      ok = false;
      break;
    }
    // Held back until the commit, so that a batch rolled back does not reach the memory table.
    written.push_back(upsert.row());
  }
  // Once an hour, the clients no longer seen go.
  const std::time_t now = std::time(nullptr);
  std::int64_t retention;
  {
    std::lock_guard table(table_lock_);
    retention = retention_;
  }
  // last_pruned_ starts at 0, so the first batch prunes as well. With the default retention of 90
  // days the cutoff lies 7776000 seconds before now.
  if (ok && now - last_pruned_ >= 3600) {
    statement prune(db_, "DELETE FROM clients WHERE last_connection < ?1");
    prune.bind(1, std::int64_t(now) - retention).step();
    ok = prune.ok();
    if (ok) last_pruned_ = now;
  }
  if (!ok || !run_sql(db_, "COMMIT")) {
    // Reported before the ROLLBACK, since a later call replaces the message that sqlite3_errmsg
    // gives.
    write_failed("the clients' connections");
    run_sql(db_, "ROLLBACK");
    return false;
  }
  failing_ = false;
  // What the record holds now, another receiver's changes to these clients included.
  std::lock_guard table(table_lock_);
  for (client_row& row : written) clients_[row.name] = std::move(row);
  // The same cutoff as the DELETE, so that a client dropped from the database does not stay in
  // memory.
  if (last_pruned_ == now)
    std::erase_if(clients_, [&](const auto& entry) {
      return entry.second.last_connection < now - retention;
    });
  return true;
}

std::vector<client_row> client_record::rows(std::time_t now) const {
  std::map<std::string, client_row> clients;
  std::shared_ptr<const client_roster> roster;
  {
    // Only the copies are made under the lock; connections do not wait while the table is built
    // and sorted.
    std::lock_guard table(table_lock_);
    clients = clients_;
    roster = roster_;
  }
  return table_of(clients, roster ? roster->clients : std::vector<roster_entry>{}, now);
}

client_record& receiver_client_record() {
  // Made on the first call and destroyed at exit, where the destructor has the writer finish
  // before the database closes.
  static client_record record;
  return record;
}

bool read_client_record(const std::string& path, std::time_t now, std::vector<client_row>& rows,
                        std::string& error) {
  sqlite3* db = nullptr;
  // Read and write, so that a record a receiver was killed over is made whole first; read only
  // when that is not allowed (the report run by another user).
  int code =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Neither open passes SQLITE_OPEN_CREATE, so a missing record fails both times and is reported,
  // not created by the look.
  if (code == SQLITE_CANTOPEN || code == SQLITE_READONLY || code == SQLITE_PERM) {
    sqlite3_close(db);
    db = nullptr;
    code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  }
  std::map<std::string, client_row> clients;
  std::vector<roster_entry> roster;
  if (code == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    read_all(db, clients, roster, code);
  }
  if (code != SQLITE_OK && code != SQLITE_DONE) {
    // The message belongs to the handle, so it is taken before the close.
    error = "client record " + db_error(db, path);
    sqlite3_close(db);
    return false;
  }
  sqlite3_close(db);
  rows = table_of(clients, roster, now);
  return true;
}
