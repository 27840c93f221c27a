// Where received files go. Every file lies below one root directory and is reached only through
// directory descriptors opened without following symbolic links, so neither a name nor a link
// planted inside the root can lead a write outside it. A file is written to a temporary file in
// the receiver's own folder (beside its target when that lies on another file system, a mount
// inside the root) and renamed into place only once complete: readers, and a second client
// sending the same name, never see a torn file, and a failed write loses no stored file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

// Opens the root directory, creating it and its missing parents first. -1 (errno set) on failure.
int open_root(const std::string& path);

// Where temporary files go and how hard files are pushed to stable storage.
struct store_settings {
  int root_fd = -1;
  int temp_fd = -1;       // the receiver's own folder; -1 to put temporaries beside targets
  dev_t temp_device = 0;  // the file system of that folder
  bool sync = false;      // flush files and directories before they count as stored
};

// A file being received. Unless committed, it is discarded: its temporary file is removed.
class incoming_file {
 public:
  incoming_file() = default;
  // The file is written to `temp_name` in `temp_fd` and renamed to `target_name` in
  // `directory_fd`. Both directories belong to the caller and must stay open while the file
  // does; the file closes only its own descriptor.
  incoming_file(int directory_fd, int temp_fd, int fd, std::string temp_name,
                std::string target_name, bool sync);
  incoming_file(incoming_file&& other) noexcept;
  incoming_file& operator=(incoming_file&& other) noexcept;
  incoming_file(const incoming_file&) = delete;
  incoming_file& operator=(const incoming_file&) = delete;
  ~incoming_file() { discard(); }

  bool is_open() const { return fd_ >= 0; }
  // Appends `data`. On failure the file is discarded and the reason returned; "" on success.
  std::string write(std::span<const unsigned char> data);
  // Once every byte has come: puts the file in place under its name, renamed over whatever was
  // there, with a provisional last-write time (a nanosecond past `modified`) that no unchanged
  // file ever has, so that until finish() it is never taken for unchanged and skipped. When
  // flushing, its data are flushed before and its directory after the rename. The file stays
  // open: more bytes may follow (a file of 4 GiB or more meets its announced size, the low 32
  // bits of the true one, every 4 GiB). "" on success, else the reason; a file that could not be
  // put in place is discarded, one whose directory could not be flushed stays in place.
  std::string place(std::time_t modified);
  // Gives a placed file its last-write time and closes it; "" or the reason.
  std::string finish(std::time_t modified);
  bool is_placed() const { return placed_; }
  // Removes a file not yet placed; a placed one is only closed, and stays in place with its
  // provisional time.
  void discard();

 private:
  void close_all();

  int directory_fd_ = -1;
  int temp_fd_ = -1;
  int fd_ = -1;
  std::string temp_name_;
  std::string target_name_;
  bool sync_ = false;
  bool placed_ = false;
};

// The directory of a connection's previous file, kept open: files arrive grouped by directory,
// so most files need no walk along their path at all.
class directory_cache {
 public:
  directory_cache() = default;
  ~directory_cache() { forget(); }
  directory_cache(const directory_cache&) = delete;
  directory_cache& operator=(const directory_cache&) = delete;

  // The directory of `components` (all but the last), or -1.
  int find(const std::vector<std::string>& components) const;
  void keep(const std::vector<std::string>& components, int fd, dev_t device);
  void forget();
  dev_t device() const { return device_; }

 private:
  std::vector<std::string> path_;
  int fd_ = -1;
  dev_t device_ = 0;
};

enum class open_outcome { receive, unchanged, refused };

struct open_result {
  open_outcome outcome = open_outcome::refused;
  std::string error;   // why, when refused
  incoming_file file;  // open when the outcome is receive
};

// Finds or creates the directories of `components` (all but the last) below the root; when
// flushing, a directory made is flushed into its parent at once. When the target already is a
// regular file whose size has the low 32 bits `size` and whose last-write time is exactly
// `modified` (not a provisional time), the outcome is unchanged; otherwise a temporary file is
// created for it.
// The directory is found through `cache`, which keeps it for the next file; the file returned
// lives in it, so the caller ends the file before it opens the next one.
open_result open_incoming(const store_settings& settings, directory_cache& cache,
                          const std::vector<std::string>& components, std::uint32_t size,
                          std::time_t modified);

// The folder `names` below `root_fd`, made where missing (each new one flushed into its parent
// when `sync`), never through a symbolic link: a client's own root. Its descriptor, or -1 with
// `error` set.
int open_folder(int root_fd, const std::vector<std::string>& names, bool sync, std::string& error);

// The bytes free for an unprivileged writer on the file system of `fd`; UINT64_MAX when that
// cannot be told.
std::uint64_t free_bytes(int fd);

// The system's text for an error number, safe to call from any thread.
std::string error_text(int error_number);
