// Loads a state module (StateModule.h) with RTLD_NOW | RTLD_LOCAL, as the deliverables are
// loaded, and answers its entry points; failures are reported to GoogleTest and leave the
// entry points null. The module is never closed: objects it made may outlive a test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "tests/support/statemodule/StateModule.h"

namespace quodeck::test {

inline StateModule LoadStateModule(const char* path) {
  StateModule module{};
  void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(library, nullptr) << path << ": " << ::dlerror();
  if (library == nullptr) return module;
  auto get = reinterpret_cast<GetStateModuleFunction>(::dlsym(library, kGetStateModuleSymbol));
  EXPECT_NE(get, nullptr) << path;
  if (get != nullptr) {
    EXPECT_TRUE(get(&module));
  }
  return module;
}

}  // namespace quodeck::test
