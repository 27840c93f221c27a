// A fresh directory for one test, removed with everything in it afterwards, and the files in it.
// Built for both systems: the Windows unit tests use it too.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The same path as text, for command lines and for joining with "/".
  const std::string& root() const { return root_; }
  // Creates the file `relative` (and its directories) holding `content`; returns its full path.
  std::string file(const std::string& relative, std::string_view content = "") const;
  // Creates the directory `relative` and those above it; returns its full path.
  std::string directory(const std::string& relative) const;

 private:
  std::filesystem::path path_;
  std::string root_;
};

// The whole content of the file at `path`; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes `content` to `path`, making the directories above it first.
void write_file(const std::filesystem::path& path, std::string_view content);
