// CQDGeneralSettings as the handler library's read-only settings reader (abi/ISettingsReader.h):
// each setting read goes to the handle's snapshot in force, the rest to what start-up set.
#include <memory>

#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/ErrorTables.h"

// Turns the interface's plain integers into typed set and engine ids and passes each call on. The
// Read methods use the class's own GetSettingFromID, while the Lookup methods go straight to the
// handle and therefore test the secret switch themselves. The remaining methods answer from
// members filled at start-up, except the blocked file types, which the OWA reader's thread may put
// in while requests run and which are therefore copied under a lock.
bool CQDGeneralSettings::ReadNumber(std::int32_t settingId, std::int32_t set, std::int32_t engine, std::int32_t& out) {
  return GetSettingFromID(settingId, out, SettingsSetId(set), EngineId(engine));
}

bool CQDGeneralSettings::ReadText(std::int32_t settingId, std::int32_t set, std::int32_t engine, std::string& out) {
  return GetSettingFromID(settingId, out, SettingsSetId(set), EngineId(engine));
}

bool CQDGeneralSettings::LookupNumber(std::int32_t settingId, std::int32_t set, std::int32_t engine,
                                      std::int32_t& out) {
  // Must come before the handle is asked, since this road bypasses the class's own lookup. While
  // the switch is off, settings 68-70 give false and out is untouched.
  if (!SecretSettingAvailable(settingId)) return false;
  return m_Handle.GetSettingFromID(settingId, out, SettingsSetId(set), EngineId(engine));
}

bool CQDGeneralSettings::LookupText(std::int32_t settingId, std::int32_t set, std::int32_t engine, std::string& out) {
  if (!SecretSettingAvailable(settingId)) return false;
  return m_Handle.GetSettingFromID(settingId, out, SettingsSetId(set), EngineId(engine));
}

bool CQDGeneralSettings::GetEngineOptions(std::int32_t set, std::int32_t engine, platform::com::SafeArrayPtr& out) {
  OptionArrayHandle bundle;
  // A failed lookup, an empty handle and a handle without an array all count as no options, and
  // out is then left alone.
  if (!m_Handle.Snapshot()->GetEngineOptions(EngineId(engine), bundle, SettingsSetId(set)) || !bundle ||
      !bundle->array) {
    return false;
  }
  out = bundle->array;
  return true;
}

std::vector<std::int32_t> CQDGeneralSettings::GetEngineSummaryIds(std::int32_t set) {
  // The list is returned by value, so it stays valid after the temporary snapshot reference is
  // gone.
  return m_Handle.Snapshot()->GetEngineSummaryIds(SettingsSetId(set));
}

bool CQDGeneralSettings::GetSettingsSetOfCriterion(std::int32_t criterionId, std::int32_t& set) {
  // Starts from the caller's set and is written back whether or not a link was found: with 3
  // passed in and a lookup that leaves it alone, the caller gets false and still 3.
  SettingsSetId found(set);
  const bool linked = m_Handle.GetSettingIDFromCriteria(criterionId, found);
  set = found.value;
  return linked;
}

bool CQDGeneralSettings::GetSummaryResourceID(int key, int& stringId) const {
  return LookupResourceID(m_mapSummaryResID, key, stringId);
}

bool CQDGeneralSettings::FindResourceLanguage(const std::string& code, LANGID& langId) const {
  return m_Resource.FindLanguage(code, langId);
}

std::vector<std::pair<std::string, std::string>> CQDGeneralSettings::SupportedLanguages() const {
  return m_vecSupportedLanguages;
}

std::vector<std::string> CQDGeneralSettings::BlockedFileTypes() const {
  std::vector<std::string> types;
  // Shared, so requests do not block each other; it only keeps ReadOWAAD from replacing the list
  // during the copy. The caller gets its own strings and needs no lock afterwards.
  std::shared_lock<std::shared_mutex> lock(m_OWAConfigLock);
  types.reserve(m_OWAConfig.m_vecBlockedFileTypes.size());
  for (const ci_string& type : m_OWAConfig.m_vecBlockedFileTypes) types.emplace_back(type.c_str(), type.size());
  return types;
}

bool CQDGeneralSettings::IsAllowedPathName(const std::string& path) const {
  // The result is passed on as it is, so true from CheckReservedNames must keep meaning that the
  // path may be used.
  return CheckReservedNames(to_ci_string(path));
}

DWORD CQDGeneralSettings::ReportExtensionEvent(WORD eventType, DWORD eventId, const char* text) {
  return m_EventLog.Report(eventType, 0, eventId, 0, nullptr, text, nullptr);
}
