// A module's version record read as a version resource (the deliverable writes its file and
// product version to the log at start-up), and a file's last-write time.
#pragma once

#include <memory>
#include <string>

#include "platform/win32/FileTime.h"
#include "platform/win32/Types.h"

class CFileVersionInfo {
 public:
  CFileVersionInfo() = default;
  ~CFileVersionInfo() { Free(); }
  CFileVersionInfo(const CFileVersionInfo&) = delete;
  CFileVersionInfo& operator=(const CFileVersionInfo&) = delete;

  // A version block's length is a 16-bit field: no real block is larger.
  static constexpr DWORD kMaxVersionBlock = 0xFFFF;

  // Reads the version block of `fileName` (`handle` and `size` as GetFileVersionInfoSizeA gave
  // them) and its first translation. False, with nothing kept, when either fails; a size above
  // kMaxVersionBlock is refused before anything is allocated.
  bool Open(const char* fileName, DWORD handle, DWORD size);
  // The text of "\StringFileInfo\<translation as 8 lower-case hex digits>\<name>"; empty
  // before a successful Open or when the value is absent.
  std::string GetValue(const char* name) const;
  std::string GetFileVersion() const { return GetValue("FileVersion"); }
  std::string GetProductVersion() const { return GetValue("ProductVersion"); }
  // Language in the high 16 bits, code page in the low 16 bits; 0 when not open.
  DWORD Translation() const { return translation_; }
  void Free();

 private:
  std::unique_ptr<std::uint8_t[]> block_;
  DWORD translation_ = 0;
};

// The last-write time of the file (UTC). 0, or the Win32 error as an HRESULT (a missing file
// gives 0x80070002). The file is only looked at, so a writer holding it open does not matter.
HRESULT GetFileLastWriteTime(const char* path, FILETIME& lastWrite);

// Logs one line with a loaded module's file and product versions and its file date:
// "<module> FileVer: <v>, Product Ver: <v>  DD.MM.YYY H:MM:S:MS <d>.<m>.<y> <h>:<min>:<s>:<ms>"
// (UTC). A module without a version record gives the line "Can not open to read FileVer
// for <module>" with the system error instead.
void TraceModuleVersion(const char* moduleName);
