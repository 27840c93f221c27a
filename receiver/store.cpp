/*
 * Stores received files below the root by way of temporary files. open_incoming finds the target's
 * directory through the cache or a walk from the root, skips an unchanged target, and otherwise
 * returns an incoming_file. That file then takes its data through write, goes under its real name
 * with place, and is closed by finish; discard ends it early. The file borrows its directory
 * descriptors from the cache and the store settings, so they have to outlast it.
 */
#include "receiver/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "receiver/name_map.h"

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int TEMP_ATTEMPTS = 100;

// Shared by all threads of the process, hence atomic: no two calls draw the same number.
std::atomic<unsigned long> temp_counter{0};

// In the receiver's own folder a number is enough; beside a target the name must also tell
// receivers apart and stay out of the names clients may send.
std::string temp_name(bool own_folder) {
  // With number 5 in process 812 the name is "5.tmp" in the own folder, and the prefix followed by
  // "812-5.tmp" beside a target.
  std::string number = std::to_string(temp_counter.fetch_add(1));
  if (own_folder) return number + ".tmp";
  return std::string(TEMP_PREFIX) + std::to_string(getpid()) + "-" + number + ".tmp";
}

// The directory `name` inside `parent`, created when missing; never through a symbolic link.
int open_subdirectory(int parent, const std::string& name, bool sync, std::string& error) {
  int fd = openat(parent, name.c_str(), DIRECTORY_FLAGS);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(parent, name.c_str(), 0777) == 0) {
      // A file is only as durable as the entries of the directories that lead to it.
      if (sync && fsync(parent) != 0) {
        error = "cannot flush directory: " + error_text(errno);
        return -1;
      }
    } else if (errno != EEXIST) {
      error = "cannot create directory " + name + ": " + error_text(errno);
      return -1;
    }
    // Someone else may have made the name since the first open, which mkdirat reports as EEXIST;
    // this second open decides whether it is a usable directory.
    fd = openat(parent, name.c_str(), DIRECTORY_FLAGS);
  }
  if (fd < 0) {
    // Saved because the fstatat below may overwrite errno.
    const int open_error = errno;
    // Linux answers a link opened with O_NOFOLLOW | O_DIRECTORY with ENOTDIR, others with ELOOP.
    struct stat status;
    bool is_link =
        fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
    if (is_link || open_error == ELOOP)
      error = "symbolic link in path: " + name;
    else if (open_error == ENOTDIR)
      error = "not a directory: " + name;
    else
      error = "cannot open directory " + name + ": " + error_text(open_error);
  }
  return fd;
}

}  // namespace

std::string error_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

// For "/srv/in/new" this makes "/srv", "/srv/in" and then the whole path; the search starts at 1
// to pass over the leading slash. Results of mkdir are ignored, as existing directories fail too,
// and the final open tells whether the root is there. Unlike the directories below it, the root
// itself may be a symbolic link.
int open_root(const std::string& path) {
  // Create each missing parent in turn, as mkdir -p does.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0777);
  mkdir(path.c_str(), 0777);
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::uint64_t free_bytes(int fd) {
  struct statvfs status;
  if (fstatvfs(fd, &status) != 0) return UINT64_MAX;
  // Widened before multiplying, so that the product is not cut to a narrower type.
  return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

incoming_file::incoming_file(int directory_fd, int temp_fd, int fd, std::string temp_name,
                             std::string target_name, bool sync)
    : directory_fd_(directory_fd),
      temp_fd_(temp_fd),
      fd_(fd),
      temp_name_(std::move(temp_name)),
      target_name_(std::move(target_name)),
      sync_(sync) {}

// The source is left with a directory of -1, which makes its destructor's discard do nothing;
// otherwise it would remove the temporary file that now belongs to this object.
incoming_file::incoming_file(incoming_file&& other) noexcept
    : directory_fd_(std::exchange(other.directory_fd_, -1)),
      temp_fd_(std::exchange(other.temp_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      temp_name_(std::move(other.temp_name_)),
      target_name_(std::move(other.target_name_)),
      sync_(other.sync_),
      placed_(std::exchange(other.placed_, false)) {}

incoming_file& incoming_file::operator=(incoming_file&& other) noexcept {
  if (this != &other) {
    // A file this object still holds is ended first, and its temporary removed unless it was
    // placed.
    discard();
    directory_fd_ = std::exchange(other.directory_fd_, -1);
    temp_fd_ = std::exchange(other.temp_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    temp_name_ = std::move(other.temp_name_);
    target_name_ = std::move(other.target_name_);
    sync_ = other.sync_;
    placed_ = std::exchange(other.placed_, false);
  }
  return *this;
}

std::string incoming_file::write(std::span<const unsigned char> data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd_, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // The text is taken before discard, whose own calls may change errno.
      std::string error = "write failed: " + error_text(errno);
      discard();
      return error;
    }
    // A write may take only part: of 1000 bytes with 600 written, the last 400 go round again.
    data = data.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

static int set_last_write(int fd, std::time_t modified, long nanoseconds) {
  // The access time is left as it is.
  const timespec times[2] = {{0, UTIME_OMIT}, {modified, nanoseconds}};
  return futimens(fd, times);
}

// A time an unchanged file never has: its sender's time to the second, and a nanosecond.
constexpr long PROVISIONAL_NANOSECONDS = 1;

std::string incoming_file::place(std::time_t modified) {
  std::string error;
  // The time goes first, so that a flush carries it too.
  if (set_last_write(fd_, modified, PROVISIONAL_NANOSECONDS) != 0)
    error = "cannot set the time: " + error_text(errno);
  else if (sync_ && fsync(fd_) != 0)
    error = "cannot flush to stable storage: " + error_text(errno);
  // A file already placed has only its time and data renewed here, since its temporary name is
  // gone and a second rename would fail. If that renewal fails, discard closes the file but leaves
  // it in place.
  if (!error.empty() || placed_) {
    if (!error.empty()) discard();
    return error;
  }
  if (renameat(temp_fd_, temp_name_.c_str(), directory_fd_, target_name_.c_str()) != 0) {
    error = "cannot rename into place: " + error_text(errno);
    discard();
    return error;
  }
  // Set before the directory is flushed, so that after a failed flush a later discard does not try
  // to remove a temporary that no longer exists.
  placed_ = true;
  if (sync_ && fsync(directory_fd_) != 0)
    return "in place, but its directory cannot be flushed: " + error_text(errno);
  return {};
}

// Meant for a placed file: close_all drops the names' directories without removing a temporary.
// The nanosecond part becomes 0, which open_incoming requires before it takes a file for
// unchanged.
std::string incoming_file::finish(std::time_t modified) {
  std::string error;
  if (set_last_write(fd_, modified, 0) != 0) error = "cannot set the time: " + error_text(errno);
  // Some file systems report a failed write only when the file is closed.
  if (close(std::exchange(fd_, -1)) != 0 && error.empty())
    error = "write failed: " + error_text(errno);
  close_all();
  return error;
}

void incoming_file::discard() {
  // A directory of -1 marks an object that holds nothing, so repeated calls, and the destructor
  // after finish, are harmless.
  if (directory_fd_ < 0) return;
  if (!placed_) unlinkat(temp_fd_, temp_name_.c_str(), 0);
  close_all();
}

void incoming_file::close_all() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  // The directories are only forgotten, as their descriptors belong to others.
  directory_fd_ = -1;
  temp_fd_ = -1;
  placed_ = false;
}

int directory_cache::find(const std::vector<std::string>& components) const {
  // `path_` lacks the file name: {"a", "b"} answers for {"a", "b", "c.txt"}. An empty path is
  // valid and means the root, so the descriptor tells whether anything is kept.
  if (fd_ < 0 || path_.size() + 1 != components.size()) return -1;
  for (std::size_t i = 0; i < path_.size(); ++i)
    if (path_[i] != components[i]) return -1;
  return fd_;
}

// Takes over `fd` and closes the one held before. `components` must not be empty, since its last
// element is cut off.
void directory_cache::keep(const std::vector<std::string>& components, int fd, dev_t device) {
  forget();
  path_.assign(components.begin(), components.end() - 1);
  fd_ = fd;
  device_ = device;
}

void directory_cache::forget() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  path_.clear();
}

// Walks from the root to the directory of `components`, making what is missing; the directory's
// descriptor, kept by `cache`, or -1 with `error` set.
static int find_directory(const store_settings& settings, directory_cache& cache,
                          const std::vector<std::string>& components, std::string& error) {
  if (int known = cache.find(components); known >= 0) return known;
  // Closes the previous directory even if the walk then fails, so a file still open in it could no
  // longer be placed.
  cache.forget();
  // A duplicate lets the loop close every directory it leaves, and the cache close the one it
  // keeps, without touching the root's own descriptor.
  int directory = fcntl(settings.root_fd, F_DUPFD_CLOEXEC, 0);
  if (directory < 0) {
    error = "cannot open the root: " + error_text(errno);
    return -1;
  }
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    int next = open_subdirectory(directory, components[i], settings.sync, error);
    // Closed whether or not the next one opened, so one descriptor at most is carried on.
    close(directory);
    if (next < 0) return -1;
    directory = next;
  }
  struct stat status;
  if (fstat(directory, &status) != 0) {
    error = "cannot open the directory: " + error_text(errno);
    close(directory);
    return -1;
  }
  cache.keep(components, directory, status.st_dev);
  return directory;
}

// The caller owns the descriptor returned; with no names it is a duplicate of the root's. A failed
// step sets `folder` to -1, which ends the loop.
int open_folder(int root_fd, const std::vector<std::string>& names, bool sync, std::string& error) {
  int folder = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (folder < 0) error = "cannot open the root: " + error_text(errno);
  for (std::size_t i = 0; i < names.size() && folder >= 0; ++i) {
    int next = open_subdirectory(folder, names[i], sync, error);
    close(folder);
    folder = next;
  }
  return folder;
}

open_result open_incoming(const store_settings& settings, directory_cache& cache,
                          const std::vector<std::string>& components, std::uint32_t size,
                          std::time_t modified) {
  open_result result;
  int directory = find_directory(settings, cache, components, result.error);
  if (directory < 0) return result;

  const std::string& target = components.back();
  struct stat existing;
  // Links are not followed, so a link at the target is neither a directory nor a regular file here
  // and gets replaced by the rename.
  if (fstatat(directory, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing.st_mode)) {
      result.error = "is a directory";
      return result;
    }
    // The cast keeps the low 32 bits: a stored file of 5368709120 bytes matches an announced size
    // of 1073741824.
    if (S_ISREG(existing.st_mode) && static_cast<std::uint32_t>(existing.st_size) == size &&
        existing.st_mtim.tv_sec == modified && existing.st_mtim.tv_nsec == 0) {
      result.outcome = open_outcome::unchanged;
      return result;
    }
  }

  // The rename into place is atomic only within one file system.
  bool own_folder = settings.temp_fd >= 0 && cache.device() == settings.temp_device;
  int temp_directory = own_folder ? settings.temp_fd : directory;
  // The counter starts at 0 in each process, so a leftover temporary may hold the name; O_EXCL
  // refuses it and the next number is tried.
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    std::string name = temp_name(own_folder);
    int fd = openat(temp_directory, name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      result.outcome = open_outcome::receive;
      result.file =
          incoming_file(directory, temp_directory, fd, std::move(name), target, settings.sync);
      return result;
    }
    // Another name would not help with other errors, and errno is still the one from openat when
    // the message is made.
    if (errno != EEXIST) break;
  }
  result.error = "cannot create a temporary file: " + error_text(errno);
  return result;
}
