#include "filter/settings/CHandleCriteriaSettings.h"

namespace tervalis {

std::vector<IPRange>::const_iterator FindIPRange(const std::vector<IPRange>& ranges, const IPAddress&, bool) {
  return ranges.end();
}
std::vector<ci_string> IntersectValueSets(const std::set<ci_string>&, const std::set<ci_string>&) { return {}; }
std::string TrimLeadingBlanks(std::string& text) { return text; }
bool ParseHeaderDefinitions(const std::string&, const std::string&, std::vector<HeaderDefinition>&) { return false; }

}  // namespace tervalis

CHandleCriteriaSettings::CHandleCriteriaSettings() = default;
CHandleCriteriaSettings::~CHandleCriteriaSettings() = default;
HRESULT CHandleCriteriaSettings::LoadSettings(const std::string&) { return E_NOTIMPL; }
HRESULT CHandleCriteriaSettings::Refresh(bool&) { return S_OK; }
bool CHandleCriteriaSettings::GetCriteriaID(std::int32_t& id, const std::string&, const std::string&,
                                            const std::string&, const std::string&, const std::string&,
                                            const std::string&, std::int32_t&) {
  id = 0;
  return false;
}
bool CHandleCriteriaSettings::CheckUserAgent(const std::string&) { return true; }
