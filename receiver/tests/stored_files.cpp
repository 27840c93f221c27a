/*
 * Lists what is on disk below a root as sorted relative paths, so that a test can compare the
 * whole result with an expected list although directory iteration promises no order.
 */
#include "stored_files.h"

#include <algorithm>
#include <system_error>

std::vector<std::string> list_tree(const std::filesystem::path& root) {
  std::vector<std::string> found;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    // The depth test limits this to the root's own entry: a deeper .kelt-recv is listed as usual.
    // Without the disabled recursion, the iterator would still descend after the continue.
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
  // With the error code, an absent folder yields no entries instead of an exception.
  for (const auto& instance : std::filesystem::directory_iterator(root / ".kelt-recv", missing)) {
    if (!instance.is_directory()) continue;
    for (const auto& file : std::filesystem::directory_iterator(instance.path()))
      found.push_back(std::filesystem::relative(file.path(), root).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> reserved_entries(const std::filesystem::path& root) {
  std::vector<std::string> names;
  std::error_code missing;
  for (const auto& entry : std::filesystem::directory_iterator(root / ".kelt-recv", missing))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
