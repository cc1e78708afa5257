// The filter's three entry points, called by the web server: once at load, once per
// registered notification on the request's thread, once at shut-down. No exception leaves
// them.
#include <cstdlib>
#include <string>

#include "abi/HttpFilter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogControl.h"
#include "filter/pipeline/CCachedScriptManager.h"
#include "filter/pipeline/CServiceWorkerHost.h"
#include "filter/pipeline/ModuleName.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/config/PlatformConfig.h"
#include "platform/win32/Debug.h"
#include "platform/win32/Process.h"

namespace {

void ClearHostAtExit() { GetServiceWorkerHost()->Clear(); }

// What the library's unload writes to the debugger output.
__attribute__((destructor)) void TraceProcessDetach() { OutputDebugStringA("\nTervalis DLL_PROCESS_DETACH\n"); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL GetFilterVersion(HTTP_FILTER_VERSION* version) {
  try {
    // The install root (platform.xml, the registry hives with the components' class ids) is
    // this library's own state: unless something in this library set it already, it is the
    // folder three levels above the library.
    std::string root;
    if (platform::config::InstallRoot().empty() && GetModulePath(root, quodeck::filter::kModuleLogicalName, 3)) {
      platform::config::SetInstallRoot(root);
    }
    CTervalisGeneralSettings* settings = GetTervalisGeneralSettings();
    bool ok = settings->Init();
    LogPrint("Tervalis Initialization %s", ok ? "SUCCEEDED" : "FAILED");
    const DWORD code = GetCachedScriptManager()->Init();
    LogPrint("CachedScriptManager initialization %s, ret code: %d", code == 0 ? "SUCCEEDED" : "FAILED",
             static_cast<int>(code));
    CServiceWorkerHost* host = GetServiceWorkerHost();
    static const int registered = std::atexit(&ClearHostAtExit);
    (void)registered;
    if (ok) {
      if (LoadServiceWorkers(host) && host->m_bActive) {
        LogPrint("ServiceWorkers loaded");
        if (host->InitializeServiceWorkers(version)) {
          LogPrint("ServiceWorkers initialized via GetFilterVersion");
        } else {
          LogPrint("ServiceWorkers failed to initialize via GetFilterVersion");
          ok = false;
        }
      } else {
        LogPrint("ServiceWorkers are not subscribed to this pool %s", settings->m_strAppPoolName.c_str());
        ok = false;
      }
    }
    if (!host->m_bActive) return TRUE;
    if (ok) {
      settings->LogFilterEvent(EVENTLOG_INFORMATION_TYPE, "Tervalis successfully initialized in App Pool %s PID: %d",
                               settings->m_strAppPoolName.c_str(), static_cast<int>(GetCurrentProcessId()));
    } else {
      settings->LogFilterEvent(EVENTLOG_ERROR_TYPE, "Tervalis failed to initialize in App Pool %s PID: %d",
                               settings->m_strAppPoolName.c_str(), static_cast<int>(GetCurrentProcessId()));
    }
  } catch (...) {
    LogPrint("GetFilterVersion failed with an exception");
  }
  return TRUE;
}

__attribute__((visibility("default"))) DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType,
                                                            void* notification) {
  try {
    CServiceWorkerHost* host = GetServiceWorkerHost();
    if (!host->m_bActive) return SF_STATUS_REQ_NEXT_NOTIFICATION;
    if (notificationType == SF_NOTIFY_AUTH_COMPLETE) {
      int created = 0;
      GetCachedScriptManager()->Refresh(&created);
    }
    return host->Dispatch(pfc, notificationType, notification);
  } catch (...) {
    LogPrint("HttpFilterProc failed with an exception");
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
}

__attribute__((visibility("default"))) BOOL TerminateFilter(DWORD flags) {
  try {
    LogPrint("TerminateFilter before SW calls flags %d", static_cast<int>(flags));
    CServiceWorkerHost* host = GetServiceWorkerHost();
    if (host->m_bActive) {
      for (const auto& worker : host->m_vecServiceWorkers) worker->CallTerminateFilter(flags);
    }
    GetTervalisGeneralSettings()->Term();
    // The logging library's lock is let go: nothing is traced after this point.
    LogControl.lock.store(nullptr);
  } catch (...) {
    // TerminateFilter never fails towards the web server.
  }
  return TRUE;
}

}  // extern "C"
