/*
 * Backs local memory blocks with malloc and free.
 */
#include "platform/win32/Memory.h"

#include <cstdlib>
#include <cstring>

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

HLOCAL LocalAlloc(UINT flags, std::size_t bytes) {
  // A zero-byte request still takes one byte, because malloc(0) may return null, which would read
  // as out of memory.
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (flags & LMEM_ZEROINIT) std::memset(block, 0, bytes == 0 ? 1 : bytes);
  return block;
}

HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}
