// Kernel-object handles: a process-wide table from HANDLE values to counted objects, so that
// product code can pass, duplicate and close handles as it would on Windows, across modules too
// (the table lives in libqdprocess.so, platform/process/ProcessState.h). Every object kind
// (tokens, mappings, ...) derives from KernelObject; a handle keeps its object alive until
// CloseHandle. Handle values are never 0 and never INVALID_HANDLE_VALUE.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/win32/Types.h"

namespace platform::win32 {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

// Enters `object` in the table and returns a new handle for it (nullptr when object is null).
HANDLE RegisterHandle(std::shared_ptr<KernelObject> object);

// The object behind `handle`, or null for an unknown, closed or invalid handle.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

// Same, cast to the expected kind; null when the handle names another kind of object.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Number of handles currently open: lets tests prove that nothing leaks a handle.
std::size_t OpenHandleCount();

}  // namespace platform::win32

// Closes a handle. FALSE with ERROR_INVALID_HANDLE for a null, invalid or unknown handle.
BOOL CloseHandle(HANDLE handle);
