// The record of clients: for each client, its last connection, its last clean run (a connection
// that ended with every file stored or skipped, none refused, discarded or cut short, and no
// fault) with what it stored and skipped, and its last failure with the reason. Kept in
// ROOT/.kelt-recv/clients.db, an SQLite database with a rollback journal: each change is one
// transaction, so that a receiver killed at any moment leaves the record as it was before the
// change or after it, and the next start (or report) reads it whole. It is flushed to stable
// storage only with --sync, as the files are. Clients not seen for the retention time fall out of
// it.
//
// Changed as a connection starts and as it ends, never per file, by one writer that takes the
// changes waiting in one transaction; two receivers that share a root share the record, each
// change keeping the later of two times. A look (a scrape, the status page) reads a copy held in
// memory under a lock of its own, never the database.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "receiver/service/connection.h"
#include "receiver/service/roster.h"
#include "receiver/view/clients_table.h"

struct sqlite3;

inline constexpr const char* CLIENT_RECORD_FILE = "clients.db";

// Why a connection that was no clean run failed, in a few words and the line that tells most.
std::string failure_text(const connection_outcome& outcome);

class client_record {
 public:
  client_record() = default;
  ~client_record();  // closes it
  client_record(const client_record&) = delete;
  client_record& operator=(const client_record&) = delete;

  // Opens the record at `path`, made when missing, and reads it; with an empty path it is kept
  // in memory only (--discard). A record that is no database (damaged on a disk that lost power
  // without --sync) is moved aside to PATH.damaged-TIME and a new one begun: `note` says so.
  // False, with `error` set, when it cannot be opened.
  bool open(const std::string& path, bool sync, std::string& error, std::string& note);
  // Writes what is waiting and closes the database.
  void close();
  // How long a client not seen stays in the record, in seconds.
  void set_retention(std::int64_t seconds);
  // The clients expected from now on (null for none), kept in the record for the report too.
  void set_roster(std::shared_ptr<const client_roster> roster);

  // A connection of the client `name` began at `at`; it ended at `at`, with `outcome`. Taken at
  // once into what the looks read; written to the database by a thread of its own, so that no
  // connection waits for the disk or for another receiver's change.
  void connected(const std::string& name, std::time_t at);
  void ended(const std::string& name, std::time_t started, std::time_t at,
             const connection_outcome& outcome);

  // The clients table as it stands at `now`: the record's clients and the roster's.
  std::vector<client_row> rows(std::time_t now) const;

 private:
  // A connection's start (no outcome) or end, to be written.
  struct change {
    std::string name;
    std::time_t started;
    std::time_t ended;
    std::shared_ptr<const connection_outcome> outcome;
  };
  // Changes waiting beyond this many drop the oldest.
  static constexpr std::size_t MAX_QUEUED = 100000;

  void queue(change next);
  void write_changes();  // the writer's loop
  // The changes in one transaction; false when it failed and was rolled back.
  bool write_batch(const std::vector<change>& batch);
  void write_failed(const char* what);

  std::mutex db_lock_;  // the database handle
  sqlite3* db_ = nullptr;
  bool failing_ = false;  // a write failed and was reported; the next that succeeds says so
  std::time_t last_pruned_ = 0;

  std::mutex queue_lock_;
  std::condition_variable queue_changed_;
  std::deque<change> changes_;
  bool stopping_ = false;
  std::thread writer_;

  mutable std::mutex table_lock_;  // what the looks read
  std::map<std::string, client_row> clients_;
  std::shared_ptr<const client_roster> roster_;
  std::int64_t retention_ = 90 * 86400;
};

// The record of this receiver, for the connections' handlers and its views.
client_record& receiver_client_record();

// The clients table of the record at `path`, read without a receiver (or beside a running one):
// its clients and the roster it last had. False, with `error` set, when it cannot be read.
bool read_client_record(const std::string& path, std::time_t now, std::vector<client_row>& rows,
                        std::string& error);

// Each row on the roster marked missing, or not, at `now`; then sorted, missing first.
void mark_missing(std::vector<client_row>& rows, std::time_t now);
