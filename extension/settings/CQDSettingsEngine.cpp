// The settings lookups of the engine binding (declared in CQDSettings.h).
#include "extension/settings/CQDSettings.h"

bool CQDSettings::GetEngineOptions(EngineId engine, OptionArrayHandle& out, SettingsSetId set) const {
  return GetEngineOptionArray(engine, set, out);
}

std::vector<std::int32_t> CQDSettings::GetEngineSummaryIds(SettingsSetId set) const {
  std::vector<std::int32_t> keys;
  const auto it = m_model.sets.find(set.value);
  if (it == m_model.sets.end() || !it->second) return keys;
  for (const SummaryInfo& info : it->second->summary) keys.push_back(info.id);
  return keys;
}
