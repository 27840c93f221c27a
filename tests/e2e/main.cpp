// Runs the end-to-end cases against the client named by --client=native or --client=windows.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/client_runner.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--client=windows") == 0)
      g_client = client_kind::WINDOWS;
    else if (std::strcmp(argv[i], "--client=native") == 0)
      g_client = client_kind::NATIVE;
  }
  return RUN_ALL_TESTS();
}
