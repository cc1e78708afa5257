// CQDSettingsSnapshot: the lookups every reader of the product settings goes through, and the
// searches over a model they share with the reading.
#include <algorithm>
#include <climits>

#include "common/Log.h"
#include "extension/settings/CQDSettingsSnapshot.h"

using platform::com::Variant;

namespace settings_model {

// Digits gather in 64 bits and the result is narrowed only at the end, so text of any length gives
// a defined number. "  -12abc" gives -12, "abc" gives 0 and "99999999999" gives 2147483647.
std::int32_t TextToInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Once the value passes 2147483648, further digits are stepped over without being added. It
    // can therefore reach at most 21474836489, far from overflowing 64 bits and still large enough
    // for the clamp below to see that it was out of range.
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (text[i] - '0');
  }
  // The sign goes on before the clamp, so that -2147483648 comes through exactly.
  if (negative) value = -value;
  return static_cast<std::int32_t>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// The result points into the model and is good only while the model holds that set. The other
// searches here follow the same rule, with null meaning that the id is not there.
const SettingsSet* FindSet(const Model& model, SettingsSetId set) {
  const auto it = model.sets.find(set.value);
  return it == model.sets.end() ? nullptr : it->second.Get();
}

const EngineSettings* FindEngine(const SettingsSet& set, EngineId engine) {
  const auto it = set.engines.find(engine.value);
  return it == set.engines.end() ? nullptr : it->second.Get();
}

// The address is that of the map's own element. A std::map keeps its elements in place, so the
// pointer survives later insertions and ends only when this entry is erased.
const SettingItem* FindIn(const SettingItemMap& map, std::int32_t id) {
  const auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

// A missing engine moves the search on to the set's items, and a missing set moves it straight to
// the general items. Presence alone decides, not the value: an engine measure without a VALUE
// still hides a set item with the same id, and the conversion then fails instead of trying the
// next level.
const SettingItem* FindSetting(const Model& model, std::int32_t id, SettingsSetId set, EngineId engine) {
  if (const SettingsSet* s = FindSet(model, set)) {
    if (const EngineSettings* e = FindEngine(*s, engine)) {
      if (const SettingItem* item = FindIn(e->measures, id)) return item;
    }
    if (const SettingItem* item = FindIn(s->items, id)) return item;
  }
  return FindIn(model.general, id);
}

// Because a null text counts as success without writing, callers have to give `out` a meaningful
// value beforehand.
bool ToNumber(const SettingItem* item, std::int32_t& out) {
  if (item == nullptr) return false;
  const Variant& v = item->value;
  if (v.vt() == VT_I4) {
    out = v.AsI4();
    return true;
  }
  if (v.vt() == VT_BSTR) {
    if (v.AsBstr()) out = TextToInt(v.AsUtf8());
    return true;  // a null text leaves the caller's value
  }
  return false;
}

// All the checks come before the assignment, so a failure cannot leave a half-changed text.
bool ToText(const SettingItem* item, std::string& out) {
  if (item == nullptr || item->value.vt() != VT_BSTR || !item->value.AsBstr()) return false;
  out = item->value.AsUtf8();
  return true;
}

bool LookupNumber(const Model& model, std::int32_t id, std::int32_t& out, SettingsSetId set, EngineId engine) {
  return ToNumber(FindSetting(model, id, set, engine), out);
}

bool LookupText(const Model& model, std::int32_t id, std::string& out, SettingsSetId set, EngineId engine) {
  return ToText(FindSetting(model, id, set, engine), out);
}

// This searches the engine's options map, which is separate from its measures. An id present only
// among the measures, the set's items or the general items is not found here.
bool LookupEngineOption(const Model& model, std::int32_t id, std::int32_t& out, EngineId engine, SettingsSetId set) {
  const SettingsSet* s = FindSet(model, set);
  if (s == nullptr) return false;
  const EngineSettings* e = FindEngine(*s, engine);
  if (e == nullptr) return false;
  return ToNumber(FindIn(e->options, id), out);
}

}  // namespace settings_model

using namespace settings_model;

bool CQDSettingsSnapshot::GetSettingFromID(std::int32_t settingId, std::int32_t& out, SettingsSetId set,
                                   EngineId engine) const {
  return LookupNumber(m_model, settingId, out, set, engine);
}

bool CQDSettingsSnapshot::GetSettingFromID(std::int32_t settingId, ci_string& out, SettingsSetId set, EngineId engine) const {
  // The text is read into a local first, so `out` changes only after the lookup has succeeded.
  std::string text;
  if (!LookupText(m_model, settingId, text, set, engine)) return false;
  out = to_ci_string(text);
  return true;
}

bool CQDSettingsSnapshot::GetSettingFromID(std::int32_t settingId, std::string& out, SettingsSetId set,
                                   EngineId engine) const {
  return LookupText(m_model, settingId, out, set, engine);
}

bool CQDSettingsSnapshot::ReadSetting(std::int32_t settingId, std::int32_t& out, SettingsSetId set, EngineId engine) const {
  // The default has to go in before the lookup, because a failed lookup leaves `out` alone and the
  // default then stands. A null text also keeps the default, but it counts as a success and logs
  // nothing.
  ApplySettingDefault(settingId, out);
  if (GetSettingFromID(settingId, out, set, engine)) return true;
  LogPrint("GetSettingFromID int failed ID %d, SettingID %d, EngineID %d", settingId, set.value, engine.value);
  return false;
}

bool CQDSettingsSnapshot::ReadSetting(std::int32_t settingId, ci_string& out, SettingsSetId set, EngineId engine) const {
  // The caller's text is carried into a std::string for ApplySettingDefault, and whatever that
  // leaves goes back to `out` before the lookup, so a failure ends with the same value as in the
  // std::string form.
  std::string text(out.c_str(), out.size());
  ApplySettingDefault(settingId, text);
  out = to_ci_string(text);
  if (GetSettingFromID(settingId, out, set, engine)) return true;
  LogPrint("GetSettingFromID ci_string failed ID %d, SettingID %d, EngineID %d", settingId, set.value,
           engine.value);
  return false;
}

bool CQDSettingsSnapshot::ReadSetting(std::int32_t settingId, std::string& out, SettingsSetId set, EngineId engine) const {
  ApplySettingDefault(settingId, out);
  if (GetSettingFromID(settingId, out, set, engine)) return true;
  LogPrint("GetSettingFromID string failed ID %d, SettingID %d, EngineID %d", settingId, set.value, engine.value);
  return false;
}

bool CQDSettingsSnapshot::GetEngineOption(std::int32_t optionId, std::int32_t& out, EngineId engine, SettingsSetId set) const {
  return LookupEngineOption(m_model, optionId, out, engine, set);
}

bool CQDSettingsSnapshot::GetEngineForExtension(EngineId& engine, const ci_string& extension, SettingsSetId set) const {
  const SettingsSet* s = FindSet(m_model, set);
  // The result alone does not tell whether an engine was found, so a caller presets `engine` to
  // the id it wants when nothing matches.
  if (s == nullptr) return true;
  if (s->engines.empty()) return false;
  for (const auto& [id, handle] : s->engines) {
    const EngineSettings& e = *handle;
    // The preset 1 stands when the measure is missing, has no VALUE or holds a null text, so such
    // an engine takes part. The text "0" skips it, and so does a text without leading digits,
    // since that converts to 0.
    std::int32_t enabled = 1;
    // The measure is taken from this engine directly and not through FindSetting, so a set or
    // general item with the same id cannot switch engines off.
    const SettingItem* measure = FindIn(e.measures, ID_ENGINE_ENABLED);
    if (measure != nullptr && ToNumber(measure, enabled) && enabled == 0) continue;
    if (e.extensions.count(extension) != 0) {
      engine = EngineId(id);
      return true;
    }
  }
  return true;
}

bool CQDSettingsSnapshot::GetHighSpeedAction(const ci_string& extension, std::int32_t& action, EngineId engine,
                                     SettingsSetId set) const {
  // This answer comes before any setting is read, so it holds whatever the set, the engine or the
  // high-speed setting say.
  if (extension == "rpmsg") {
    action = kHighSpeedDisabled;
    return true;
  }
  std::int32_t highSpeed = 0;
  // The result can be ignored: a failed lookup leaves 0, which is handled like a setting that is
  // off.
  GetSettingFromID(ID_HIGH_SPEED, highSpeed, set, engine);
  if (highSpeed == 0) return true;
  auto it = m_model.highSpeedMap.find(extension);
  // The "*" entry is tried only after the exact extension has failed, so a specific entry
  // overrides it.
  if (it == m_model.highSpeedMap.end()) it = m_model.highSpeedMap.find("*");
  if (it == m_model.highSpeedMap.end()) return false;
  action = it->second;
  return true;
}

bool CQDSettingsSnapshot::IsBanned(const ci_string& extension, SettingsSetId set, EngineId engine) const {
  const SettingsSet* s = FindSet(m_model, set);
  // A missing set ends the check before the setting is read, so a general item that turns the list
  // on has no effect here. The engine only helps to choose the level the setting comes from; the
  // list itself belongs to the set.
  if (s == nullptr) return false;
  std::int32_t enabled = 0;
  GetSettingFromID(ID_ENABLE_BANNED_LIST, enabled, set, engine);
  if (enabled == 0) return false;
  return s->banned.count(extension) != 0;
}

bool CQDSettingsSnapshot::GetEngineOptionArray(EngineId engine, SettingsSetId set, OptionArrayHandle& out) const {
  const SettingsSet* s = FindSet(m_model, set);
  if (s == nullptr) return false;
  const EngineSettings* e = FindEngine(*s, engine);
  if (e == nullptr) return false;
  // Copying the handle shares the array and does not duplicate its rows.
  out = e->optionArray;
  return true;
}

bool CQDSettingsSnapshot::GetSummaryInfo(SettingsSetId set, std::vector<SummaryInfo>& out) const {
  const SettingsSet* s = FindSet(m_model, set);
  if (s == nullptr) return false;
  out = s->summary;
  return true;
}

bool CQDSettingsSnapshot::GetDirectAccessRanges(SettingsSetId set, std::vector<IPRange>& out) const {
  const SettingsSet* s = FindSet(m_model, set);
  if (s == nullptr) return false;
  out = s->directAccessRanges;
  return true;
}
