#include "transfer/walk.h"

#include <cstdlib>
#include <cstring>

#include "transfer/name_set.h"
#include "transfer/send_file.h"
#include "transport/connection.h"

namespace {

// What one pass over a listing found.
struct pass_result {
  bool examined;  // at least one entry was looked at
  bool failed;    // a transfer or a subdirectory walk failed, or an entry was reported
  bool cut;       // the connection was gone with entries still to send or walk
  bool unlisted;  // the directory could not be listed
};

enum pass_kind { SUBDIRECTORIES, FILES };

// The directories on the walk's current path, innermost first, each on the stack frame of the
// call that walks it: memory grows with the depth alone.
struct walk_level {
  os_identity identity;
  bool known;  // the system told who the directory is
  const walk_level* outer;
};

// One directory being walked. `taken` holds the names on the server of the entries sent or
// walked from it so far, so that memory grows with the largest directory on the current path.
struct walk_directory_state {
  const char* path;
  std::size_t path_length;
  const char* mask;
  const walk_level* level;
  name_set taken;
};

// What the walk does with one entry in one pass.
enum entry_choice {
  PASS_OVER,     // not for this pass, or gone since it was listed
  TAKE,          // to send, or to walk
  UNEXAMINABLE,  // there, but the system will not say what it is
};

// A name on the server, converted as the name request converts it; used only between the
// conversion and the set it goes into.
char g_wire_name[OEM_NAME_SIZE];

// A directory already on the current path (reached again through a link) is not walked again:
// the walk in progress sends its files, and walking it would never end.
bool is_on_current_path(const os_identity& identity, const walk_level* level) {
  for (; level != nullptr; level = level->outer) {
    if (level->known && level->identity.volume == identity.volume &&
        level->identity.index == identity.index)
      return true;
  }
  return false;
}

int walk_tree(const char* directory, const char* mask, const walk_level* level);

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The directory string, the separator and the name, in a heap buffer the caller frees. The
// separator is added whatever the directory ends with: servers key files by the names sent.
char* join_path(const char* directory, std::size_t directory_length, const char* name) {
  std::size_t name_length = std::strlen(name);
  char* path = static_cast<char*>(std::malloc(directory_length + name_length + 10));
  if (path == nullptr) return nullptr;
  std::memcpy(path, directory, directory_length);
  path[directory_length] = OS_SEPARATOR;
  std::memcpy(path + directory_length + 1, name, name_length + 1);
  return path;
}

// Whether the joined path of an entry names a subdirectory to walk. An entry that the listing
// already knows is no directory needs no status call: its path names either that entry or
// nothing. This pass sees every entry, so it is the one that tells of an entry the listing
// could not type and the system will not examine.
entry_choice choose_subdirectory(const os_entry& entry, const char* path) {
  if (is_dot_or_dot_dot(entry.name)) return PASS_OVER;
  if (entry.type == OS_TYPE_REGULAR || entry.type == OS_TYPE_OTHER) return PASS_OVER;
  os_status status;
  int found = os_file_status(path, &status);
  if (found == OS_ABSENT) return PASS_OVER;
  if (found != 0) return UNEXAMINABLE;
  return status.type == OS_TYPE_DIRECTORY ? TAKE : PASS_OVER;
}

// Asked even when the listing knows the entry is a file: a file gone since it was listed is
// passed over here rather than reported as one that cannot be opened.
entry_choice choose_file(const os_entry& entry, const char* path) {
  if (entry.type == OS_TYPE_DIRECTORY || entry.type == OS_TYPE_OTHER) return PASS_OVER;
  os_status status;
  int found = os_file_status(path, &status);
  if (found == OS_ABSENT) return PASS_OVER;
  // The subdirectory pass has told of an entry of unknown type already.
  if (found != 0) return entry.type == OS_TYPE_UNKNOWN ? PASS_OVER : UNEXAMINABLE;
  return status.type == OS_TYPE_REGULAR ? TAKE : PASS_OVER;
}

// Whether a name converted for the wire would be read there as another path: one that holds a
// separator, or that steps to its folder or the folder's parent. Best-fit forms make such names
// of look-alike characters, a fullwidth solidus becoming '/'. The bytes are characters of the
// OEM code page: a backslash that ends a character of two bytes is no separator.
bool becomes_other_path(const char* wire_name, std::size_t length) {
  if (is_dot_or_dot_dot(wire_name)) return true;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char byte = static_cast<unsigned char>(wire_name[i]);
    if (byte == '\\' || byte == '/') return true;
    if (os_oem_lead_byte(byte)) ++i;
  }
  return false;
}

// Why an entry to send or walk is neither: a name the server would take for another's. Null
// when it may go.
const char* name_conflict(walk_directory_state* state, const char* name) {
  // The wire separates components with backslashes, so such a name would be stored as a path.
  if (std::strchr(name, '\\') != nullptr) return "name holds a backslash.";
  // Converted alone, a name takes the same bytes as at the end of its full path. One too long
  // to convert is reported when its name request is built.
  long length = os_path_to_oem(name, g_wire_name, OEM_NAME_SIZE);
  if (length < 0) return nullptr;
  if (becomes_other_path(g_wire_name, static_cast<std::size_t>(length)))
    return "name becomes a different path on the server.";
  if (!name_set_add(&state->taken, g_wire_name, static_cast<std::size_t>(length)))
    return "same name on the server as another entry.";
  return nullptr;
}

// Lists the directory for one pass: the directory argument by its pattern rules, every other
// directory as the name it is.
int open_pass_listing(pass_kind kind, const walk_directory_state& state, os_listing** listing) {
  bool top = state.level->outer == nullptr;
  if (kind == SUBDIRECTORIES)
    return top ? os_listing_open(state.path, listing)
               : os_listing_open_in(state.path, nullptr, listing);
  return os_listing_open_in(state.path, state.mask, listing);
}

// A listing that would not open is told of, unless nothing is there. Without a connection,
// nothing more is told: what could not be listed is left behind.
void note_unlisted(int opened, pass_result& result) {
  bool connected = g_socket != OS_NO_SOCKET;
  result.unlisted = opened != OS_ABSENT && connected;
  result.cut = opened != OS_ABSENT && !connected;
}

// What the walk does after an entry: the next one, or none (the connection is gone, with the
// entry left behind).
enum entry_outcome { NEXT_ENTRY, STOP_PASS };

// Tells of an entry that is neither sent nor walked; the run fails.
void report_entry(const char* path, const char* reason, pass_result& result) {
  print_in_order("%s: %s\n", path, reason);
  result.failed = true;
}

// Whether the subdirectory at `path` is one the walk is already inside, reached again through a
// link; fills in `below`, its level should it be walked.
bool is_reached_again(const char* path, walk_level* below) {
  below->known = os_directory_identity(path, &below->identity) == 0;
  return below->known && is_on_current_path(below->identity, below->outer);
}

// An entry of the subdirectory pass: a directory to walk, one to tell of, or anything else,
// passed over.
entry_outcome walk_subdirectory_entry(walk_directory_state* state, const os_entry& entry,
                                      const char* path, pass_result& result) {
  walk_level below = {{0, 0}, false, state->level};
  entry_choice choice = choose_subdirectory(entry, path);
  if (choice == PASS_OVER || (choice == TAKE && is_reached_again(path, &below))) return NEXT_ENTRY;
  if (g_socket == OS_NO_SOCKET) return STOP_PASS;
  const char* reason =
      choice == UNEXAMINABLE ? "error examining entry." : name_conflict(state, entry.name);
  if (reason != nullptr)
    report_entry(path, reason, result);
  else if (walk_tree(path, state->mask, &below) != 0)
    result.failed = true;
  return NEXT_ENTRY;
}

// An entry of the file pass: a file to send, one to tell of, or anything else, passed over.
entry_outcome send_file_entry(walk_directory_state* state, const os_entry& entry, const char* path,
                              pass_result& result) {
  entry_choice choice = choose_file(entry, path);
  if (choice == PASS_OVER) return NEXT_ENTRY;
  if (choice == UNEXAMINABLE) {
    if (g_socket == OS_NO_SOCKET) return STOP_PASS;
    report_entry(path, "error examining entry.", result);
    return NEXT_ENTRY;
  }
  if (g_socket == OS_NO_SOCKET) return STOP_PASS;
  if (const char* reason = name_conflict(state, entry.name)) {
    report_entry(path, reason, result);
    return NEXT_ENTRY;
  }
  if (send_file(path) != 0) result.failed = true;
  // The connection was gone before this file: the walk stops here, as it would have had it known.
  return g_lost_before_file ? STOP_PASS : NEXT_ENTRY;
}

// One entry of one pass. Entries that would be passed over anyway ("." and "..", other kinds)
// lose nothing when the connection is gone; the others stop the pass, and the run is incomplete.
entry_outcome walk_entry(pass_kind kind, walk_directory_state* state, const os_entry& entry,
                         pass_result& result) {
  char* path = join_path(state->path, state->path_length, entry.name);
  if (path == nullptr) return NEXT_ENTRY;
  entry_outcome outcome = kind == SUBDIRECTORIES
                              ? walk_subdirectory_entry(state, entry, path, result)
                              : send_file_entry(state, entry, path, result);
  std::free(path);
  return outcome;
}

pass_result walk_pass(pass_kind kind, walk_directory_state* state) {
  pass_result result = {false, false, false, false};
  os_listing* listing = nullptr;
  int opened = open_pass_listing(kind, *state, &listing);
  if (opened != 0) {
    note_unlisted(opened, result);
    return result;
  }
  while (const os_entry* entry = os_listing_next(listing)) {
    if (g_socket != OS_NO_SOCKET) result.examined = true;
    if (walk_entry(kind, state, *entry, result) == STOP_PASS) {
      result.cut = true;
      break;
    }
  }
  os_listing_close(listing);
  return result;
}

// Walks `directory`, whose own level `level` is.
int walk_tree(const char* directory, const char* mask, const walk_level* level) {
  walk_directory_state state = {directory, std::strlen(directory), mask, level, {}};
  pass_result subdirectories = walk_pass(SUBDIRECTORIES, &state);
  pass_result files = {false, false, false, false};
  // A directory that could not be listed is told of once.
  if (!subdirectories.cut && !subdirectories.unlisted) files = walk_pass(FILES, &state);
  if (subdirectories.unlisted || files.unlisted)
    print_in_order("%s: error listing directory.\n", directory);

  bool examined = subdirectories.examined || files.examined;
  bool failed = subdirectories.failed || files.failed || subdirectories.cut || files.cut ||
                subdirectories.unlisted || files.unlisted;
  return failed || !examined ? 1 : 0;
}

// A directory argument with a wildcard is searched for, and what it matches is listed in place
// of a directory's entries: each counts as examined, but their joined paths (below a pattern)
// name nothing, so nothing is sent or walked.
int walk_pattern(const char* pattern) {
  os_listing* listing = nullptr;
  int opened = os_listing_open(pattern, &listing);
  if (opened != 0) {
    if (opened == OS_ABSENT) return 1;
    os_print("%s: error listing directory.\n", pattern);
    return 1;
  }
  bool examined = false;
  while (os_listing_next(listing) != nullptr && g_socket != OS_NO_SOCKET) examined = true;
  os_listing_close(listing);
  return examined ? 0 : 1;
}

}  // namespace

int walk_directory(const char* directory, const char* mask) {
  if (os_is_pattern(directory)) return walk_pattern(directory);
  walk_level top = {{0, 0}, false, nullptr};
  top.known = os_directory_identity(directory, &top.identity) == 0;
  int status = walk_tree(directory, mask, &top);
  if (end_pending_file() != 0) status = 1;
  return status;
}
