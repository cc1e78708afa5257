// One read of the product settings file "SWSettings.xml", immutable once built: the records of
// the file (general items, settings sets with their engines, summary entries, banned extensions
// and direct-access ranges, the high-speed lists, the group list) and every lookup the extension
// and the handler read their configuration through.
//
// Threading: a snapshot is built whole by one load (CQDSettings::Load) and only then published;
// after that nothing changes it, so any number of threads read one snapshot at once without a
// lock, for as long as they hold it. A request takes the snapshot in force once
// (CHandleQDSettings::Snapshot) and reads all its values from it: they come from one file even
// when a reload publishes another snapshot meanwhile. The engine option arrays are counted
// handles and outlive the snapshot they came from.
//
// Secrets: settings 68 to 70 (the debug EWS credentials) are read like any other text, but no
// lookup writes a setting's value to a log.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/CBasicSettings.h"
#include "common/CSmartHandle.h"
#include "common/IPAddress.h"
#include "extension/settings/SettingIds.h"
#include "platform/com/Variant.h"
#include "platform/security/Sid.h"
#include "platform/text/ci_string.h"

// One ITEM, MEASURE or OPTION element. The value is the VALUE attribute's text (VT_BSTR), or
// VT_EMPTY when the element has no VALUE (or no DESCR, which ends the attribute reading).
struct SettingItem {
  std::int32_t id = 0;
  platform::com::Bstr descr;
  platform::com::Variant value;

  // From an (ID, DESCR, VALUE) attribute list: the id through CBasicSettings::GetItemInt.
  // False, `out` untouched, for a missing or over-long ID.
  static bool FromTagItems(const CBasicSettings::ItemList& items, SettingItem& out);

  bool operator==(const SettingItem&) const = default;
};
using SettingItemMap = std::map<std::int32_t, SettingItem>;

// An engine's option rows handed to the conversion engine; the array is kept locked while
// held and is unlocked and released with its last holder.
using OptionArrayHandle = CSmartHandle<CSafeArrayHolder*, SafeArrayPolicy>;

// One ENGINE element of a settings set.
struct EngineSettings {
  // Rows (option id, value). Engines read from the file get the engine-option layout
  // (row k: id at (k, 0), value at (k, 1)); engine 0 gets the INI option array.
  OptionArrayHandle optionArray;
  SettingItemMap measures;            // GENERAL/MEASURE: the engine level of GetSettingFromID
  std::set<ci_string> extensions;     // pieces of measure 33
  SettingItemMap options;             // OPTIONS/OPTION: read by GetEngineOption only
  std::int32_t id = 0;
  std::string name;
};
using EngineHandle = CSmartHandle<EngineSettings*>;

// One INFO element of a set's SUMMARY.
struct SummaryInfo {
  std::int32_t id = 0;
  std::string value;
  std::string descr;
  std::int32_t on = 0;

  // From an (ID, DESCR, VALUE, ON) attribute list: ID and ON from decimal text of fewer than
  // 30 characters, else 0; DESCR and VALUE as text ("" when absent).
  static SummaryInfo FromTagItems(const CBasicSettings::ItemList& items);

  bool operator==(const SummaryInfo&) const = default;
};

// One APP element of HIGHSPEED or DEFAULTHIGHSPEED.
struct HighSpeedApp {
  std::string name;
  std::string extension;  // ';'-separated extensions
  std::int32_t action = 0;  // 1 high speed (text conversion), 3 extension disabled

  // From a (NAME, Extension, ACTION) attribute list: texts as read ("" when absent), ACTION's
  // leading number, 0 when absent.
  static HighSpeedApp FromTagItems(const CBasicSettings::ItemList& items);

  bool operator==(const HighSpeedApp&) const = default;
};

// High-speed actions.
inline constexpr std::int32_t kHighSpeedText = 1;
inline constexpr std::int32_t kHighSpeedDisabled = 3;

// One SETTING element.
struct SettingsSet {
  SettingItemMap items;
  std::map<std::int32_t, EngineHandle> engines;  // plus engine 0, added after the read
  std::vector<SummaryInfo> summary;               // entries whose ON is not 0, in file order
  std::set<ci_string> banned;                     // pieces of item 42
  std::vector<std::int32_t> engineOrder;          // ENGINE ids in file order (used to save)
  std::vector<IPRange> directAccessRanges;        // valid pairs of item 45
  std::int32_t id = 0;
  std::string description;
};
using SettingsSetHandle = CSmartHandle<SettingsSet*>;

// The whole model of one read of the file.
struct QDSettingsModel {
  SettingItemMap general;
  std::map<std::int32_t, SettingsSetHandle> sets;
  std::vector<HighSpeedApp> defaultHighSpeed;
  std::vector<HighSpeedApp> highSpeed;
  std::map<ci_string, std::int32_t> highSpeedMap;
  std::vector<platform::security::Sid> groups;
};

class CQDSettingsSnapshot {
 public:
  using Model = QDSettingsModel;

  // An empty model: every lookup finds nothing (what readers see before the first load).
  CQDSettingsSnapshot() = default;
  explicit CQDSettingsSnapshot(Model model) : m_model(std::move(model)) {}
  CQDSettingsSnapshot(const CQDSettingsSnapshot&) = delete;
  CQDSettingsSnapshot& operator=(const CQDSettingsSnapshot&) = delete;

  // The engine's measure in the set, else the set's item, else the general item; the first
  // level holding the id decides. Number: an integer value as it is, a text's leading decimal
  // number (0 for none; a null text leaves `out`); an absent VALUE fails. Texts: only a
  // non-null text succeeds. False leaves `out` unchanged.
  bool GetSettingFromID(std::int32_t settingId, std::int32_t& out, SettingsSetId set, EngineId engine) const;
  bool GetSettingFromID(std::int32_t settingId, ci_string& out, SettingsSetId set, EngineId engine) const;
  bool GetSettingFromID(std::int32_t settingId, std::string& out, SettingsSetId set, EngineId engine) const;
  // A reader's read: `out` first takes the setting-id table's default for `settingId`
  // (ApplySettingDefault), then GetSettingFromID's value. A failed read logs one line
  // ("GetSettingFromID int failed ID %d, SettingID %d, EngineID %d", or the ci_string / string
  // form) and gives false with `out` at the default.
  bool ReadSetting(std::int32_t settingId, std::int32_t& out, SettingsSetId set, EngineId engine) const;
  bool ReadSetting(std::int32_t settingId, ci_string& out, SettingsSetId set, EngineId engine) const;
  bool ReadSetting(std::int32_t settingId, std::string& out, SettingsSetId set, EngineId engine) const;
  // Engine option (OPTIONS/OPTION) of the engine in the set, no fall-back; converted as the
  // number lookup.
  bool GetEngineOption(std::int32_t optionId, std::int32_t& out, EngineId engine, SettingsSetId set) const;
  // The first enabled engine (measure 32 missing or not 0), in ascending id, that lists the
  // extension. True and `engine` unchanged when the set does not exist or no engine matches;
  // false only for an existing set without engines.
  bool GetEngineForExtension(EngineId& engine, const ci_string& extension, SettingsSetId set) const;
  // "rpmsg" gives 3. With setting 5 missing or 0 the action stays as preset and the result is
  // true. Otherwise the extension's entry, else the "*" entry; false when neither exists.
  bool GetHighSpeedAction(const ci_string& extension, std::int32_t& action, EngineId engine,
                          SettingsSetId set) const;
  // True when setting 22 is on for (set, engine) and the set's banned list holds the
  // extension; false for a set that does not exist.
  bool IsBanned(const ci_string& extension, SettingsSetId set, EngineId engine) const;

  // A counted handle on the engine's option array (it outlives the snapshot); false when the
  // set or engine is missing.
  bool GetEngineOptionArray(EngineId engine, SettingsSetId set, OptionArrayHandle& out) const;
  // The same for the engine binding of the conversion handler.
  bool GetEngineOptions(EngineId engine, OptionArrayHandle& out, SettingsSetId set) const {
    return GetEngineOptionArray(engine, set, out);
  }
  // The set's document-summary keys (the ids of its SUMMARY entries that are on), in file
  // order; empty when the set is missing.
  std::vector<std::int32_t> GetEngineSummaryIds(SettingsSetId set) const;
  // The group SIDs of settings 48 and 49.
  const std::vector<platform::security::Sid>& GetGroups() const { return m_model.groups; }
  // Copies of one set's summary entries and direct-access ranges; false for a missing set.
  bool GetSummaryInfo(SettingsSetId set, std::vector<SummaryInfo>& out) const;
  bool GetDirectAccessRanges(SettingsSetId set, std::vector<IPRange>& out) const;
  bool HasSettingsSet(SettingsSetId set) const { return m_model.sets.count(set.value) != 0; }

  const Model& GetModel() const { return m_model; }

 private:
  const Model m_model{};
};

// The searches over one settings model that both the reading of "SWSettings.xml" (which looks
// at the model it is building, before it is in force) and the lookups above (the model in
// force) use. For the CQDSettings and CQDSettingsSnapshot files; other readers go through a
// snapshot.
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
