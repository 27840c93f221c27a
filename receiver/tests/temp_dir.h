// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);
// Every regular file and link below `root`, as paths relative to it, sorted; the receivers'
// own folder .kelt-recv is left out.
std::vector<std::string> list_tree(const std::filesystem::path& root);
// The files in progress of the receivers on `root`: what their folders in .kelt-recv hold.
std::vector<std::string> files_in_progress(const std::filesystem::path& root);
