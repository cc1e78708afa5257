// CTervalisSettings: the lookups, and the two structures built after a load (the default
// custom properties and the combined redirections).
#include <algorithm>

#include "common/Log.h"
#include "common/TextHelpers.h"
#include "filter/settings/CTervalisSettings.h"
#include "platform/text/ci_string.h"

using tervalis::FindItem;
using tervalis::ItemNumber;
using tervalis::ItemText;

namespace {

const tervalis::ServiceWorkerSettings* FindWorker(const std::map<std::int32_t, tervalis::ServiceWorkerPtr>& workers,
                                                  std::int32_t id) {
  auto it = workers.find(id);
  return it == workers.end() ? nullptr : it->second.get();
}

// A name that can stand as an element name: a letter or "_", then letters, digits, "_", "-"
// or "."; bytes above 0x7F (UTF-8 letters) pass.
bool IsElementName(const std::string& name) {
  if (name.empty()) return false;
  auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; };
  if (!letter(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Descending order of FROM, ignoring case; a FROM that starts with another sorts before it.
bool FromBefore(const CTervalisSettings::Redirection& a, const CTervalisSettings::Redirection& b) {
  return to_ci_string(a.first) > to_ci_string(b.first);
}
bool SameFrom(const CTervalisSettings::Redirection& a, const CTervalisSettings::Redirection& b) {
  return to_ci_string(a.first) == to_ci_string(b.first);
}
// Sorted and of equal FROMs only the first kept.
void SortUnique(CTervalisSettings::RedirectionList& list) {
  std::stable_sort(list.begin(), list.end(), FromBefore);
  list.erase(std::unique(list.begin(), list.end(), SameFrom), list.end());
}

}  // namespace

bool CTervalisSettings::GetItemString(std::int32_t id, std::string& out) const {
  return ItemText(FindItem(m_mapItems, id), out);
}

bool CTervalisSettings::GetItemNumber(std::int32_t id, std::int32_t& out) const {
  return ItemNumber(FindItem(m_mapItems, id), out);
}

bool CTervalisSettings::GetSWSettingString(std::int32_t id, std::string& out, std::int32_t workerId) const {
  const ServiceWorkerSettings* worker = FindWorker(m_mapServiceWorkers, workerId);
  return worker != nullptr && ItemText(FindItem(worker->items, id), out);
}

bool CTervalisSettings::GetSWSettingInt(std::int32_t id, std::int32_t& out, std::int32_t workerId) const {
  const ServiceWorkerSettings* worker = FindWorker(m_mapServiceWorkers, workerId);
  return worker != nullptr && ItemNumber(FindItem(worker->items, id), out);
}

const CTervalisSettings::UrlRuleList& CTervalisSettings::GetSWSubscriptions(std::int32_t workerId) const {
  static const UrlRuleList noSubscriptions;
  const ServiceWorkerSettings* worker = FindWorker(m_mapServiceWorkers, workerId);
  return worker != nullptr ? worker->subscriptions : noSubscriptions;
}

const CTervalisSettings::UrlRuleList& CTervalisSettings::GetSWExclusions(std::int32_t workerId) const {
  static const UrlRuleList noExclusions;
  const ServiceWorkerSettings* worker = FindWorker(m_mapServiceWorkers, workerId);
  return worker != nullptr ? worker->exclusions : noExclusions;
}

bool CTervalisSettings::GetDefaultCustomProperties() {
  m_strDefaultCustomProperties.clear();
  m_vecDefaultCustomProperties.clear();
  if (m_mapServiceWorkers.empty()) return false;
  bool result = true;
  for (const auto& [id, worker] : m_mapServiceWorkers) {
    if (worker->properties.empty()) continue;
    m_vecDefaultCustomProperties.insert(m_vecDefaultCustomProperties.end(), worker->properties.begin(),
                                        worker->properties.end());
    if (m_strDefaultCustomProperties.empty()) m_strDefaultCustomProperties = "<SETTINGS>";
    for (const CustomProperty& property : worker->properties) {
      const std::string& name = property.PropertyName;
      if (name.empty()) {
        LogPrint("GetDefaultCustomProperties got an empty property name for SW %d %s", worker->ID,
                 worker->DESCR.c_str());
        result = false;
      } else if (!IsElementName(name)) {
        LogPrint("GetDefaultCustomProperties got an invalid property name for SW %d %s", worker->ID,
                 worker->DESCR.c_str());
        result = false;
      } else {
        m_strDefaultCustomProperties += "<" + name + ">" + EscapeXMLText(property.Value) + "</" + name + ">";
      }
    }
  }
  if (!m_strDefaultCustomProperties.empty()) m_strDefaultCustomProperties += "</SETTINGS>";
  return result;
}

HRESULT CTervalisSettings::MergeRedirections() {
  m_lstRedirections.clear();
  for (const auto& [id, worker] : m_mapServiceWorkers) {
    std::int32_t load = 0;
    if (!ItemNumber(FindItem(worker->items, 2), load) || load != 1) continue;
    // The worker's own list is put in the order the combined one keeps (a later Save writes
    // it so), then copies of its pairs join the combined list.
    SortUnique(worker->redirections);
    m_lstRedirections.insert(m_lstRedirections.end(), worker->redirections.begin(), worker->redirections.end());
    SortUnique(m_lstRedirections);
  }
  return S_OK;
}
