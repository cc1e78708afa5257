// The base template of each deliverable's settings singleton: where the deliverable is
// installed and where its settings, resources and shared files lie, its event source, its
// localised resource library, its settings files (through the settings handle THandle), its
// diagnostic log set-up, the language tables, the Exchange facts and the single-sign-on bridge.
// It also reloads changed settings files at the start of every request.
//
// Policies:
//   THandle    the settings-file handle: HRESULT LoadSettings(const std::string& folder),
//              int Refresh(bool& changed) (negative on failure; it serialises reloads itself),
//              and a text member m_strRegistryKey that receives Initialize's registry key.
//   TResource  the resource library (CResource).
//   TEventLog  the event source: bool Register(const char*), bool Deregister(),
//              DWORD Report(WORD type, WORD category, DWORD id, DWORD rawSize, const void* raw,
//              const char* text..., nullptr).
// The deliverable supplies the log set-up (InitLog) and may override Initialize, Uninitialize
// and LoadSettings, calling these from its own.
//
// Folders use "/" and end with "/": base folder B = the module's folder cut back `levels`
// folders; settings in B/Settings/, the resource library in B/Resource/, shared files in
// <parent of B>/Common Files/.
//
// This header uses the bridge loader of directory/: a deliverable that instantiates the
// template links qd_directory.
#pragma once

#include <cstdarg>
#include <string>

#include "common/CFileVersionInfo.h"
#include "common/CSmartHandle.h"
#include "common/CThreadTokenGuard.h"
#include "common/FileSystem.h"
#include "common/Format.h"
#include "common/GeneralSettingsBase.h"
#include "common/Log.h"
#include "common/LogControl.h"
#include "common/LogSinks.h"
#include "common/RSALoader.h"
#include "platform/win32/ErrorText.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Module.h"

template <class THandle, class TResource, class TEventLog>
class CGeneralSettings : public CGeneralSettingsBase {
 public:
  CGeneralSettings() = default;
  ~CGeneralSettings() override {
    m_LogLibrary.Release();
    if (m_bEventSourceRegistered) m_EventLog.Deregister();
    m_Resource.UnloadModule();
  }
  CGeneralSettings(const CGeneralSettings&) = delete;
  CGeneralSettings& operator=(const CGeneralSettings&) = delete;

  // Start-up: tables, event source, settings files, log set-up, Exchange facts, the bridge,
  // the module version line, the OWA offload flag; the events of success or failure. A second
  // call returns true at once (after refilling the language tables).
  virtual bool Initialize(const char* eventSource, const char* moduleName, const char* resourceName,
                          const char* registryKey, int levels) {
    FillLocaleTable();
    FillSupportedLanguages();
    if (m_bInitialized) return true;
    m_bEventSourceRegistered = m_EventLog.Register(eventSource);
    m_Handle.m_strRegistryKey = registryKey != nullptr ? registryKey : "";
    std::string errorText;
    bool result = LoadSettings(moduleName, resourceName, errorText, levels);
    if (result) {
      m_strModuleName = moduleName;
      InitLog(m_strModuleName.c_str(), -1);
      m_nExchangeMinor = -1;
      m_nExchangeVersion = GetExchangeVersion(m_nExchangeMinor);
      DWORD error = m_RSALoader.RSALoad();
      if (error != 0) {
        LogPrintError(error, "Load RSA ZB_RSALoad.dll failed with error %d", static_cast<int>(error));
      } else {
        LogPrint("RSA loaded");
      }
      m_bSSOLoaded = m_RSALoader.IsLoaded();
      TraceModuleVersion();
      GetRegistryInfo();
    }
    m_bInitialized = result;
    LogPrint("General Settings %s initialization %s", result ? "successful" : "failed", errorText.c_str());
    if (result) {
      m_EventLog.Report(EVENTLOG_INFORMATION_TYPE, 0, m_dwInfoEventID, 0, nullptr, nullptr);
    } else {
      if (!errorText.empty()) {
        m_EventLog.Report(EVENTLOG_ERROR_TYPE, 0, m_dwMessageEventID, 0, nullptr, errorText.c_str(), nullptr);
      }
      m_EventLog.Report(EVENTLOG_ERROR_TYPE, 0, m_dwErrorEventID, 0, nullptr, nullptr);
    }
    return result;
  }

  virtual bool Uninitialize() {
    m_bInitialized = false;
    m_Resource.UnloadModule();
    bool result = m_bEventSourceRegistered && m_EventLog.Deregister();
    m_bEventSourceRegistered = false;
    m_RSALoader.RSAUnload();
    return result;
  }

  // The log set-up of the deliverable, run after the settings load and after every reload.
  virtual void InitLog(const char* moduleName, int settingsSet) = 0;

  // Folders from the module path, the settings files, the resource library, the bridge.
  virtual bool LoadSettings(const char* moduleName, const char* resourceName, std::string& errorText, int levels) {
    if (moduleName == nullptr) {
      LogPrint("LoadSettings has NULL ModuleName");
      return false;
    }
    std::string base;
    if (!GetModulePath(base, moduleName, levels)) {
      errorText = std::string("Can not get module path ") + moduleName;
      LogPrint("GetModulePath didn't find the module %s", moduleName);
      LogEvent(EVENTLOG_ERROR_TYPE, "%s", errorText.c_str());
      return false;
    }
    if (base.empty()) {
      LogPrint("Can not get ModulePath %s", moduleName);
      return false;
    }
    if (base.back() != '/') base.push_back('/');
    std::string resourcePath = DeriveFolders(base, resourceName != nullptr ? resourceName : "");
    if (m_strSettingsFolder.empty() || m_strSettingsFolder.size() > 260) {
      errorText = "Path length exceeded MAX_PATH ";
      LogPrint(" LoadSettings incorrect path %s", m_strSettingsFolder.c_str());
      return false;
    }
    bool result = false;
    HRESULT hr = m_Handle.LoadSettings(m_strSettingsFolder);
    if (FAILED(hr)) {
      LogPrintError(static_cast<DWORD>(hr), "Failed to load settings from  %s HR 0x%x", m_strSettingsFolder.c_str(),
                    static_cast<unsigned>(hr));
      errorText = "Loading Settings failed " + m_strSettingsFolder + " " + std::to_string(hr);
      LogErrorEvent(static_cast<DWORD>(hr), EVENTLOG_ERROR_TYPE, "%s", errorText.c_str());
    } else {
      // From here on LogPrintFile reaches the circular log file whatever the current sink.
      LogControl.fileSink.store(&WriteLogFile);
      OnSettingsLoaded();
      result = m_Resource.LoadModule(resourcePath);
      if (!result) {
        errorText = "Load resource file failed " + resourcePath;
        LogEvent(EVENTLOG_ERROR_TYPE, "%s", errorText.c_str());
      }
    }
    DWORD error = m_RSALoader.RSALoad();
    if (error != 0) {
      LogPrintError(error, "Load RSA failed with error %d", static_cast<int>(error));
    } else {
      LogPrint("RSA loaded");
    }
    m_bSSOLoaded = m_RSALoader.IsLoaded();
    return result;
  }

  // Per request: reloads changed settings files as the process identity; after a reload the
  // log set-up runs again. False only when the refresh failed.
  bool ReloadSettings(bool& changed) {
    CThreadTokenGuard guard;
    int r = m_Handle.Refresh(changed);
    if (changed) {
      InitLog(m_strModuleName.c_str(), -1);
      return true;
    }
    return r >= 0;
  }

  // One line with the loaded module's versions and file date.
  void TraceModuleVersion() { ::TraceModuleVersion(m_strModuleName.c_str()); }

  // The longest texts of the events below: LogEvent's text, LogErrorEvent's own text and its
  // whole event.
  static constexpr std::size_t kLongestEventText = 2047;
  static constexpr std::size_t kLongestErrorEventText = 24575;
  static constexpr std::size_t kLongestErrorEvent = 25107;

  // A free-text event with the message event id; an empty text writes nothing. 0 or the
  // report's error.
  DWORD LogEvent(WORD eventType, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, format);
    const DWORD result = LogEventV(kLongestEventText, eventType, format, args);
    va_end(args);
    return result;
  }
  // LogEvent's event, its text cut to `maxChars`; for a deliverable whose events take longer texts.
  DWORD LogEventV(std::size_t maxChars, WORD eventType, const char* format, va_list args) {
    const std::string text = quodeck::FormatV(maxChars, format, args);
    if (text.empty()) return 0;
    return m_EventLog.Report(eventType, 0, m_dwMessageEventID, 0, nullptr, text.c_str(), nullptr);
  }
  // "ERROR: <system text of code>. <text>" as one event with the message event id. The system
  // text stays as the system gives it, its closing line break included.
  DWORD LogErrorEvent(DWORD code, WORD eventType, const char* format, ...) __attribute__((format(printf, 4, 5))) {
    va_list args;
    va_start(args, format);
    const DWORD result = LogErrorEventV(code, eventType, format, args);
    va_end(args);
    return result;
  }
  DWORD LogErrorEventV(DWORD code, WORD eventType, const char* format, va_list args) {
    return ReportErrorText(code, eventType, quodeck::FormatV(kLongestErrorEventText, format, args));
  }
  // The event of LogErrorEvent for an already formatted text.
  DWORD ReportErrorText(DWORD code, WORD eventType, const std::string& text) {
    std::string systemText;
    platform::win32::FormatMessageText(code, systemText);
    std::string joined = "ERROR: " + systemText + ". " + text;
    if (joined.size() > kLongestErrorEvent) joined.resize(kLongestErrorEvent);
    return m_EventLog.Report(eventType, 0, m_dwMessageEventID, 0, nullptr, joined.c_str(), nullptr);
  }

  TResource m_Resource;
  TEventLog m_EventLog;
  THandle m_Handle;
  RSALoader m_RSALoader;
  CSmartHandle<HMODULE, LibraryPolicy> m_LogLibrary;

 protected:
  // Run after the settings files loaded and before the resource library: the deliverable
  // installs its event sink here (the template has set the file sink).
  virtual void OnSettingsLoaded() {}

 private:
  bool m_bEventSourceRegistered = false;
};
