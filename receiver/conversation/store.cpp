#include "receiver/conversation/store.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "receiver/base/text.h"
#include "receiver/conversation/name_map.h"

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int TEMP_ATTEMPTS = 100;

std::atomic<unsigned long> temp_counter{0};
// Cleared once the kernel (or a filter in front of it) turns openat2 down: walks then go a
// component at a time.
std::atomic<bool> openat2_works{true};

// An unnamed file is linked in by its path in /proc, which a receiver in a sandbox may lack.
bool unnamed_files_work() {
  static const bool proc_mounted = access("/proc/self/fd", X_OK) == 0;
  return proc_mounted;
}

// In the receiver's own folder a number is enough; beside a target the name must also tell
// receivers apart and stay out of the names clients may send.
std::string temp_name(bool own_folder) {
  std::string number = std::to_string(temp_counter.fetch_add(1));
  if (own_folder) return number + ".tmp";
  return std::string(TEMP_PREFIX) + std::to_string(getpid()) + "-" + number + ".tmp";
}

// The directories a walk makes, or nullptr for a walk that makes none: a missing directory is
// then -1 with `error` left empty.
struct walk_making {
  std::vector<made_directory>* made = nullptr;
  std::size_t depth = 0;  // of the component being opened
};

// The directory `name` inside `parent`, created when missing (and added to `making.made`);
// never through a symbolic link.
int open_subdirectory(int parent, const std::string& name, bool sync, std::string& error,
                      walk_making making = {}) {
  int fd = openat(parent, name.c_str(), DIRECTORY_FLAGS);
  if (fd < 0 && errno == ENOENT && making.made == nullptr) return -1;
  bool made = false;
  if (fd < 0 && errno == ENOENT) {
    made = mkdirat(parent, name.c_str(), 0777) == 0;
    if (made) {
      // A file is only as durable as the entries of the directories that lead to it.
      if (sync && fsync(parent) != 0) {
        error = "cannot flush directory: " + error_text(errno);
        return -1;
      }
    } else if (errno != EEXIST) {
      error = "cannot create directory " + printable(name, false, std::string::npos) + ": " +
              error_text(errno);
      return -1;
    }
    fd = openat(parent, name.c_str(), DIRECTORY_FLAGS);
    struct stat status;
    if (made && fd >= 0 && fstat(fd, &status) == 0)
      making.made->push_back({making.depth, status.st_dev, status.st_ino});
  }
  if (fd < 0) {
    const int open_error = errno;
    // Linux answers a link opened with O_NOFOLLOW | O_DIRECTORY with ENOTDIR, others with ELOOP.
    struct stat status;
    bool is_link =
        fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
    if (is_link || open_error == ELOOP)
      error = "symbolic link in path: " + printable(name, false, std::string::npos);
    else if (open_error == ENOTDIR)
      error = "not a directory: " + printable(name, false, std::string::npos);
    else
      error = "cannot open directory " + printable(name, false, std::string::npos) + ": " +
              error_text(open_error);
  }
  return fd;
}

// The directory of `components` (all but the last) in one call, resolved by the kernel below the
// root, through no symbolic link and never above the root; -1 when it is missing, is no
// directory, or the way holds a link (the walk then tells which).
int resolve_beneath(int root_fd, const std::vector<std::string>& components) {
  if (!openat2_works.load(std::memory_order_relaxed)) return -1;
  std::string path;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (i > 0) path += '/';
    path += components[i];
  }
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
  // Kernels before 5.6 lack it; a seccomp filter may answer EPERM for a call it does not know.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG))
    openat2_works.store(false, std::memory_order_relaxed);
  return static_cast<int>(fd);
}

// The directory of `components` (all but the last), reached from the root now and made where it
// is missing (each added to `made`; with `made` nullptr, a missing one is none with `error`
// empty), with `status`; none, with `error` set, when it cannot be. Either way it lies below
// the root: components are never "..", and each step is taken without following a link.
unique_fd open_directory(const store_settings& settings, const std::vector<std::string>& components,
                         std::string& error, std::vector<made_directory>* made) {
  unique_fd directory(components.size() > 1 ? resolve_beneath(settings.root_fd, components) : -1);
  if (!directory.valid()) {
    directory.reset(fcntl(settings.root_fd, F_DUPFD_CLOEXEC, 0));
    if (!directory.valid()) {
      error = "cannot open the root: " + error_text(errno);
      return {};
    }
    for (std::size_t i = 0; i + 1 < components.size() && directory.valid(); ++i)
      directory.reset(
          open_subdirectory(directory.get(), components[i], settings.sync, error, {made, i}));
    if (!directory.valid()) return {};
  }
  return directory;
}

// The directory of `components` as the root leads to it now, kept by `cache` in place of the
// one it held. -1 with `error` set.
int refresh_directory(const store_settings& settings, directory_cache& cache,
                      const std::vector<std::string>& components, std::string& error,
                      std::vector<made_directory>* made) {
  // A file at the top goes into the root itself, which nothing moves out of itself.
  if (components.size() == 1)
    if (int kept = cache.find(components); kept >= 0) return kept;
  unique_fd fresh = open_directory(settings, components, error, made);
  if (!fresh.valid()) return -1;
  return cache.keep(components, std::move(fresh));
}

// The directory of `components`, kept by `cache` for the next file; `from_cache` tells whether
// it was kept from an earlier file, and so may have been moved since, rather than looked up now.
// -1 with `error` set.
int find_directory(const store_settings& settings, directory_cache& cache,
                   const std::vector<std::string>& components, bool& from_cache, std::string& error,
                   std::vector<made_directory>* made) {
  if (int known = cache.find(components); known >= 0) {
    from_cache = components.size() > 1;  // the root is where it always was
    return known;
  }
  from_cache = false;
  cache.forget();
  return refresh_directory(settings, cache, components, error, made);
}

// How many of the directories of `components` (all but the last) are missing below the root:
// those from the first that cannot be opened on.
std::size_t missing_directories(const store_settings& settings,
                                const std::vector<std::string>& components) {
  unique_fd directory(fcntl(settings.root_fd, F_DUPFD_CLOEXEC, 0));
  std::size_t depth = 0;
  for (; directory.valid() && depth + 1 < components.size(); ++depth)
    directory.reset(openat(directory.get(), components[depth].c_str(), DIRECTORY_FLAGS));
  if (!directory.valid() && depth > 0) --depth;  // the step that failed
  return components.size() - 1 - depth;
}

// absent: nothing is stored under the name; replaceable: something that is not a directory is.
enum class target_kind { absent, replaceable, unchanged, directory };

target_kind look_at_target(int directory, const std::string& target, std::uint32_t size,
                           std::time_t modified) {
  struct stat existing;
  if (fstatat(directory, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? target_kind::absent : target_kind::replaceable;
  if (S_ISDIR(existing.st_mode)) return target_kind::directory;
  if (S_ISREG(existing.st_mode) && static_cast<std::uint32_t>(existing.st_size) == size &&
      existing.st_mtim.tv_sec == modified && existing.st_mtim.tv_nsec == 0)
    return target_kind::unchanged;
  return target_kind::replaceable;
}

}  // namespace

int open_root(const std::string& path) {
  // Create each missing parent in turn, as mkdir -p does.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0777);
  mkdir(path.c_str(), 0777);
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::uint64_t free_bytes(int fd, std::size_t directories_to_make) {
  struct statvfs status;
  if (fstatvfs(fd, &status) != 0) return UINT64_MAX;
  const std::uint64_t free = static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
  const std::uint64_t cost = static_cast<std::uint64_t>(directories_to_make) * status.f_frsize;
  return free > cost ? free - cost : 0;
}

incoming_file::incoming_file(int temp_fd, unique_fd own_temp_fd, unique_fd fd,
                             std::string temp_name, bool sync)
    : temp_fd_(temp_fd),
      own_temp_fd_(std::move(own_temp_fd)),
      fd_(std::move(fd)),
      temp_name_(std::move(temp_name)),
      sync_(sync) {}

incoming_file::incoming_file(unique_fd fd, bool sync) : fd_(std::move(fd)), sync_(sync) {}

incoming_file::incoming_file(incoming_file&& other) noexcept
    : temp_fd_(std::exchange(other.temp_fd_, -1)),
      own_temp_fd_(std::move(other.own_temp_fd_)),
      fd_(std::move(other.fd_)),
      temp_name_(std::move(other.temp_name_)),
      sync_(other.sync_) {}

incoming_file& incoming_file::operator=(incoming_file&& other) noexcept {
  if (this != &other) {
    discard();
    temp_fd_ = std::exchange(other.temp_fd_, -1);
    own_temp_fd_ = std::move(other.own_temp_fd_);
    fd_ = std::move(other.fd_);
    temp_name_ = std::move(other.temp_name_);
    sync_ = other.sync_;
  }
  return *this;
}

std::string incoming_file::write(std::span<const unsigned char> data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd_.get(), data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      std::string error = "write failed: " + error_text(errno);
      discard();
      return error;
    }
    data = data.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

place_result incoming_file::place(int directory_fd, const std::string& target_name,
                                  std::time_t modified) {
  std::string error;
  // The time goes first, so that a flush carries it too.
  const timespec times[2] = {{0, UTIME_OMIT}, {modified, 0}};
  if (futimens(fd_.get(), times) != 0)
    error = "cannot set the time: " + error_text(errno);
  else if (sync_ && fsync(fd_.get()) != 0)
    error = "cannot flush to stable storage: " + error_text(errno);
  if (temp_fd_ < 0) {
    // Unnamed: linked in while it is open. The file systems that have unnamed files report a
    // failed write when it is made, not only when the file is closed.
    if (error.empty()) error = link_into_place(directory_fd, target_name);
    if (!error.empty()) {
      discard();
      return {error};
    }
    fd_.reset();
  } else {
    // Some file systems report a failed write only when the file is closed.
    if (fd_.close() != 0 && error.empty()) error = "write failed: " + error_text(errno);
    if (error.empty() &&
        renameat(temp_fd_, temp_name_.c_str(), directory_fd, target_name.c_str()) != 0)
      error = "cannot rename into place: " + error_text(errno);
    if (!error.empty()) {
      discard();
      return {error};
    }
    close_all();  // in place: no temporary file is left to remove
  }
  // The rename cannot be taken back: the old copy is gone, and a rename back would need the
  // flush that just failed. What is left is to say so.
  if (sync_ && fsync(directory_fd) != 0)
    return {"its directory cannot be flushed: " + error_text(errno), false, true};
  return {};
}

std::string incoming_file::link_into_place(int directory_fd, const std::string& target_name) {
  // Linking a descriptor by its path in /proc needs no privilege, as AT_EMPTY_PATH would.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
  if (linkat(AT_FDCWD, self.c_str(), directory_fd, target_name.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return {};
  if (errno != EEXIST) return "cannot link into place: " + error_text(errno);
  // Stored meanwhile (by another connection): linked beside it and renamed over it.
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    const std::string beside = temp_name(false);
    if (linkat(AT_FDCWD, self.c_str(), directory_fd, beside.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return "cannot link into place: " + error_text(errno);
    }
    if (renameat(directory_fd, beside.c_str(), directory_fd, target_name.c_str()) == 0) return {};
    std::string error = "cannot rename into place: " + error_text(errno);
    unlinkat(directory_fd, beside.c_str(), 0);
    return error;
  }
  return "cannot link into place: " + error_text(errno);
}

void incoming_file::discard() {
  if (temp_fd_ < 0) {
    fd_.reset();  // an unnamed file goes with its descriptor
    return;
  }
  unlinkat(temp_fd_, temp_name_.c_str(), 0);
  close_all();
}

void incoming_file::close_all() {
  fd_.reset();
  own_temp_fd_.reset();
  temp_fd_ = -1;
}

int directory_cache::find(const std::vector<std::string>& components) const {
  if (!fd_.valid() || path_.size() + 1 != components.size()) return -1;
  for (std::size_t i = 0; i < path_.size(); ++i)
    if (path_[i] != components[i]) return -1;
  return fd_.get();
}

int directory_cache::keep(const std::vector<std::string>& components, unique_fd fd) {
  forget();
  path_.assign(components.begin(), components.end() - 1);
  fd_ = std::move(fd);
  return fd_.get();
}

void directory_cache::forget() {
  fd_.reset();
  path_.clear();
  device_known_ = false;
}

dev_t directory_cache::device() {
  struct stat status;
  if (!device_known_ && fd_.valid() && fstat(fd_.get(), &status) == 0) {
    device_ = status.st_dev;
    device_known_ = true;
  }
  return device_;
}

int open_folder(int root_fd, const std::vector<std::string>& names, bool sync, std::string& error) {
  std::vector<made_directory> made_for_folder;  // a client's folder stays
  unique_fd folder(fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!folder.valid()) error = "cannot open the root: " + error_text(errno);
  for (std::size_t i = 0; i < names.size() && folder.valid(); ++i)
    folder.reset(open_subdirectory(folder.get(), names[i], sync, error, {&made_for_folder, i}));
  return folder.release();
}

open_result open_incoming(const store_settings& settings, directory_cache& cache,
                          const std::vector<std::string>& components, std::uint32_t size,
                          std::time_t modified,
                          const std::function<std::string(std::size_t)>& admit) {
  open_result result;
  bool from_cache = false;
  // Looked up first without making anything: a file refused makes no directory.
  int directory = find_directory(settings, cache, components, from_cache, result.error, nullptr);
  if (directory < 0 && !result.error.empty()) return result;

  const std::string& target = components.back();
  target_kind kind =
      directory < 0 ? target_kind::absent : look_at_target(directory, target, size, modified);
  if ((kind == target_kind::unchanged || kind == target_kind::directory) && from_cache) {
    // A skip or a refusal speaks for what lies at the name: a directory kept from an earlier
    // file may have been moved away since, so it is looked up again first.
    directory = refresh_directory(settings, cache, components, result.error, nullptr);
    if (directory < 0 && !result.error.empty()) return result;
    kind = directory < 0 ? target_kind::absent : look_at_target(directory, target, size, modified);
  }
  if (kind == target_kind::directory) {
    result.error = "is a directory";
    return result;
  }
  if (kind == target_kind::unchanged) {
    result.outcome = open_outcome::unchanged;
    return result;
  }
  const std::size_t to_make =
      directory < 0 && admit ? missing_directories(settings, components) : 0;
  if (std::string why = admit ? admit(to_make) : std::string(); !why.empty()) {
    result.outcome = open_outcome::over_limit;
    result.error = std::move(why);
    return result;
  }
  if (directory < 0) {
    directory = refresh_directory(settings, cache, components, result.error, &result.made);
    if (directory < 0) {
      remove_made_directories(settings, cache, components, result.made);
      return result;
    }
  }

  if (kind == target_kind::absent && unnamed_files_work()) {
    unique_fd fd(openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd.valid()) {
      result.outcome = open_outcome::receive;
      result.file = incoming_file(std::move(fd), settings.sync);
      return result;
    }
    // A file system without unnamed files gets a temporary file instead.
  }

  // The rename into place is atomic only within one file system. A temporary file beside its
  // target holds a directory of its own, which the cache may let go before the file ends.
  bool own_folder = settings.temp_fd >= 0 && cache.device() == settings.temp_device;
  unique_fd beside(own_folder ? -1 : fcntl(directory, F_DUPFD_CLOEXEC, 0));
  const int temp_directory = own_folder ? settings.temp_fd : beside.get();
  if (temp_directory < 0) {
    result.error = "cannot open the directory: " + error_text(errno);
    remove_made_directories(settings, cache, components, result.made);
    return result;
  }
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    std::string name = temp_name(own_folder);
    unique_fd fd(openat(temp_directory, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.valid()) {
      result.outcome = open_outcome::receive;
      result.file = incoming_file(temp_directory, std::move(beside), std::move(fd), std::move(name),
                                  settings.sync);
      return result;
    }
    if (errno != EEXIST) break;
  }
  result.error = "cannot create a temporary file: " + error_text(errno);
  remove_made_directories(settings, cache, components, result.made);
  return result;
}

void remove_made_directories(const store_settings& settings, directory_cache& cache,
                             const std::vector<std::string>& components,
                             std::vector<made_directory>& made) {
  if (made.empty()) return;
  cache.forget();
  std::string ignored;
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    // Its parent, from the root afresh, through no link and making nothing.
    const std::vector<std::string> parent_path(components.begin(),
                                               components.begin() + std::ptrdiff_t(it->depth) + 1);
    struct stat status;
    unique_fd parent = open_directory(settings, parent_path, ignored, nullptr);
    if (!parent.valid()) break;
    const char* name = components[it->depth].c_str();
    if (fstatat(parent.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        status.st_dev != it->device || status.st_ino != it->inode ||
        unlinkat(parent.get(), name, AT_REMOVEDIR) != 0)
      break;
    if (settings.sync) fsync(parent.get());
  }
  made.clear();
}

place_result place_incoming(const store_settings& settings, directory_cache& cache,
                            const std::vector<std::string>& components, incoming_file& file,
                            std::time_t modified) {
  place_result result;
  // The directory kept since the file began may have been moved, out of the root even: only the
  // one the name leads to now, from the root, receives it.
  std::vector<made_directory> made;
  int directory = refresh_directory(settings, cache, components, result.error, &made);
  if (directory < 0) {
    remove_made_directories(settings, cache, components, made);
    file.discard();
    result.target = true;
    return result;
  }
  return file.place(directory, components.back(), modified);
}
