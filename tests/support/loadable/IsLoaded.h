// Whether the process has the shared object at `path` loaded now: RTLD_NOLOAD never loads it,
// and the reference it gives is handed back at once.
#pragma once

#include <dlfcn.h>

#include <string>

namespace quodeck::test {

inline bool IsLoaded(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

}  // namespace quodeck::test
