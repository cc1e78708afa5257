/*
 * Hands out process-wide 64-bit ids, split into the two halves of a LUID.
 */
#include "platform/security/Luid.h"

#include <cstdint>

#include "platform/process/ProcessState.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

BOOL AllocateLocallyUniqueId(LUID* luid) {
  if (luid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // One counter for the whole process (platform/process/ProcessState.h), whichever module asks.
  std::uint64_t value = platform::process::NextLocallyUniqueId();
  // The low 32 bits go first: 0x100000005 gives LowPart 5 and HighPart 1.
  luid->LowPart = static_cast<DWORD>(value & 0xFFFFFFFFu);
  luid->HighPart = static_cast<LONG>(value >> 32);
  return TRUE;
}
