#include "platform/win32/Handle.h"

#include "platform/process/ProcessState.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

// The table itself is process-wide (platform/process/ProcessState.h): a handle one module
// opens, another can use and close.
namespace platform::win32 {

HANDLE RegisterHandle(std::shared_ptr<KernelObject> object) {
  return platform::process::InsertHandle(std::move(object));
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) { return platform::process::FindHandle(handle); }

std::size_t OpenHandleCount() { return platform::process::HandleCount(); }

}  // namespace platform::win32

BOOL CloseHandle(HANDLE handle) {
  // The object is destroyed here, outside the table's lock.
  if (!platform::process::RemoveHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
