/*
 * Gives a test its own directory below the system's temporary one and takes the whole tree away
 * when the object dies. The constructor draws the name and keeps the path in two forms, as a path
 * and as text; file() and directory() join their relative argument to it and return text. file()
 * leaves the writing to write_file, which makes the parent directories first. Removal reports no
 * errors on either system.
 */
#include "tests/support/temp_dir.h"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

#ifdef _WIN32
// Through the wide, prefixed form of the path, so that trees deeper than the ANSI calls reach
// are removed too, and read-only files with them.
void remove_tree(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = path + L"\\" + name;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        remove_tree(child);
      } else {
        // DeleteFileW refuses a file marked read-only, so the attributes are reset first.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(search, &found));
    // An open search handle can keep the directory in place, so it is closed before the removal.
    FindClose(search);
  }
  RemoveDirectoryW(path.c_str());
}
#endif

}  // namespace

temp_dir::temp_dir() {
  // A name no other test (of this run or another) holds: creating it fails when one does.
  thread_local std::mt19937 names(
      std::random_device{}() ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << "kelt-test-" << std::hex << names();
    std::error_code error;
    if (std::filesystem::create_directory(base / name.str(), error)) {
      path_ = base / name.str();
      root_ = path_.string();
      // The test's own: as mkdtemp makes it.
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, error);
      return;
    }
    // No error and no new directory means the name was taken, and the loop draws another.
    if (error) throw std::system_error(error, "temporary directory in " + base.string());
  }
  throw std::runtime_error("no free temporary directory name in " + base.string());
}

temp_dir::~temp_dir() {
#ifdef _WIN32
  // The prefix only works with an absolute path written with backslashes.
  remove_tree(L"\\\\?\\" + path_.wstring());
#else
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
#endif
}

std::string temp_dir::file(const std::string& relative, std::string_view content) const {
  std::filesystem::path path = path_ / relative;
  write_file(path, content);
  return path.string();
}

std::string temp_dir::directory(const std::string& relative) const {
  std::filesystem::path path = path_ / relative;
  std::filesystem::create_directories(path);
  return path.string();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}
