#include "filter/settings/CCriteriaSettings.h"

CCriteriaSettings::CCriteriaSettings() = default;
CCriteriaSettings::~CCriteriaSettings() = default;
HRESULT CCriteriaSettings::Load(const std::string&) { return E_NOTIMPL; }
HRESULT CCriteriaSettings::Save() { return E_NOTIMPL; }
HRESULT CCriteriaSettings::ParseBuildByPassList() { return S_OK; }
bool CCriteriaSettings::GetGeneralSetting(std::int32_t, std::int32_t&) const { return false; }
bool CCriteriaSettings::GetGeneralSettingString(std::int32_t, std::string&) const { return false; }
bool CCriteriaSettings::GetCriterionItemInt(std::int32_t, std::int32_t&, std::int32_t) const { return false; }
bool CCriteriaSettings::GetCriterionDN(std::string&, std::int32_t) const { return false; }
