/*
 * Writes fixed usage text to standard output, for help and wrong calls alike.
 */
#include "front/banner.h"

#include <cstdio>

void print_banner() {
  std::printf("kelt 0.11.2. Uploads a directory tree to a server. Free software, no warranty.\n");
  std::printf("https://kelt.example.org/\n");
  // The order matches argv[1] to argv[5] as main reads them.
  std::printf("Use: kelt <address> <port> <directory> <filemask> [additional string]\n");
}
