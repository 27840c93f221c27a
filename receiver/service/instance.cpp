#include "receiver/service/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "receiver/base/text.h"
#include "receiver/base/unique_fd.h"

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view LOCK_SUFFIX = ".lock";
constexpr std::size_t HOST_MAX = 64;      // bytes of the host name kept in an instance name
constexpr std::size_t START_DIGITS = 16;  // hex digits of the number drawn at each start
constexpr int CREATE_ATTEMPTS = 10;

bool is_host_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Whether `name` has the form this receiver gives its instances, HOST-PID-START: a host name of
// the bytes host_name() keeps, a process number, and 16 hex digits. Nothing else found in the
// folder is ever taken for an instance, so no planted name ("..", say) can point the clean-up
// anywhere else.
bool is_instance_name(std::string_view name) {
  if (name.size() < START_DIGITS + 4) return false;
  std::string_view start = name.substr(name.size() - START_DIGITS);
  for (char c : start)
    if (!is_hex_digit(c)) return false;
  name.remove_suffix(START_DIGITS);
  if (name.back() != '-') return false;
  name.remove_suffix(1);
  std::size_t digits = 0;
  while (digits < name.size() && is_digit(name[name.size() - 1 - digits])) ++digits;
  if (digits == 0 || digits == name.size() || name[name.size() - 1 - digits] != '-') return false;
  std::string_view host = name.substr(0, name.size() - 1 - digits);
  if (host.empty() || host.size() > HOST_MAX) return false;
  for (char c : host)
    if (!is_host_byte(c)) return false;
  return true;
}

// Whether `fd` is still the file `name` in `parent`: a lock taken on a file that another
// receiver removed meanwhile protects nothing.
bool still_linked(int parent, const char* name, int fd) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && held.st_nlink > 0 &&
         fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// A listing of the directory `name` in `parent`, or nullptr; closedir() closes both. A link or
// anything else that is no directory is not opened (nor waited on, were it a FIFO).
DIR* open_listing(int parent, const char* name) {
  unique_fd fd(openat(parent, name, DIRECTORY_FLAGS | O_NONBLOCK));
  if (!fd.valid()) return nullptr;
  DIR* listing = fdopendir(fd.get());
  if (listing != nullptr) fd.release();  // the listing's now
  return listing;
}

// Removes every file of the folder `name` in `parent`, then the folder, adding up what went.
// Only plain files are ever put there; anything else is left, and the folder with it.
void remove_folder(int parent, const std::string& name, cleanup_report& report) {
  DIR* listing = open_listing(parent, name.c_str());
  if (listing == nullptr) return;
  const int fd = dirfd(listing);
  while (const dirent* entry = readdir(listing)) {
    std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    struct stat status;
    if (fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
      continue;
    if (unlinkat(fd, entry->d_name, 0) == 0) {
      ++report.files;
      report.bytes += static_cast<std::uint64_t>(status.st_size);
    }
  }
  closedir(listing);
  unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The lock file `name` in `parent`, opened when it is a plain file; none for anything else.
unique_fd open_lock(int parent, const char* name) {
  struct stat status;
  if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
    return {};
  unique_fd fd(openat(parent, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  return fd;
}

// The folder of a receiver that is gone is removed; a lock that cannot be taken belongs to one
// still running.
void remove_if_stopped(int parent, const std::string& lock_name, cleanup_report& report) {
  const unique_fd lock = open_lock(parent, lock_name.c_str());
  if (!lock.valid()) return;
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0 ||
      !still_linked(parent, lock_name.c_str(), lock.get()))
    return;
  std::string folder = lock_name.substr(0, lock_name.size() - LOCK_SUFFIX.size());
  cleanup_report removed;
  remove_folder(parent, folder, removed);
  // The lock goes last: a folder whose lock file is gone is never looked at again.
  unlinkat(parent, lock_name.c_str(), 0);
  ++report.instances;
  report.files += removed.files;
  report.bytes += removed.bytes;
}

void remove_stopped_instances(int parent, cleanup_report& report) {
  DIR* listing = open_listing(parent, ".");
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    std::string_view name = entry->d_name;
    if (!name.ends_with(LOCK_SUFFIX) ||
        !is_instance_name(name.substr(0, name.size() - LOCK_SUFFIX.size())))
      continue;
    remove_if_stopped(parent, std::string(name), report);
  }
  closedir(listing);
}

// The host name with every byte outside letters, digits, '.', '-' and '_' as '_'.
std::string host_name() {
  char name[HOST_NAME_MAX + 1] = "";
  if (gethostname(name, sizeof name) != 0 || name[0] == '\0') return "host";
  name[HOST_NAME_MAX] = '\0';
  std::string text = name;
  if (text.size() > HOST_MAX) text.resize(HOST_MAX);
  for (char& c : text)
    if (!is_host_byte(c)) c = '_';
  return text;
}

// A number that differs between starts, even of two receivers with one host name and one
// process number (PID 1 in two containers): random, or the clock where no randomness is ready.
std::uint64_t start_number() {
  std::uint64_t number = 0;
  if (getrandom(&number, sizeof number, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof number))
    return number;
  timespec now{}, since_boot{};
  clock_gettime(CLOCK_REALTIME, &now);
  clock_gettime(CLOCK_MONOTONIC, &since_boot);
  return (static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + now.tv_nsec) ^
         (static_cast<std::uint64_t>(since_boot.tv_nsec) << 32) ^ number;
}

std::string instance_name() {
  char start[START_DIGITS + 1];
  std::snprintf(start, sizeof start, "%016llx", static_cast<unsigned long long>(start_number()));
  return host_name() + "-" + std::to_string(getpid()) + "-" + start;
}

// Makes a lock file of a new name and takes its lock, never waiting for it: a receiver starting
// meanwhile may have found the file before it was locked, taken it for a dead receiver's and
// removed it. Then another name is tried.
int take_new_lock(int parent, std::string& name, std::string& error) {
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    name = instance_name();
    const std::string lock_name = name + std::string(LOCK_SUFFIX);
    unique_fd lock(openat(parent, lock_name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) {
      if (errno == EEXIST) continue;
      error = "cannot create " + lock_name + ": " + error_text(errno);
      return -1;
    }
    if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0 &&
        still_linked(parent, lock_name.c_str(), lock.get()))
      return lock.release();
  }
  error = "cannot make a lock file of its own";
  return -1;
}

}  // namespace

int open_instance_folder(int root_fd, instance_folder& folder, cleanup_report& report,
                         std::string& error) {
  if (mkdirat(root_fd, INSTANCES_FOLDER, 0700) != 0 && errno != EEXIST) {
    error = std::string("cannot create ") + INSTANCES_FOLDER + ": " + error_text(errno);
    return -1;
  }
  folder.parent_fd.reset(openat(root_fd, INSTANCES_FOLDER, DIRECTORY_FLAGS));
  if (!folder.parent_fd.valid()) {
    error = std::string("cannot open ") + INSTANCES_FOLDER + ": " + error_text(errno);
    return -1;
  }
  remove_stopped_instances(folder.parent_fd.get(), report);

  folder.lock_fd.reset(take_new_lock(folder.parent_fd.get(), folder.name, error));
  if (!folder.lock_fd.valid()) return -1;
  if (mkdirat(folder.parent_fd.get(), folder.name.c_str(), 0700) != 0) {
    error = "cannot create " + folder.name + ": " + error_text(errno);
    return -1;
  }
  folder.fd.reset(openat(folder.parent_fd.get(), folder.name.c_str(), DIRECTORY_FLAGS));
  struct stat status;
  if (!folder.fd.valid() || fstat(folder.fd.get(), &status) != 0) {
    error = "cannot open " + folder.name + ": " + error_text(errno);
    return -1;
  }
  folder.device = status.st_dev;
  return 0;
}

void close_instance_folder(instance_folder& folder) {
  if (!folder.parent_fd.valid()) return;
  cleanup_report ignored;
  if (folder.fd.valid()) {
    folder.fd.reset();
    remove_folder(folder.parent_fd.get(), folder.name, ignored);
  }
  // The lock goes last: a folder whose lock file is gone is never looked at again.
  if (folder.lock_fd.valid()) {
    unlinkat(folder.parent_fd.get(), (folder.name + std::string(LOCK_SUFFIX)).c_str(), 0);
    folder.lock_fd.reset();
  }
  folder = instance_folder{};  // closes the parent too
}

std::string cleanup_line(const cleanup_report& report) {
  if (report.instances == 0 && report.files == 0) return {};
  return "removed " + std::to_string(report.files) + " partial file" +
         (report.files == 1 ? "" : "s") + " (" + std::to_string(report.bytes) + " bytes) left by " +
         std::to_string(report.instances) + " receiver" + (report.instances == 1 ? "" : "s") +
         " no longer running";
}
