/*
 * Reports a fixed system version, whatever host it runs on.
 */
#include "platform/win32/OsVersion.h"

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

BOOL GetVersionExA(OSVERSIONINFOA* info) {
  // The size field is checked before any write, so a record of another size stays untouched.
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->dwMajorVersion = 6;
  info->dwMinorVersion = 1;
  info->dwBuildNumber = 7601;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  info->szCSDVersion[0] = '\0';
  return TRUE;
}
