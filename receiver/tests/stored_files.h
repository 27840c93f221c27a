// What the receivers left below a root: the stored files, and those still in progress.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Every regular file and link below `root`, as paths relative to it, sorted; the receivers'
// own folder .kelt-recv is left out.
std::vector<std::string> list_tree(const std::filesystem::path& root);
// The files in progress of the receivers on `root`: what their folders in .kelt-recv hold.
std::vector<std::string> files_in_progress(const std::filesystem::path& root);
// The names in the receivers' own folder, ROOT/.kelt-recv, sorted: their folders and locks,
// and the record of clients. A receiver that stopped cleanly leaves the record alone.
std::vector<std::string> reserved_entries(const std::filesystem::path& root);
