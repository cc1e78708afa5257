// The library's exports and its one extension object.
//
// The object is built by the library's static initialisation and destroyed at unload. The
// detach guard stands in for the process-detach call: when the library goes (or the process
// exits) while the extension is still started, the worker process is ending without
// TerminateExtension; the guard writes a warning event and ends the process with exit code 1
// rather than tear state down under threads that may still run.
#include <cstdio>
#include <cstring>
#include <string>

#include "abi/HttpExtension.h"
#include "abi/PerfMonExports.h"
#include "common/Log.h"
#include "extension/commands/ExtensionEvents.h"
#include "extension/pipeline/CQuodeckExtension.h"
#include "platform/config/ModuleObjects.h"
#include "platform/framework/PerfMon.h"
#include "platform/win32/Debug.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Process.h"

namespace {

using quodeck::extension::CQuodeckExtension;

CQuodeckExtension& Extension() {
  // Built on first use (the exports run after static initialisation anyway) and never destroyed
  // by the C++ runtime: the detach guard decides what happens at unload.
  static CQuodeckExtension* extension = new CQuodeckExtension();
  return *extension;
}

// Runs at unload and at process exit.
__attribute__((destructor)) void DetachGuard() {
  if (!Extension().IsInitialized()) {
    delete &Extension();
    // TerminateExtension ended every thread of the library, and nothing of it stays registered
    // elsewhere: what it made for its life (settings state, the log's texts and lock) goes with
    // it, or a load/unload cycle loses it. A library kept loaded until the process exits (a
    // thread-local of a live thread pins it) frees it here too, harmlessly.
    platform::config::ReleaseModuleObjects();
    return;
  }
  OutputDebugStringA(
      "QuodeckExtension DllMain DLL_PROCESS_DETACH found Extension still initialized. This has to be an ExitProcess "
      "scenario, calls TerminateProcess");
  char text[160];
  std::snprintf(text, sizeof text,
                "Quodeck detected App pool shut down unproperly via ExitProcess without uninitialization. PID: %u",
                GetCurrentProcessId());
  LogPrint("%s", text);
  quodeck::extension::ReportExtensionEvent(EVENTLOG_WARNING_TYPE, quodeck::extension::kEventMessage, text);
  platform::win32::TerminateCurrentProcess(1);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
  return Extension().GetExtensionVersion(version);
}

__attribute__((visibility("default"))) DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  return Extension().HttpExtensionProc(ecb);
}

__attribute__((visibility("default"))) BOOL TerminateExtension(DWORD) { return Extension().TerminateExtension(); }

__attribute__((visibility("default"))) DWORD OpenPerfMon(const char*) {
  try {
    return platform::framework::OpenPerfMon(quodeck::extension::CQDPerfMonitor::kAppName);
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

__attribute__((visibility("default"))) DWORD CollectPerfMon(char* buffer, DWORD* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  try {
    std::string dump;
    const DWORD result = platform::framework::CollectPerfMon(dump);
    if (result != ERROR_SUCCESS) return result;
    const DWORD needed = static_cast<DWORD>(dump.size() + 1);
    if (buffer == nullptr || *size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, dump.c_str(), needed);
    *size = needed;
    return ERROR_SUCCESS;
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

__attribute__((visibility("default"))) DWORD ClosePerfMon() { return platform::framework::ClosePerfMon(); }

}  // extern "C"
