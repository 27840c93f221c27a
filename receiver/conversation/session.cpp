#include "receiver/conversation/session.h"

#include <utility>

#include "receiver/conversation/local_time.h"

namespace {

const char* request_name(std::int32_t code) {
  switch (code) {
    case PKT_NAME:
      return "NAME";
    case PKT_INFO:
      return "INFO";
    case PKT_DATA:
      return "DATA";
    case PKT_END:
      return "END";
    default:
      return nullptr;
  }
}

}  // namespace

session_reply session::handle(const request& req) {
  switch (req.kind) {
    case request_kind::name:
      ++counts_.name;
      board_.count_request(request_type::name);
      if (state_ != state::awaiting_name) return out_of_order(req);
      return on_name(req.name);
    case request_kind::info:
      ++counts_.info;
      board_.count_request(request_type::info);
      if (state_ == state::name_refused) {
        state_ = state::awaiting_end;
        return {REPLY_FAIL, {}, {}};
      }
      if (state_ != state::awaiting_info) return out_of_order(req);
      return on_info(req.info);
    case request_kind::data:
      ++counts_.data;
      counts_.bytes += req.data.size();
      board_.count_request(request_type::data);
      board_.count(stat_index::RECEIVED_BYTES, req.data.size());
      if (state_ != state::receiving && state_ != state::awaiting_end) return out_of_order(req);
      // Data after a refusal gets the refusal again; the file stays refused.
      if (state_ == state::awaiting_end) return {REPLY_FAIL, {}, {}};
      return on_data(req.data);
    case request_kind::end:
      ++counts_.end;
      board_.count_request(request_type::end);
      if (state_ == state::awaiting_name) return out_of_order(req);
      return on_end();
    case request_kind::unknown:
      board_.count_request(request_type::unknown);
      break;
  }
  return out_of_order(req);
}

session_reply session::on_name(std::string_view raw) {
  state_ = state::awaiting_info;
  received_ = 0;
  if (context_.discard) {
    board_.file_begun({});
    return {};
  }
  name_ = map_oem_name(context_.decoder, raw);
  board_.file_begun(name_.display);
  if (!name_.refusal.empty()) {
    session_reply refused = refuse(file_refusal::name, name_.refusal);
    state_ = state::name_refused;
    return refused;
  }
  name_.components.insert(name_.components.begin(), context_.folder.begin(), context_.folder.end());
  return {};
}

session_reply session::on_info(const file_info& info) {
  state_ = state::receiving;
  board_.file_size_announced(info.size);
  if (context_.discard) {
    // Storing nothing, a file's size and time are taken as an empty file's would be.
    session_reply taken;
    taken.progress = true;
    return taken;
  }
  announced_size_ = info.size;
  std::optional<std::time_t> modified = announced_time(info);
  if (!modified) return refuse(file_refusal::time, "no valid modification time");
  modified_ = *modified;

  give_up_file();  // before its directory may be let go
  // The limits are judged before anything is made for the file. The size announced is the low
  // 32 bits of the true one, so never more than it.
  file_refusal kind = file_refusal::size_limit;
  open_result opened = open_incoming(
      context_.store, directory_, name_.components, info.size, modified_,
      [&](std::size_t directories) { return over_limit(info.size, true, kind, directories); });
  switch (opened.outcome) {
    case open_outcome::receive:
      file_ = std::move(opened.file);
      made_ = std::move(opened.made);
      unchecked_bytes_ = 0;
      return {};
    case open_outcome::unchanged: {
      state_ = state::awaiting_end;
      session_reply reply{REPLY_SKIP, "skipped " + name_.display + " (unchanged)", {}};
      reply.facts = facts();
      reply.progress = first_time_done();
      reply.kind = reply.progress ? line_kind::skipped : line_kind::skipped_again;
      board_.file_skipped(reply.line);
      return reply;
    }
    case open_outcome::over_limit:
      return refuse(kind, opened.error);
    case open_outcome::refused:
      break;
  }
  return refuse(file_refusal::target, opened.error);
}

session_reply session::on_data(std::span<const unsigned char> data) {
  received_ += data.size();
  board_.file_grown(received_);
  if (context_.discard) return {};
  unchecked_bytes_ += data.size();
  bool ask_free_space = unchecked_bytes_ >= FREE_SPACE_CHECK_BYTES;
  if (ask_free_space) unchecked_bytes_ = 0;
  file_refusal kind;
  if (std::string limit = over_limit(received_, ask_free_space, kind); !limit.empty())
    return refuse(kind, limit);
  // Bytes past the announced size are taken: a file of 4 GiB or more announces the low 32 bits
  // of its size, so the count is judged at the end. The reply means "received", nothing more.
  if (std::string error = file_.write(data); !error.empty())
    return refuse(file_refusal::storage, error);
  session_reply reply;
  unproven_bytes_ += data.size();
  if (unproven_bytes_ >= PROGRESS_DATA_BYTES) {
    unproven_bytes_ = 0;
    reply.progress = true;
  }
  return reply;
}

std::string session::over_limit(std::uint64_t size, bool ask_free_space, file_refusal& kind,
                                std::size_t directories_to_make) const {
  if (context_.max_file_size != 0 && size > context_.max_file_size) {
    kind = file_refusal::size_limit;
    return "larger than the limit of " + std::to_string(context_.max_file_size) + " bytes";
  }
  if (context_.min_free != 0 && ask_free_space &&
      free_bytes(context_.store.root_fd, directories_to_make) < context_.min_free) {
    kind = file_refusal::free_space;
    return "less than " + std::to_string(context_.min_free) + " bytes free";
  }
  return {};
}

session_reply session::on_end() {
  session_reply reply;
  if (context_.discard) {
    if (state_ == state::awaiting_info || state_ == state::receiving)
      board_.file_discarded(file_discard::discard_mode, {});
  } else if (state_ == state::awaiting_info) {
    reply.kind = line_kind::discarded;
    reply.line = "discarded " + name_.display + ": ended without size and time";
    reply.facts = facts("ended without size and time");
    reply.facts.discard = file_discard::no_size_and_time;
    board_.file_discarded(file_discard::no_size_and_time, reply.line);
  } else if (state_ == state::receiving && received_ == 0 && announced_size_ != 0) {
    // A client that asks about a file before it sends it (kelt with a window, after files it
    // was told to skip) ends it without data once told to send it, and sends it whole later.
    give_up_file();
    board_.file_withdrawn();
  } else if (state_ == state::receiving) {
    // The file goes under its name here and nowhere else. The size is announced in 32 bits, so a
    // file of 4 GiB or more matches it by its low 32 bits.
    if (static_cast<std::uint32_t>(received_) != announced_size_) {
      give_up_file();
      reply.status = REPLY_FAIL;
      reply.kind = line_kind::discarded;
      reply.facts = facts("received " + std::to_string(received_) + " of " +
                          std::to_string(announced_size_) + " bytes");
      reply.facts.received = received_;
      reply.facts.discard = file_discard::incomplete;
      reply.line = "discarded " + name_.display + ": " + reply.facts.reason;
      board_.file_discarded(file_discard::incomplete, reply.line);
    } else if (place_result placed =
                   place_incoming(context_.store, directory_, name_.components, file_, modified_);
               placed.in_place) {
      // Stored, over the copy before it, but not on stable storage as --sync promises: the end
      // goes unanswered, so that kelt reports the file and sends it again on its next run.
      made_.clear();              // they hold the file now
      reply.status = REPLY_FAIL;  // as counted; never sent
      reply.close_connection = true;
      reply.line = "stored " + name_.display + " (" + std::to_string(received_) +
                   " bytes), but it may not survive a crash: " + placed.error;
      reply.facts = facts(placed.error);
      reply.facts.bytes = received_;
      reply.facts.unflushed = true;
      reply.problem = "closed: " + name_.display + " is in place but not flushed";
      board_.file_stored_unflushed(received_, reply.line);
    } else if (!placed.error.empty()) {
      // kelt does not look at the status of this reply, but it does notice when none comes.
      reply.status = REPLY_FAIL;  // as counted; never sent
      reply.close_connection = true;
      reply.kind = line_kind::refused;
      reply.line = "refused " + name_.display + ": " + placed.error;
      reply.facts = facts(placed.error);
      reply.facts.refusal = placed.target ? file_refusal::target : file_refusal::storage;
      reply.problem = "closed: " + name_.display + " could not be put in place";
      board_.file_refused(*reply.facts.refusal, reply.line);
    } else {
      made_.clear();  // they hold the file now
      reply.line = stored_line();
      reply.facts = facts();
      reply.facts.bytes = received_;
      reply.progress = first_time_done();
    }
  }
  state_ = state::awaiting_name;
  return reply;
}

session_reply session::out_of_order(const request& req) {
  std::string what;
  if (const char* name = request_name(req.code))
    what = name;
  else
    what = "request " + std::to_string(req.code);
  what += " out of order";
  // A client that keeps sending requests out of order is broken, or flooding the log.
  if (++out_of_order_ > MAX_OUT_OF_ORDER) {
    session_reply closing{REPLY_FAIL, {}, what + ", one too many"};
    closing.close_connection = true;
    return closing;
  }
  if (state_ == state::awaiting_info || state_ == state::receiving) {
    // The file in progress is given up; the client's END closes its conversation.
    if (context_.discard) {
      state_ = state::awaiting_end;
      board_.file_discarded(file_discard::broken_request, {});
      return {REPLY_FAIL, {}, what};
    }
    return refuse(file_refusal::protocol, what);
  }
  return {REPLY_FAIL, {}, what};
}

session_reply session::refuse(file_refusal kind, std::string reason) {
  give_up_file();
  std::string line = "refused " + name_.display + ": " + reason;
  board_.file_refused(kind, line);
  session_reply reply{REPLY_FAIL, line, {}};
  reply.facts = facts(std::move(reason));
  reply.facts.refusal = kind;
  state_ = state::awaiting_end;
  reply.kind = line_kind::refused;
  return reply;
}

file_facts session::facts(std::string reason) const {
  file_facts facts;
  facts.name = name_.display;
  facts.reason = std::move(reason);
  if (state_ == state::receiving || state_ == state::awaiting_end) facts.bytes = announced_size_;
  return facts;
}

std::string session::stored_line() {
  std::string line = "stored " + name_.display + " (" + std::to_string(received_) + " bytes)";
  board_.file_stored(received_, line);
  return line;
}

void session::give_up_file() {
  file_.discard();
  // What was made for the file alone goes with it, lest refused names fill the file system
  // with empty directories.
  remove_made_directories(context_.store, directory_, name_.components, made_);
}

bool session::first_time_done() {
  // Every name of one connection lies below the same folder: the path below it tells them apart.
  if (!done_.insert(name_.display)) return false;
  unproven_bytes_ = 0;
  return true;
}

std::string session::close(std::string_view why, file_discard kind, file_facts* facts_out) {
  std::string line;
  // A file without its end is never placed, even with every byte in.
  bool in_progress = state_ == state::awaiting_info || state_ == state::receiving;
  if (context_.discard) {
    if (in_progress) board_.file_discarded(kind, {});
  } else if (in_progress) {
    give_up_file();
    file_facts facts_of_line =
        facts(std::string(why) + " after " + std::to_string(received_) + " bytes");
    facts_of_line.received = received_;
    facts_of_line.discard = kind;
    line = "discarded " + name_.display + ": " + facts_of_line.reason;
    board_.file_discarded(kind, line);
    if (facts_out != nullptr) *facts_out = std::move(facts_of_line);
  }
  state_ = state::awaiting_name;
  return line;
}
