#include "platform/security/Luid.h"

#include <atomic>
#include <cstdint>

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace {
// Low values are the well-known ones (privileges, system logon sessions); token ids use their
// own counter. Start far above both so the kinds never meet in a log.
std::atomic<std::uint64_t> g_next{0x100000000ull};
}  // namespace

BOOL AllocateLocallyUniqueId(LUID* luid) {
  if (luid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::uint64_t value = g_next.fetch_add(1);
  luid->LowPart = static_cast<DWORD>(value & 0xFFFFFFFFu);
  luid->HighPart = static_cast<LONG>(value >> 32);
  return TRUE;
}
