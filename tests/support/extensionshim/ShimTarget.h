// What the extension shim (ExtensionShim.cpp) and a test binary (ExtensionShim.h) share.
#pragma once

#include "abi/HttpExtension.h"

namespace quodeck::test {

// The entry points of the attached object, as plain functions over its address: the shim and
// the test binary share no C++ object, only this record (ExtensionShim.cpp, QdShimAttach).
struct ShimTarget {
  void* self = nullptr;
  BOOL (*version)(void* self, HSE_VERSION_INFO* info) = nullptr;
  DWORD (*proc)(void* self, EXTENSION_CONTROL_BLOCK* ecb) = nullptr;
  BOOL (*terminate)(void* self) = nullptr;
};

}  // namespace quodeck::test
