/*
 * Gives tests a scratch directory and helpers to write, read and list files in it. The listings
 * are sorted and relative to the root, because directory iteration has no fixed order and the
 * scratch path differs on each run.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

temp_dir::temp_dir() {
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "kelt-recv-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // Takes the error instead of an exception, which must not leave a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A missing file reads as an empty string, just like an empty one.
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

std::vector<std::string> list_tree(const std::filesystem::path& root) {
  std::vector<std::string> found;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    // Only at the top level; a folder of that name deeper down is listed.
    if (it.depth() == 0 && it->path().filename() == ".kelt-recv") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink() || it->is_regular_file())
      found.push_back(std::filesystem::relative(it->path(), root).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> files_in_progress(const std::filesystem::path& root) {
  std::vector<std::string> found;
  std::error_code missing;
  // With an error code a missing folder gives an empty range instead of throwing.
  for (const auto& instance : std::filesystem::directory_iterator(root / ".kelt-recv", missing)) {
    if (!instance.is_directory()) continue;
    for (const auto& file : std::filesystem::directory_iterator(instance.path()))
      found.push_back(std::filesystem::relative(file.path(), root).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}
