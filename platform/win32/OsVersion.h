// The operating-system version as GetVersionExA reports it. The host plays the web server of the
// system's first platform, whose operating system answers major version 6 (6.1): code that tells
// the newer web-server pipeline by that major version takes the road it was written for.
#pragma once

#include "platform/win32/Types.h"

inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;  // sizeof(OSVERSIONINFOA), set by the caller
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];  // service-pack text; "" here
};

// Fills `info`: 6.1, build 7601, VER_PLATFORM_WIN32_NT, no service-pack text. FALSE with
// ERROR_INVALID_PARAMETER for a null record or one whose size field is not its size.
BOOL GetVersionExA(OSVERSIONINFOA* info);
