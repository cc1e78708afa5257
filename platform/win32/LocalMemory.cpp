/*
 * Hands out C heap blocks, reporting failure through the thread's last error.
 */
#include "platform/win32/LocalMemory.h"

#include <cstdlib>

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

HLOCAL LocalAlloc(UINT flags, std::size_t bytes) {
  if ((flags & ~LPTR) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // malloc(0) may return null, which would look like a failed allocation.
  if (bytes == 0) bytes = 1;
  void* block = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes) : std::malloc(bytes);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}
