#include "filter/settings/CTervalisSettings.h"

CTervalisSettings::CTervalisSettings() = default;
CTervalisSettings::~CTervalisSettings() = default;
HRESULT CTervalisSettings::Load(const std::string&) { return E_NOTIMPL; }
HRESULT CTervalisSettings::LoadServiceWorkerDetails(platform::xml::Document&, platform::xml::Node, void*) {
  return E_NOTIMPL;
}
HRESULT CTervalisSettings::Save() { return E_NOTIMPL; }
HRESULT CTervalisSettings::DipatchSaveItem(platform::xml::Document&, platform::xml::Node, const ATTRNAMES&,
                                           const SAVEITEM*, const std::string&, int) {
  return E_NOTIMPL;
}
bool CTervalisSettings::GetDefaultCustomProperties() { return false; }
HRESULT CTervalisSettings::MergeRedirections() { return S_OK; }
bool CTervalisSettings::GetItemString(std::int32_t, std::string&) const { return false; }
bool CTervalisSettings::GetItemNumber(std::int32_t, std::int32_t&) const { return false; }
bool CTervalisSettings::GetSWSettingString(std::int32_t, std::string&, std::int32_t) const { return false; }
bool CTervalisSettings::GetSWSettingInt(std::int32_t, std::int32_t&, std::int32_t) const { return false; }
const CTervalisSettings::UrlRuleList& CTervalisSettings::GetSWSubscriptions(std::int32_t) const {
  static const UrlRuleList empty;
  return empty;
}
const CTervalisSettings::UrlRuleList& CTervalisSettings::GetSWExclusions(std::int32_t) const {
  return GetSWSubscriptions(0);
}
