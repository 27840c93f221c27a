#include "receiver/instance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "receiver/store.h"

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view LOCK_SUFFIX = ".lock";
constexpr int CREATE_ATTEMPTS = 10;

// Whether `fd` is still the file `name` in `parent`: a lock taken on a file that another
// receiver removed meanwhile protects nothing.
bool still_linked(int parent, const char* name, int fd) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && held.st_nlink > 0 &&
         fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// A listing of the directory `name` in `parent`, or nullptr; closedir() closes both.
DIR* open_listing(int parent, const char* name) {
  int fd = openat(parent, name, DIRECTORY_FLAGS);
  if (fd < 0) return nullptr;
  DIR* listing = fdopendir(fd);
  if (listing == nullptr) close(fd);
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

// The folder of a receiver that is gone is removed; a lock that cannot be taken belongs to one
// still running.
void remove_if_stopped(int parent, const std::string& lock_name, cleanup_report& report) {
  int lock = openat(parent, lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (lock < 0) return;
  if (flock(lock, LOCK_EX | LOCK_NB) != 0 || !still_linked(parent, lock_name.c_str(), lock)) {
    close(lock);
    return;
  }
  std::string folder = lock_name.substr(0, lock_name.size() - LOCK_SUFFIX.size());
  cleanup_report removed;
  remove_folder(parent, folder, removed);
  // The lock goes last: a folder whose lock file is gone is never looked at again.
  unlinkat(parent, lock_name.c_str(), 0);
  close(lock);
  ++report.instances;
  report.files += removed.files;
  report.bytes += removed.bytes;
}

void remove_stopped_instances(int parent, const std::string& own_lock, cleanup_report& report) {
  DIR* listing = open_listing(parent, ".");
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name.size() <= LOCK_SUFFIX.size() || !name.ends_with(LOCK_SUFFIX) || name == own_lock)
      continue;
    remove_if_stopped(parent, name, report);
  }
  closedir(listing);
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = "";
  if (gethostname(name, sizeof name) != 0 || name[0] == '\0') return "host";
  name[HOST_NAME_MAX] = '\0';
  std::string text = name;
  for (char& c : text)
    if (c == '/') c = '_';
  return text;
}

// Takes this instance's lock, made when missing. A receiver that died with the same name (a
// process number used again) may still be having its folder removed by another one starting:
// the lock then waits for that to finish, and a lock file removed meanwhile is made afresh.
int take_own_lock(int parent, const std::string& lock_name, std::string& error) {
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    int lock = openat(parent, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) {
      error = "cannot create " + lock_name + ": " + error_text(errno);
      return -1;
    }
    int locked;
    do {
      locked = flock(lock, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      error = "cannot lock " + lock_name + ": " + error_text(errno);
      close(lock);
      return -1;
    }
    if (still_linked(parent, lock_name.c_str(), lock)) return lock;
    close(lock);
  }
  error = "cannot keep a lock on " + lock_name;
  return -1;
}

}  // namespace

int open_instance_folder(int root_fd, instance_folder& folder, cleanup_report& report,
                         std::string& error) {
  if (mkdirat(root_fd, INSTANCES_FOLDER, 0700) != 0 && errno != EEXIST) {
    error = std::string("cannot create ") + INSTANCES_FOLDER + ": " + error_text(errno);
    return -1;
  }
  folder.parent_fd = openat(root_fd, INSTANCES_FOLDER, DIRECTORY_FLAGS);
  if (folder.parent_fd < 0) {
    error = std::string("cannot open ") + INSTANCES_FOLDER + ": " + error_text(errno);
    return -1;
  }
  folder.name = host_name() + "-" + std::to_string(getpid());
  const std::string lock_name = folder.name + std::string(LOCK_SUFFIX);
  remove_stopped_instances(folder.parent_fd, lock_name, report);

  folder.lock_fd = take_own_lock(folder.parent_fd, lock_name, error);
  if (folder.lock_fd < 0) return -1;
  // A folder under this name is left from a receiver that died with this process number.
  remove_folder(folder.parent_fd, folder.name, report);
  if (mkdirat(folder.parent_fd, folder.name.c_str(), 0700) != 0) {
    error = "cannot create " + folder.name + ": " + error_text(errno);
    return -1;
  }
  folder.fd = openat(folder.parent_fd, folder.name.c_str(), DIRECTORY_FLAGS);
  struct stat status;
  if (folder.fd < 0 || fstat(folder.fd, &status) != 0) {
    error = "cannot open " + folder.name + ": " + error_text(errno);
    return -1;
  }
  folder.device = status.st_dev;
  return 0;
}

void close_instance_folder(instance_folder& folder) {
  if (folder.parent_fd < 0) return;
  cleanup_report ignored;
  if (folder.fd >= 0) {
    close(folder.fd);
    remove_folder(folder.parent_fd, folder.name, ignored);
  }
  if (folder.lock_fd >= 0) {
    unlinkat(folder.parent_fd, (folder.name + std::string(LOCK_SUFFIX)).c_str(), 0);
    close(folder.lock_fd);
  }
  close(folder.parent_fd);
  folder = instance_folder{};
}

std::string cleanup_line(const cleanup_report& report) {
  if (report.instances == 0 && report.files == 0) return {};
  return "removed " + std::to_string(report.files) + " partial file" +
         (report.files == 1 ? "" : "s") + " (" + std::to_string(report.bytes) + " bytes) left by " +
         std::to_string(report.instances) + " receiver" + (report.instances == 1 ? "" : "s") +
         " no longer running";
}
