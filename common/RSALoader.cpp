/*
 * Loads a library from an absolute path, resolves its entry points into public function pointers,
 * and clears them again on unload. RSALoad builds the path from SystemFolder, then has Bind look
 * up each name; the loaded flag becomes true only if every lookup succeeded. Callers must check
 * that flag, since after a partial bind some pointers are set and others null.
 */
#include "common/RSALoader.h"

#include <cstdarg>
#include <cstring>

#include "common/Log.h"
#include "platform/config/PlatformConfig.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace {

// A missing name does not stop the binding: the caller goes on, so each missing name gets its own
// log line and lastMissing ends up with the last one's error.
template <class Proc>
Proc Bind(HMODULE module, const char* name, const char* shortName, DWORD& lastMissing, bool& all) {
  void* address = ::GetProcAddress(module, name);
  if (address == nullptr) {
    DWORD error = GetLastError();
    RSALoader::LogError(error, "RSALoad failed to get %s error %d", shortName, static_cast<int>(error));
    // Zero becomes 1 so that RSALoad cannot return ERROR_SUCCESS while an entry point is missing.
    lastMissing = error == 0 ? 1 : error;
    all = false;
    return nullptr;
  }
  return reinterpret_cast<Proc>(address);
}

}  // namespace

RSALoader::~RSALoader() { m_hLibrary.Release(); }

std::string RSALoader::SystemFolder() const {
  if (!m_strSystemFolder.empty()) return m_strSystemFolder;
  std::filesystem::path root = platform::config::InstallRoot();
  // Without this an empty root would yield the relative path "System32".
  if (root.empty()) return std::string();
  return (root / "System32").string();
}

DWORD RSALoader::RSALoad() {
  std::string folder = SystemFolder();
  HMODULE module = nullptr;
  // Stays the result when the folder is empty or relative and no load is attempted.
  DWORD loadError = ERROR_MOD_NOT_FOUND;
  // Only an absolute path: never let the loader search for the bridge.
  if (!folder.empty() && folder.front() == '/') {
    std::string path = folder + (folder.back() == '/' ? "" : "/") + kRSABridgeFileName;
    module = ::LoadLibraryA(path.c_str());
    if (module == nullptr) loadError = GetLastError();
  }
  // Runs for a null module too, so a failed reload also gives up the earlier handle; pointers into
  // that library must then be cleared.
  m_hLibrary = CSmartHandle<HMODULE, LibraryPolicy>(module);
  if (module == nullptr) {
    m_bLoaded = false;
    RSACookieInitializeFilt = nullptr;
    RSAGetUserName = nullptr;
    RSAGetLastError = nullptr;
    RSAFreeMemory = nullptr;
    RSACookieInitializeExtNoMFC = nullptr;
    LogError(loadError,
             "RSALoad failed to load ZB_RSALoad.dll %d. If RSA is installed check in System32 for dll and "
             "rsacookieapi.dll ",
             static_cast<int>(loadError));
    return loadError;
  }
  DWORD lastMissing = 0;
  bool all = true;
  RSACookieInitializeFilt = Bind<RSACookieInitializeFiltProc>(module, kRSACookieInitializeFiltName,
                                                              "RSACookieInitializeFilt", lastMissing, all);
  RSAGetUserName = Bind<RSAGetUserNameProc>(module, kRSAGetUserNameName, "RSAGetUserName", lastMissing, all);
  RSAGetLastError = Bind<RSAGetLastErrorProc>(module, kRSAGetLastErrorName, "RSAGetLastError", lastMissing, all);
  RSAFreeMemory = Bind<RSAFreeMemoryProc>(module, kRSAFreeMemoryName, "RSAFreeMemory", lastMissing, all);
  RSACookieInitializeExtNoMFC = Bind<RSACookieInitializeExtNoMFCProc>(
      module, kRSACookieInitializeExtNoMFCName, "RSACookieInitializeExtNoMFC", lastMissing, all);
  m_bLoaded = all;
  return all ? ERROR_SUCCESS : lastMissing;
}

void RSALoader::RSAUnload() {
  m_bLoaded = false;
  m_hLibrary.Release();
  RSACookieInitializeFilt = nullptr;
  RSAGetUserName = nullptr;
  RSAGetLastError = nullptr;
  RSAFreeMemory = nullptr;
  RSACookieInitializeExtNoMFC = nullptr;
}

void RSALoader::LogError(DWORD error, const char* format, ...) {
  // Read once into a local, so the null test and the call use the same pointer even if the sink is
  // changed meanwhile.
  LogSink sink = LogControl.bridgeErrorSink.load();
  if (sink == nullptr || format == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string joined = FormatErrorLineV(error, format, args);
  va_end(args);
  sink(joined.c_str());
}
