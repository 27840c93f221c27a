// Each running receiver keeps its files in progress in a folder of its own inside the root,
// ROOT/.kelt-recv/HOST-PID-START/, beside a lock file ROOT/.kelt-recv/HOST-PID-START.lock that it
// holds for its whole life; START is a number drawn at each start, so that two receivers never
// share a name, even with one host name and one process number (PID 1 in two containers). The
// folder is on the root's file system, so a finished file is renamed into place atomically. A
// receiver that dies leaves its folder behind, and with it its lock free: the next receiver to
// start on that root, on this machine or another that shares the file system, takes the lock and
// removes the folder. A lock that is held marks a receiver still running, whose files in progress
// are left alone; no lock is ever waited for. Start-up looks at this one folder only, never at
// what is stored, so its cost does not grow with the number of files; it takes only names of the
// form above from it, and removes only plain files inside ROOT/.kelt-recv, whatever else is
// planted there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "receiver/base/unique_fd.h"

// Reserved at the top of the root: no received name may begin with it.
inline constexpr const char* INSTANCES_FOLDER = ".kelt-recv";

struct instance_folder {
  unique_fd fd;         // this instance's folder
  unique_fd lock_fd;    // its lock file, locked while the instance runs
  unique_fd parent_fd;  // ROOT/.kelt-recv
  dev_t device = 0;     // the file system of the folder
  std::string name;     // HOST-PID-START
};

// What start-up removed of receivers no longer running.
struct cleanup_report {
  std::uint64_t instances = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Removes the folders of receivers no longer running, then makes and locks this instance's own.
// 0 on success; else -1 with `error` set.
int open_instance_folder(int root_fd, instance_folder& folder, cleanup_report& report,
                         std::string& error);

// Removes what is left in this instance's folder, the folder and its lock: on a clean stop.
void close_instance_folder(instance_folder& folder);

// The line start-up prints about what it removed; empty when nothing was left behind.
std::string cleanup_line(const cleanup_report& report);
