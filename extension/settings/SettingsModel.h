// The searches over one settings model that both the reading of "SWSettings.xml" (which looks
// at the model it is building, before it is in force) and the lookups (the model in force)
// use. Internal to the CQDSettings and CQDSettingsSnapshot files.
#pragma once

#include <cstdint>
#include <string>

#include "extension/settings/CQDSettingsSnapshot.h"

namespace settings_model {

using Model = QDSettingsModel;

// _wtoi: leading blanks, an optional sign and decimal digits; 0 when there are none;
// clamped to 32 bits.
std::int32_t TextToInt(const std::string& text);

const SettingsSet* FindSet(const Model& model, SettingsSetId set);
const EngineSettings* FindEngine(const SettingsSet& set, EngineId engine);
const SettingItem* FindIn(const SettingItemMap& map, std::int32_t id);
// The first level holding the id: the engine's measure, the set's item, the general item.
const SettingItem* FindSetting(const Model& model, std::int32_t id, SettingsSetId set, EngineId engine);

// A 32-bit integer as it is; a text's leading number (a null text leaves `out`); false for no
// item or another value type.
bool ToNumber(const SettingItem* item, std::int32_t& out);
// Only a non-null text.
bool ToText(const SettingItem* item, std::string& out);

bool LookupNumber(const Model& model, std::int32_t id, std::int32_t& out, SettingsSetId set, EngineId engine);
bool LookupText(const Model& model, std::int32_t id, std::string& out, SettingsSetId set, EngineId engine);
// The engine's OPTIONS/OPTION entry, no fall-back.
bool LookupEngineOption(const Model& model, std::int32_t id, std::int32_t& out, EngineId engine, SettingsSetId set);

}  // namespace settings_model
