#include "receiver/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "receiver/name_map.h"

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int TEMP_ATTEMPTS = 100;

std::atomic<unsigned long> temp_counter{0};

std::string temp_name() {
  return std::string(TEMP_PREFIX) + std::to_string(getpid()) + "-" +
         std::to_string(temp_counter.fetch_add(1)) + ".tmp";
}

// The directory `name` inside `parent`, created when missing; never through a symbolic link.
int open_subdirectory(int parent, const std::string& name, std::string& error) {
  int fd = openat(parent, name.c_str(), DIRECTORY_FLAGS);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
      error = "cannot create directory " + name + ": " + error_text(errno);
      return -1;
    }
    fd = openat(parent, name.c_str(), DIRECTORY_FLAGS);
  }
  if (fd < 0) {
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

int open_root(const std::string& path) {
  // Create each missing parent in turn, as mkdir -p does.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0777);
  mkdir(path.c_str(), 0777);
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

incoming_file::incoming_file(int directory_fd, int fd, std::string temp_name,
                             std::string target_name)
    : directory_fd_(directory_fd),
      fd_(fd),
      temp_name_(std::move(temp_name)),
      target_name_(std::move(target_name)) {}

incoming_file::incoming_file(incoming_file&& other) noexcept
    : directory_fd_(std::exchange(other.directory_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      temp_name_(std::move(other.temp_name_)),
      target_name_(std::move(other.target_name_)) {}

incoming_file& incoming_file::operator=(incoming_file&& other) noexcept {
  if (this != &other) {
    discard();
    directory_fd_ = std::exchange(other.directory_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    temp_name_ = std::move(other.temp_name_);
    target_name_ = std::move(other.target_name_);
  }
  return *this;
}

std::string incoming_file::write(std::span<const unsigned char> data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd_, data.data(), data.size());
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

std::string incoming_file::commit(std::time_t modified) {
  const timespec times[2] = {{0, UTIME_OMIT}, {modified, 0}};
  std::string error;
  if (futimens(fd_, times) != 0) error = "cannot set the time: " + error_text(errno);
  // Some file systems report a failed write only when the file is closed.
  if (close(std::exchange(fd_, -1)) != 0 && error.empty())
    error = "write failed: " + error_text(errno);
  if (error.empty() &&
      renameat(directory_fd_, temp_name_.c_str(), directory_fd_, target_name_.c_str()) != 0)
    error = "cannot rename into place: " + error_text(errno);
  if (error.empty()) {
    close_all();
    return {};
  }
  discard();
  return error;
}

void incoming_file::discard() {
  if (directory_fd_ < 0) return;
  unlinkat(directory_fd_, temp_name_.c_str(), 0);
  close_all();
}

void incoming_file::close_all() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  if (directory_fd_ >= 0) close(std::exchange(directory_fd_, -1));
}

open_result open_incoming(int root_fd, const std::vector<std::string>& components,
                          std::uint32_t size, std::time_t modified) {
  open_result result;
  int directory = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (directory < 0) {
    result.error = "cannot open the root: " + error_text(errno);
    return result;
  }
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    int next = open_subdirectory(directory, components[i], result.error);
    close(directory);
    if (next < 0) return result;
    directory = next;
  }

  const std::string& target = components.back();
  struct stat existing;
  if (fstatat(directory, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing.st_mode)) {
      close(directory);
      result.error = "is a directory";
      return result;
    }
    if (S_ISREG(existing.st_mode) && static_cast<std::uint32_t>(existing.st_size) == size &&
        existing.st_mtime == modified) {
      close(directory);
      result.outcome = open_outcome::unchanged;
      return result;
    }
  }

  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    std::string name = temp_name();
    int fd =
        openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      result.outcome = open_outcome::receive;
      result.file = incoming_file(directory, fd, std::move(name), target);
      return result;
    }
    if (errno != EEXIST) break;
  }
  result.error = "cannot create a temporary file: " + error_text(errno);
  close(directory);
  return result;
}
