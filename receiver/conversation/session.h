// One connection's conversation: NAME, INFO, DATA*, END, then the next NAME. The session takes
// one parsed request at a time and answers with the reply status and the line, if any, that the
// request's outcome is reported with.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "receiver/conversation/board.h"
#include "receiver/conversation/name_map.h"
#include "receiver/conversation/name_set.h"
#include "receiver/conversation/request.h"
#include "receiver/conversation/store.h"

// What every session of a receiver shares.
struct receiver_context {
  const oem_decoder& decoder;
  store_settings store;
  bool discard = false;               // count everything and store nothing
  std::uint64_t max_file_size = 0;    // bytes; 0 for no limit
  std::uint64_t min_free = 0;         // bytes the root's file system keeps free; 0 for none
  std::vector<std::string> folder{};  // the client's own folder below the root, before every name
};

// The free space is asked again after this many bytes of a file, not on every chunk.
inline constexpr std::uint64_t FREE_SPACE_CHECK_BYTES = 4 << 20;

struct request_counts {
  std::uint64_t name = 0;
  std::uint64_t info = 0;
  std::uint64_t data = 0;
  std::uint64_t end = 0;
  std::uint64_t bytes = 0;  // payload bytes of the data requests
};

// Data count as progress a full chunk at a time, never a byte: a client that trickles data, even
// into a file of 4 GiB or more announced by the low 32 bits of its size, holds no slot for it.
inline constexpr std::uint64_t PROGRESS_DATA_BYTES = MAX_DATA;

// A connection may send this many requests out of order; the next one closes it.
inline constexpr unsigned MAX_OUT_OF_ORDER = 8;

// What a reply's line tells: each kind that reports nothing new in the tree is one a client can
// provoke at will, and so the one a connection may print only so many of.
enum class line_kind { stored, skipped, skipped_again, refused, discarded, count };

// What a file's line tells, fact by fact, for the lines' JSON form.
struct file_facts {
  std::string name;                       // as the line shows it
  std::optional<std::uint64_t> bytes;     // the file's size: as stored, else as announced
  std::optional<std::uint64_t> received;  // a file discarded: the bytes it had
  std::string reason;                     // refused, discarded or unflushed: why, in words
  std::optional<file_refusal> refusal;    // refused: why, as it is counted
  std::optional<file_discard> discard;    // discarded: why, as it is counted
  bool unflushed = false;                 // stored, but it may not survive a crash
};

struct session_reply {
  std::int32_t status = REPLY_OK;
  std::string line;     // for standard output: a file stored, skipped, refused or discarded
  std::string problem;  // for standard error: a request that fits no file, or why it closes
  // No reply at all: the connection is closed after the lines. The end of a file that could not
  // be put in place goes unanswered, so that the client reports the file.
  bool close_connection = false;
  // The request got the connection somewhere: a file stored or skipped that this connection had
  // not had stored or skipped before, or another PROGRESS_DATA_BYTES of file data taken.
  bool progress = false;
  line_kind kind = line_kind::stored;  // what `line` tells
  file_facts facts{};                  // and the same, fact by fact
};

class session {
 public:
  // Counts what happens to its files on `board`, or on a board of its own.
  session(const receiver_context& context, connection_board& board)
      : context_(context), board_(board) {}
  explicit session(const receiver_context& context)
      : context_(context),
        own_board_(std::make_unique<connection_board>(0, "")),
        board_(*own_board_) {}

  session_reply handle(const request& req);
  // The connection is gone (`why`, such as "connection closed", counted as `kind`): a file in
  // progress is discarded. Returns the line for it, if any, and what it tells in `facts`.
  std::string close(std::string_view why, file_discard kind = file_discard::connection_closed,
                    file_facts* facts = nullptr);

  const request_counts& counts() const { return counts_; }

 private:
  // name_refused: a client that sends INFO with NAME without waiting for NAME's reply (kelt with
  // a window) sends that INFO after the refusal; it gets the refusal again.
  enum class state { awaiting_name, awaiting_info, name_refused, receiving, awaiting_end };

  session_reply on_name(std::string_view raw);
  session_reply on_info(const file_info& info);
  session_reply on_data(std::span<const unsigned char> data);
  session_reply on_end();
  session_reply out_of_order(const request& req);
  session_reply refuse(file_refusal kind, std::string reason);
  // Why the file in progress may not grow to `size` bytes (and which limit it is); empty when
  // it may.
  std::string over_limit(std::uint64_t size, bool ask_free_space, file_refusal& kind,
                         std::size_t directories_to_make = 0) const;
  // The line of a file stored, counted.
  std::string stored_line();
  // The facts of the current file's line; its size is known once its INFO was taken.
  file_facts facts(std::string reason = {}) const;
  // Discards the file in progress, and the directories made for it that it leaves empty.
  void give_up_file();
  // Whether the file now stored or skipped is one this connection has not had before.
  bool first_time_done();

  const receiver_context& context_;
  std::unique_ptr<connection_board> own_board_;
  connection_board& board_;
  request_counts counts_;
  state state_ = state::awaiting_name;
  mapped_name name_;
  std::uint32_t announced_size_ = 0;
  std::time_t modified_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t unchecked_bytes_ = 0;  // received since the free space was last asked
  std::uint64_t unproven_bytes_ = 0;   // file data taken since they last counted as progress
  unsigned out_of_order_ = 0;
  name_set done_;              // the names stored or skipped on this connection
  directory_cache directory_;  // declared before the file that lives in it
  incoming_file file_;
  std::vector<made_directory> made_;  // for the file in progress
};
