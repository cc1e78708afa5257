// The per-user custom properties of the service workers.
#include "filter/settings/CTervalisGeneralSettings.h"

bool CTervalisGeneralSettings::GetCustomProperties(std::string&, CustomPropertyList&, const std::string&,
                                                   const std::string&, std::uint32_t, const std::string&,
                                                   const std::string&) {
  return false;
}
bool CTervalisGeneralSettings::SetCustomProperties(std::string&, CustomPropertyList&, const std::string&,
                                                   const std::string&, std::uint32_t, const std::string&,
                                                   const std::string&) {
  return false;
}
bool CTervalisGeneralSettings::RefreshCustomProperties(std::string&, const std::string&, std::uint32_t) {
  return false;
}
bool CTervalisGeneralSettings::RemovePropertyFromXML(std::string&, const CustomPropertyList&, std::uint32_t) {
  return false;
}
bool CTervalisGeneralSettings::BuildXMLProperties(std::string&, const CustomPropertyList&) { return false; }
