// Runs one command and writes "seconds max_resident_kib exit_status" to RESULT. The bench starts
// every measured client through it: the wall time covers the whole process, and wait4() gives the
// child's own peak resident memory. Linked statically and kept free of iostreams, because a child
// starts as a copy of its parent and the parent's resident size is part of the child's peak.
//
//   bench_launch RESULT PROGRAM [ARGUMENTS...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_launch RESULT PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  timespec start, stop;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child < 0) {
    std::perror("bench_launch: fork");
    return 1;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::perror("bench_launch: exec");
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) {
    std::perror("bench_launch: wait4");
    return 1;
  }
  clock_gettime(CLOCK_MONOTONIC, &stop);
  double seconds = double(stop.tv_sec - start.tv_sec) + double(stop.tv_nsec - start.tv_nsec) / 1e9;
  int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror("bench_launch: result file");
    return 1;
  }
  std::fprintf(out, "%.6f %ld %d\n", seconds, usage.ru_maxrss, exit_status);
  return std::fclose(out) == 0 ? 0 : 1;
}
