#include "filter/settings/CTervalisGeneralSettings.h"

namespace tervalis {

bool MatchURLRules(const ci_string&, const ci_string&, CSubscriptionMatch&, const UrlRuleList&,
                   const std::map<ci_string, ci_string>&) {
  return false;
}

}  // namespace tervalis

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
bool CTervalisGeneralSettings::RedirectPath(const ci_string&, ci_string&) { return false; }
void CTervalisGeneralSettings::FilterEventLogCallback(WORD, const char*) {}
DWORD CTervalisGeneralSettings::LogFilterEvent(WORD, const char*, ...) { return 0; }
DWORD CTervalisGeneralSettings::LogFilterErrorEvent(DWORD, WORD, const char*, ...) { return 0; }

CTervalisGeneralSettings* GetTervalisGeneralSettings() {
  static CTervalisGeneralSettings instance;
  return &instance;
}
