/*
 * Loads a module's version resource, answers text queries on it and logs the result with the
 * file's date. Open keeps the block and its first translation, and GetValue builds its query path
 * from that translation. TraceModuleVersion runs the whole chain from the block size to the log
 * line.
 */
#include "common/CFileVersionInfo.h"

#include <cstdio>
#include <string>

#include "common/Log.h"

#include "platform/win32/Errors.h"
#include "platform/win32/FileOps.h"
#include "platform/win32/LastError.h"
#include "platform/win32/ModulePath.h"
#include "platform/win32/VersionInfo.h"

bool CFileVersionInfo::Open(const char* fileName, DWORD handle, DWORD size) {
  // Dropping the earlier block first means a failed second Open cannot leave the previous module's
  // values readable.
  Free();
  if (size == 0 || size > kMaxVersionBlock) return false;
  block_.reset(new std::uint8_t[size]());
  void* translation = nullptr;
  UINT length = 0;
  if (GetFileVersionInfoA(fileName, handle, size, block_.get()) &&
      VerQueryValueA(block_.get(), "\\VarFileInfo\\Translation", &translation, &length) && length >= 4) {
    const auto* words = static_cast<const WORD*>(translation);
    // The length test above guarantees two readable words. Words 0x0409 and 0x04B0 give
    // 0x040904B0, which GetValue writes as 040904b0.
    translation_ = (static_cast<DWORD>(words[0]) << 16) | words[1];
    return true;
  }
  Free();
  return false;
}

std::string CFileVersionInfo::GetValue(const char* name) const {
  if (!block_ || !name) return std::string();
  char query[100];
  // The path holds at most 98 characters and 25 go to the prefix, so a name is cut after 73.
  std::snprintf(query, sizeof(query) - 1, "\\StringFileInfo\\%08lx\\%s", static_cast<unsigned long>(translation_), name);
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block_.get(), query, &value, &length) || !value) return std::string();
  return static_cast<const char*>(value);
}

void CFileVersionInfo::Free() {
  block_.reset();
  translation_ = 0;
}

HRESULT GetFileLastWriteTime(const char* path, FILETIME& lastWrite) {
  std::uint64_t value = 0;
  DWORD err = platform::win32::LastWriteTime(path ? path : "", value);
  // On failure lastWrite keeps the caller's value.
  if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
  lastWrite = UInt64ToFileTime(value);
  return S_OK;
}

void TraceModuleVersion(const char* moduleName) {
  if (moduleName == nullptr) return;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(moduleName, &handle);
  CFileVersionInfo info;
  if (size == 0 || !info.Open(moduleName, handle, size)) {
    LogPrintError(GetLastError(), "Can not open to read FileVer for %s", moduleName);
    return;
  }
  std::string date;
  std::string path;
  FILETIME lastWrite{};
  SYSTEMTIME st{};
  // The date is optional: if a step fails it stays empty and the versions are still logged.
  // Numbers are not padded, so seven minutes past nine reads 9:7.
  if (platform::win32::FindLoadedModule(moduleName, path) && SUCCEEDED(GetFileLastWriteTime(path.c_str(), lastWrite)) &&
      FileTimeToSystemTime(lastWrite, st)) {
    date = "DD.MM.YYY H:MM:S:MS " + std::to_string(st.wDay) + "." + std::to_string(st.wMonth) + "." +
           std::to_string(st.wYear) + " " + std::to_string(st.wHour) + ":" + std::to_string(st.wMinute) + ":" +
           std::to_string(st.wSecond) + ":" + std::to_string(st.wMilliseconds);
  }
  LogPrint("%s FileVer: %s, Product Ver: %s  %s", moduleName, info.GetFileVersion().c_str(),
           info.GetProductVersion().c_str(), date.c_str());
}
