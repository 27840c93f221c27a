#include "transfer/walk.h"

#include <cstdlib>
#include <cstring>

#include "transfer/send_file.h"
#include "transport/connection.h"

namespace {

// What one pass over a listing found.
struct pass_result {
  bool examined;  // at least one entry was looked at
  bool failed;    // a transfer or a subdirectory walk failed
  bool cut;       // the connection was gone with entries still to send or walk
};

enum pass_kind { SUBDIRECTORIES, FILES };

// The directories on the walk's current path, innermost first, each on the stack frame of the
// call that walks it: memory grows with the depth alone.
struct walk_level {
  os_identity identity;
  bool known;  // the system told who the directory is
  const walk_level* outer;
};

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
// nothing.
bool names_subdirectory(const os_entry& entry, const char* path) {
  if (is_dot_or_dot_dot(entry.name)) return false;
  if (entry.type == OS_TYPE_REGULAR || entry.type == OS_TYPE_OTHER) return false;
  os_status status;
  return os_file_status(path, &status) == 0 && status.type == OS_TYPE_DIRECTORY;
}

// Asked even when the listing knows the entry's type: a file gone since it was listed is
// passed over here rather than reported as one that cannot be opened.
bool names_regular_file(const char* path) {
  os_status status;
  return os_file_status(path, &status) == 0 && status.type == OS_TYPE_REGULAR;
}

pass_result walk_pass(pass_kind kind, const char* pattern, const char* directory, const char* mask,
                      const walk_level* level) {
  pass_result result = {false, false, false};
  os_listing* listing = os_listing_open(pattern);
  if (listing == nullptr) return result;

  std::size_t directory_length = std::strlen(directory);
  while (const os_entry* entry = os_listing_next(listing)) {
    bool connected = g_socket != OS_NO_SOCKET;
    if (connected) result.examined = true;
    char* path = join_path(directory, directory_length, entry->name);
    if (path == nullptr) continue;
    bool wanted =
        kind == SUBDIRECTORIES ? names_subdirectory(*entry, path) : names_regular_file(path);
    walk_level below = {{0, 0}, false, level};
    if (wanted && kind == SUBDIRECTORIES) {
      below.known = os_directory_identity(path, &below.identity) == 0;
      if (below.known && is_on_current_path(below.identity, level)) wanted = false;
    }
    if (wanted && kind == SUBDIRECTORIES) {
      // With a window the last file's end may still be on its way: whether the connection
      // stands, and so whether the walk goes down, is known once it is answered.
      if (end_pending_file() != 0) result.failed = true;
      connected = g_socket != OS_NO_SOCKET;
    }
    if (wanted && !connected) {
      // Something that would have been sent or walked is left behind: the run is incomplete.
      // Entries that would be passed over anyway ("." and "..", other kinds) lose nothing.
      result.cut = true;
      std::free(path);
      break;
    }
    if (wanted) {
      int failed = kind == SUBDIRECTORIES ? walk_tree(path, mask, &below) : send_file(path);
      if (failed != 0) result.failed = true;
      if (kind == FILES && g_lost_before_file) {
        // The connection was gone before this file: the walk stops here, as it would have had
        // it known.
        result.cut = true;
        std::free(path);
        break;
      }
    }
    std::free(path);
  }
  os_listing_close(listing);
  return result;
}

// Walks `directory`, whose own level `level` is.
int walk_tree(const char* directory, const char* mask, const walk_level* level) {
  std::size_t directory_length = std::strlen(directory);
  std::size_t mask_length = std::strlen(mask);
  char* pattern = static_cast<char*>(std::malloc(directory_length + mask_length + 10));
  if (pattern == nullptr) return 1;

  std::memcpy(pattern, directory, directory_length + 1);
  pass_result subdirectories = walk_pass(SUBDIRECTORIES, pattern, directory, mask, level);
  pass_result files = {false, false, false};
  if (!subdirectories.cut) {
    pattern[directory_length] = OS_SEPARATOR;
    std::memcpy(pattern + directory_length + 1, mask, mask_length + 1);
    files = walk_pass(FILES, pattern, directory, mask, level);
  }
  std::free(pattern);

  bool examined = subdirectories.examined || files.examined;
  bool failed = subdirectories.failed || files.failed || subdirectories.cut || files.cut;
  return failed || !examined ? 1 : 0;
}

}  // namespace

int walk_directory(const char* directory, const char* mask) {
  walk_level top = {{0, 0}, false, nullptr};
  top.known = os_directory_identity(directory, &top.identity) == 0;
  int status = walk_tree(directory, mask, &top);
  if (end_pending_file() != 0) status = 1;
  return status;
}
