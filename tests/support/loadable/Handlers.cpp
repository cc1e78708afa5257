// A handler library for the library-cache tests: its UninitializeAtlHandlers appends one line to
// the file that QD_TEST_UNINIT_LOG names, so a test sees that (and how often) it was called even
// after the library is gone.
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) void UninitializeAtlHandlers() {
  const char* log = std::getenv("QD_TEST_UNINIT_LOG");
  if (log == nullptr) return;
  if (std::FILE* file = std::fopen(log, "a")) {
    std::fputs("uninitialized\n", file);
    std::fclose(file);
  }
}

extern "C" __attribute__((visibility("default"))) int QdHandlersProbe() { return 7; }
