// The settings lookups of the engine binding (declared in CQDSettingsSnapshot.h).
#include "extension/settings/CQDSettingsSnapshot.h"

std::vector<std::int32_t> CQDSettingsSnapshot::GetEngineSummaryIds(SettingsSetId set) const {
  std::vector<std::int32_t> keys;
  const auto it = m_model.sets.find(set.value);
  if (it == m_model.sets.end() || !it->second) return keys;
  for (const SummaryInfo& info : it->second->summary) keys.push_back(info.id);
  return keys;
}
