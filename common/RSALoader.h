// Loads the single-sign-on bridge "ZB_RSALoad64.dll" and binds its five entry points. The
// bridge is loaded by absolute path from the system folder (<install root>/System32), never
// through the library search path.
//
// Used by the settings framework: RSALoad at every start of the settings (a failure is only
// logged), the loaded flag read by the single-sign-on user lookup, RSAUnload at termination.
// Loaded and unloaded before and after requests are served; the entry points are only read
// in between.
#pragma once

#include <string>

#include "abi/RSABridge.h"
#include "common/CSmartHandle.h"
#include "platform/win32/Module.h"
#include "platform/win32/Types.h"

class RSALoader {
 public:
  RSALoader() = default;
  ~RSALoader();
  RSALoader(const RSALoader&) = delete;
  RSALoader& operator=(const RSALoader&) = delete;

  // Loads the bridge (replacing the handle held before) and binds the five entry points.
  // 0 when all five are bound. A bridge that lacks one stays loaded with loaded = false, and
  // the error of the last missing name (1 when that error was 0) is returned. A bridge that
  // does not load: everything cleared, its error returned.
  DWORD RSALoad();
  // Clears the loaded flag and the entry points and lets the library go.
  void RSAUnload();

  bool IsLoaded() const { return m_bLoaded; }

  // One error line, "<text>   <system text of error>", to LogControl's bridge error sink;
  // nothing when no sink is set. The caller's text is cut to 511 characters.
  static void LogError(DWORD error, const char* format, ...) __attribute__((format(printf, 2, 3)));

  // The folder the bridge is loaded from; empty (the default) means <install root>/System32.
  void SetSystemFolder(const std::string& folder) { m_strSystemFolder = folder; }
  std::string SystemFolder() const;

  RSACookieInitializeFiltProc RSACookieInitializeFilt = nullptr;
  RSAGetUserNameProc RSAGetUserName = nullptr;
  RSAGetLastErrorProc RSAGetLastError = nullptr;
  RSAFreeMemoryProc RSAFreeMemory = nullptr;
  RSACookieInitializeExtNoMFCProc RSACookieInitializeExtNoMFC = nullptr;
  bool m_bLoaded = false;
  CSmartHandle<HMODULE, LibraryPolicy> m_hLibrary;

 private:
  std::string m_strSystemFolder;
};
