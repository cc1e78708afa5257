// The web server's size protocol for a fake's GetServerVariable / GetHeader: `*size` in is the
// buffer's length; out it is the bytes the value needs with its zero. Missing: FALSE with
// ERROR_INVALID_INDEX (*size untouched); too small or no buffer: FALSE with
// ERROR_INSUFFICIENT_BUFFER and the size needed; else the value and its zero copied, TRUE.
#pragma once

#include <cstring>
#include <map>
#include <string>

#include "abi/HttpExtension.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace quodeck::test::isapi {

inline BOOL CopyVariableOut(const std::map<std::string, std::string>& from, const char* name, void* buffer,
                            DWORD* size) {
  const auto it = from.find(name);
  if (it == from.end()) {
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  const DWORD needed = static_cast<DWORD>(it->second.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, it->second.c_str(), needed);
  *size = needed;
  return TRUE;
}

}  // namespace quodeck::test::isapi
