// qd_test_load_alone <module>: loads a module with RTLD_NOW | RTLD_LOCAL into a process that
// links no platform layer, so the module must find libqdprocess.so through its own run path.
// Exit 0 when it loads, 1 (with the loader's message) when it does not.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qd_test_load_alone <module>\n");
    return 2;
  }
  if (::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 1;
  }
  return 0;
}
