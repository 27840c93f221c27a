// Where received files go. Every file lies below one root directory and is reached only through
// directory descriptors opened without following symbolic links, so neither a name nor a link
// planted inside the root can lead a write outside it. A file is written to a file with no name
// yet (in its directory's file system) and linked into place only at its end, once it is
// complete; a file that replaces a stored one is written to a temporary file in the receiver's
// own folder (beside its target when that lies on another file system, a mount inside the root)
// and renamed into place at its end. Either way readers, and a second client sending the same
// name, never see a torn file, and until then what is stored under its name is untouched,
// however the upload ends.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "receiver/base/unique_fd.h"

// Opens the root directory, creating it and its missing parents first. -1 (errno set) on failure.
int open_root(const std::string& path);

// Where temporary files go and how hard files are pushed to stable storage.
struct store_settings {
  int root_fd = -1;
  int temp_fd = -1;       // the receiver's own folder; -1 to put temporaries beside targets
  dev_t temp_device = 0;  // the file system of that folder
  bool sync = false;      // flush files and directories before they count as stored
};

struct place_result {
  std::string error;    // empty when the file is in place (and, when flushing, on stable storage)
  bool target = false;  // the way to its name failed (a link, a file for a directory), not storage
  // With `error`: the file is in place, over the copy before it, but its directory could not be
  // flushed, so that the rename may not survive a crash. The old copy is gone either way.
  bool in_place = false;
};

// A file being received, under a temporary name. Unless placed, it is discarded: its temporary
// file is removed.
class incoming_file {
 public:
  incoming_file() = default;
  // The file `fd` is written to `temp_name` in `temp_fd`, a directory that stays open while the
  // file does: the caller's, or `own_temp_fd`, the file's own.
  incoming_file(int temp_fd, unique_fd own_temp_fd, unique_fd fd, std::string temp_name, bool sync);
  // The file `fd`, opened with O_TMPFILE: it has no name to remove, and goes with its descriptor
  // however the receiver ends.
  incoming_file(unique_fd fd, bool sync);
  incoming_file(incoming_file&& other) noexcept;
  incoming_file& operator=(incoming_file&& other) noexcept;
  incoming_file(const incoming_file&) = delete;
  incoming_file& operator=(const incoming_file&) = delete;
  ~incoming_file() { discard(); }

  bool is_open() const { return fd_.valid() || temp_fd_ >= 0; }
  // Appends `data`. On failure the file is discarded and the reason returned; "" on success.
  std::string write(std::span<const unsigned char> data);
  // Puts the complete file in place as `target_name` in `directory_fd`, over whatever is there:
  // gives it its last-write time, flushes it (when flushing), links or renames it, closes it,
  // and flushes the directory (when flushing). A file that could not be put in place is
  // discarded; one whose directory could not be flushed stays in place, `in_place` in the result.
  place_result place(int directory_fd, const std::string& target_name, std::time_t modified);
  // Removes the temporary file, if any, and closes everything the file holds.
  void discard();

 private:
  void close_all();
  // Links the unnamed file in as `target_name`, over a file that took the name meanwhile.
  std::string link_into_place(int directory_fd, const std::string& target_name);

  int temp_fd_ = -1;
  unique_fd own_temp_fd_;  // temp_fd_ when it is the file's own
  unique_fd fd_;
  std::string temp_name_;
  bool sync_ = false;
};

// The directory of a connection's previous file, kept open: files arrive grouped by directory,
// so most files need no walk along their path at all. A fresh look from the root replaces it.
class directory_cache {
 public:
  directory_cache() = default;
  ~directory_cache() { forget(); }
  directory_cache(const directory_cache&) = delete;
  directory_cache& operator=(const directory_cache&) = delete;

  // The directory of `components` (all but the last), or -1.
  int find(const std::vector<std::string>& components) const;
  // Keeps `fd`, the directory of `components` (all but the last); returns it.
  int keep(const std::vector<std::string>& components, unique_fd fd);
  void forget();
  // The file system of the directory kept; asked once, when a file first needs it.
  dev_t device();

 private:
  std::vector<std::string> path_;
  unique_fd fd_;
  bool device_known_ = false;
  dev_t device_ = 0;
};

// A directory made below the root for a file: the component of the file's path it is, and its
// identity, so that it is removed again only while it is that same directory.
struct made_directory {
  std::size_t depth = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

// over_limit: the file may not be received (`admit` said why), and nothing was made for it.
enum class open_outcome { receive, unchanged, refused, over_limit };

struct open_result {
  open_outcome outcome = open_outcome::refused;
  std::string error;                 // why, when refused or over the limit
  incoming_file file;                // open when the outcome is receive
  std::vector<made_directory> made;  // the directories made for it, outermost first
};

// Finds or creates the directories of `components` (all but the last) below the root; when
// flushing, a directory made is flushed into its parent at once. When the target already is a
// regular file whose size has the low 32 bits `size` and whose last-write time is exactly
// `modified` (to the second, as this receiver sets it: a copy left by an older one with a
// provisional time is not), the outcome is unchanged; otherwise `admit`, given the number of
// directories that are to be made for it, says whether the file may be received (an empty
// reason when it may) before any directory or file is made for it, and a file is created for
// it: unnamed when nothing is stored under its name (and the file system has unnamed files),
// else a temporary one. The directory is found through `cache`, which keeps
// it for the next file.
open_result open_incoming(const store_settings& settings, directory_cache& cache,
                          const std::vector<std::string>& components, std::uint32_t size,
                          std::time_t modified,
                          const std::function<std::string(std::size_t)>& admit = {});

// Removes the directories in `made` (made for a file of `components` that is then given up),
// innermost first, each only while it is empty and still the directory that was made; stops at
// the first that stays. `made` is emptied.
void remove_made_directories(const store_settings& settings, directory_cache& cache,
                             const std::vector<std::string>& components,
                             std::vector<made_directory>& made);

// Puts `file`, complete, in place under `components`. The directory is looked up afresh from the
// root, never through a symbolic link (and made again when missing), so that one kept in `cache`
// that was moved out of the root meanwhile receives nothing; `cache` then keeps the new one.
// A file that cannot be placed is discarded.
place_result place_incoming(const store_settings& settings, directory_cache& cache,
                            const std::vector<std::string>& components, incoming_file& file,
                            std::time_t modified);

// The folder `names` below `root_fd`, made where missing (each new one flushed into its parent
// when `sync`), never through a symbolic link: a client's own root. Its descriptor, or -1 with
// `error` set.
int open_folder(int root_fd, const std::vector<std::string>& names, bool sync, std::string& error);

// The bytes free for an unprivileged writer on the file system of `fd`, less a block of that
// file system for each of `directories_to_make`; UINT64_MAX when that cannot be told.
std::uint64_t free_bytes(int fd, std::size_t directories_to_make = 0);
