#include "filter/settings/CTervalisGeneralSettings.h"

CTervalisGeneralSettings::CTervalisGeneralSettings() = default;
CTervalisGeneralSettings::~CTervalisGeneralSettings() = default;
bool CTervalisGeneralSettings::Init() { return false; }
bool CTervalisGeneralSettings::Term() { return false; }
void CTervalisGeneralSettings::InitLog(const char* moduleName, int) { InitializeLogging(moduleName); }
bool CTervalisGeneralSettings::InitializeLogging(const char*) { return false; }
bool CTervalisGeneralSettings::LoadLoggingLibrary(const char*, std::int32_t) { return true; }
bool CTervalisGeneralSettings::GetComputerName() { return false; }
bool CTervalisGeneralSettings::GetAppPoolName(std::string&) { return false; }
void CTervalisGeneralSettings::LogProcessUser() {}
bool CTervalisGeneralSettings::LogDomainInfo() { return false; }
bool CTervalisGeneralSettings::InitializeADUserCache() { return false; }
bool CTervalisGeneralSettings::InvalidateADUserCache(ci_string&) { return false; }
bool CTervalisGeneralSettings::GetSWSettingInt(std::int32_t, std::int32_t*, std::int32_t) { return false; }
bool CTervalisGeneralSettings::RedirectPath(const ci_string& url, ci_string& result) {
  // The pairs are copied under the lock; the replacement runs on the copy without it.
  const tervalis::RedirectionList pairs =
      m_Handle.WithSettings([](const CTervalisSettings& settings) { return settings.Redirections(); });
  return tervalis::ApplyRedirection(pairs, url, result);
}
void CTervalisGeneralSettings::FilterEventLogCallback(WORD eventType, const char* text) {
  if (text == nullptr) return;
  m_EventLog.Report(eventType, 0, kEventMessage, 0, nullptr, text, nullptr);
}

DWORD CTervalisGeneralSettings::LogFilterEvent(WORD eventType, const char* format, ...) {
  try {
    va_list args;
    va_start(args, format);
    const std::string text = quodeck::FormatV(20479, format, args);
    va_end(args);
    if (!text.empty()) m_EventLog.Report(eventType, 0, kEventMessage, 0, nullptr, text.c_str(), nullptr);
  } catch (...) {
    // An event that cannot be written is dropped; the caller goes on.
  }
  return 0;
}

DWORD CTervalisGeneralSettings::LogFilterErrorEvent(DWORD code, WORD eventType, const char* format, ...) {
  try {
    va_list args;
    va_start(args, format);
    const std::string text = quodeck::FormatV(24575, format, args);
    va_end(args);
    std::string systemText;
    platform::win32::FormatMessageText(code, systemText);
    std::string joined = "ERROR: " + systemText + ". " + text;
    if (joined.size() > 25107) joined.resize(25107);
    return m_EventLog.Report(eventType, 0, kEventMessage, 0, nullptr, joined.c_str(), nullptr);
  } catch (...) {
    return 0;
  }
}

CTervalisGeneralSettings* GetTervalisGeneralSettings() {
  static CTervalisGeneralSettings instance;
  return &instance;
}
