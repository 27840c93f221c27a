// Where received files go. Every file lies below one root directory and is reached only through
// directory descriptors opened without following symbolic links, so neither a name nor a link
// planted inside the root can lead a write outside it. A file is written to a temporary file
// beside its target and renamed into place only once complete: readers, and a second client
// sending the same name, never see a torn file, and a failed write loses no stored file.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

// Opens the root directory, creating it and its missing parents first. -1 (errno set) on failure.
int open_root(const std::string& path);

// A file being received. Unless committed, it is discarded: its temporary file is removed.
class incoming_file {
 public:
  incoming_file() = default;
  incoming_file(int directory_fd, int fd, std::string temp_name, std::string target_name);
  incoming_file(incoming_file&& other) noexcept;
  incoming_file& operator=(incoming_file&& other) noexcept;
  incoming_file(const incoming_file&) = delete;
  incoming_file& operator=(const incoming_file&) = delete;
  ~incoming_file() { discard(); }

  bool is_open() const { return fd_ >= 0; }
  // Appends `data`. On failure the file is discarded and the reason returned; "" on success.
  std::string write(std::span<const unsigned char> data);
  // Gives the file its last-write time and renames it over the target; "" on success, else the
  // reason (and the file is discarded).
  std::string commit(std::time_t modified);
  void discard();

 private:
  void close_all();

  int directory_fd_ = -1;
  int fd_ = -1;
  std::string temp_name_;
  std::string target_name_;
};

enum class open_outcome { receive, unchanged, refused };

struct open_result {
  open_outcome outcome = open_outcome::refused;
  std::string error;   // why, when refused
  incoming_file file;  // open when the outcome is receive
};

// Finds or creates the directories of `components` (all but the last) below `root_fd`. When the
// target already is a regular file whose size has the low 32 bits `size` and whose last-write
// time is `modified`, the outcome is unchanged; otherwise a temporary file is created beside it.
open_result open_incoming(int root_fd, const std::vector<std::string>& components,
                          std::uint32_t size, std::time_t modified);

// The system's text for an error number, safe to call from any thread.
std::string error_text(int error_number);
