// The product settings file "SWSettings.xml" in memory: general items, settings sets (items,
// conversion engines with measures, options and extensions, summary entries, banned
// extensions, direct-access address ranges), the high-speed extension lists and the group
// list; and the lookups every part of the extension and the handler reads its configuration
// through. Defined in three files: CQDSettingsLoad.cpp (reading), CQDSettingsLookup.cpp (the
// lookups) and CQDSettingsSave.cpp (writing).
//
// Concurrency: this object has no lock of its own. Every lookup runs while the caller holds
// the one settings lock (taken through CHandleQDSettings::ReadSetting or WithSettings), and
// Load and Save run under it too (or at start-up, before any request). Never keep a reference into the model after the
// lock is released: a reload replaces the whole model. The engine option arrays are handed
// out as counted handles, which stay valid after a reload.
//
// Secrets: settings 68 to 70 (the debug EWS credentials) are read like any other text, but
// this class never writes a setting's value to a log.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/CBasicSettings.h"
#include "common/CSmartHandle.h"
#include "common/IPAddress.h"
#include "common/ci_string.h"
#include "extension/settings/SettingIds.h"
#include "platform/com/Variant.h"
#include "platform/security/Sid.h"
#include "platform/xml/XmlDocument.h"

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

class CQDSettings : public CBasicSettings {
 public:
  // The record a DipatchSaveItem call writes: kind 1 a SettingItem, kind 2 a HighSpeedApp,
  // kind 3 a SummaryInfo.
  using SaveRecord = std::variant<const SettingItem*, const HighSpeedApp*, const SummaryInfo*>;

  CQDSettings();
  ~CQDSettings() override;

  // Reads the settings file at `path` (its folder is the settings folder) and then the engine
  // INI options. 0x80070002 when the file does not exist (nothing changes, not even the
  // path). On success the whole model is replaced in one assignment, the file's date is
  // remembered, the load counts as the last look at the file (the next reload check waits the
  // interval) and the reload interval follows setting 81. On any failure (XML, a reading
  // step, the engine INI step) the previous model stays in force and the failure is
  // returned; E_FAIL for the INI step.
  HRESULT Load(const std::string& path) override;
  // Writes the model back to the file's path through a temporary file that replaces it.
  // Stops at the first failing step and then writes nothing. Never changes the model.
  HRESULT Save() override;
  using CBasicSettings::DipatchSaveItem;
  // Appends one element `elementName` for `record` to `parent`, with the attributes named by
  // `attributeNames` in order. E_POINTER without a parent or record; E_INVALIDARG when the
  // record does not match `kind` or too few names are given; S_OK for another kind.
  HRESULT DipatchSaveItem(platform::xml::Document& document, platform::xml::Node parent,
                          const std::vector<std::string>& attributeNames, SaveRecord record,
                          const std::string& elementName, int kind);

  // ---- Lookups (the caller holds the settings lock) ----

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
  // form) and gives false with `out` at the default. Code outside the settings handle reads
  // through CHandleQDSettings::ReadSetting or inside CHandleQDSettings::WithSettings.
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

  // ---- What the handler and the settings handle read besides the lookups ----

  // A counted handle on the engine's option array; false when the set or engine is missing.
  bool GetEngineOptionArray(EngineId engine, SettingsSetId set, OptionArrayHandle& out) const;
  // ---- Engine binding (the conversion handler) ----
  // The engine's option bundle as one more counted handle on its array (the handle outlives a
  // reload); false when the set or the engine is missing.
  bool GetEngineOptions(EngineId engine, OptionArrayHandle& out, SettingsSetId set) const;
  // The set's document-summary keys (the ids of its SUMMARY entries that are on), in file
  // order; empty when the set is missing. A copy, so the caller keeps nothing that points into
  // the model once the settings lock is released.
  std::vector<std::int32_t> GetEngineSummaryIds(SettingsSetId set) const;
  // ---- End of the engine binding ----
  // The group SIDs of settings 48 and 49.
  const std::vector<platform::security::Sid>& GetGroups() const { return m_model.groups; }
  // The folder of the loaded file, ending with "/".
  const std::string& GetSettingsFolder() const { return m_strSettingsFolder; }
  // Copies of one set's summary entries and direct-access ranges; false for a missing set.
  bool GetSummaryInfo(SettingsSetId set, std::vector<SummaryInfo>& out) const;
  bool GetDirectAccessRanges(SettingsSetId set, std::vector<IPRange>& out) const;
  bool HasSettingsSet(SettingsSetId set) const { return m_model.sets.count(set.value) != 0; }

  // ---- The model, for the settings handle's diagnostics and for tests ----
  struct Model {
    SettingItemMap general;
    std::map<std::int32_t, SettingsSetHandle> sets;
    std::vector<HighSpeedApp> defaultHighSpeed;
    std::vector<HighSpeedApp> highSpeed;
    std::map<ci_string, std::int32_t> highSpeedMap;
    std::vector<platform::security::Sid> groups;
  };
  const Model& GetModel() const { return m_model; }

 private:
  // Reading, into the model being built (m_pLoading).
  HRESULT LoadHighSpeed(platform::xml::Document& document, platform::xml::Node node);
  HRESULT LoadSettingsSets(platform::xml::Document& document, platform::xml::Node settings);
  HRESULT ReadEngines(platform::xml::Document& document, platform::xml::Node setNode);
  HRESULT LoadEngine(platform::xml::Document& document, platform::xml::Node engineNode, EngineSettings& engine);
  void ParseSetLists(SettingsSet& set);
  DWORD ReadGroups(Model& model) const;
  bool LoadEngineINI(Model& model) const;

  // Element handlers (context: the container being filled).
  bool OnGeneralItem(ItemList& items, void* context);
  bool OnSetItem(ItemList& items, void* context);
  bool OnEngineMeasure(ItemList& items, void* context);
  bool OnEngineOption(ItemList& items, void* context);
  bool OnSummaryInfo(ItemList& items, void* context);
  bool OnHighSpeedApp(ItemList& items, void* context);
  SettingsSet& OnSetting(std::int32_t id, const std::string& description);
  SettingsSet& CurrentSet();

  // Writing (Save): each stops at its first failing step and returns it.
  HRESULT SaveSettingsSet(platform::xml::Document& document, platform::xml::Node root, const SettingsSet& set);
  // ENGINES with one ENGINE per entry of the set's engine order whose engine exists.
  HRESULT SaveEngines(platform::xml::Document& document, platform::xml::Node setNode, const SettingsSet& set);
  // One ENGINE (ID, DESCR = the name) with GENERAL/MEASURE and OPTIONS/OPTION in ascending id.
  HRESULT SaveEngine(platform::xml::Document& document, platform::xml::Node engines, const EngineSettings& engine);
  // A wrapper element with one `elementName` item element (kind 1) per entry, ascending id.
  HRESULT SaveItems(platform::xml::Document& document, platform::xml::Node parent, const std::string& wrapperName,
                    const SettingItemMap& items, const std::string& elementName);
  // The attributes of one element DipatchSaveItem made, in the order of `names`: kind 1 ID,
  // DESCR, VALUE (a value that is neither text nor integer: E_FAIL after ID and DESCR); kind 2
  // NAME, Extension, ACTION; kind 3 ID, DESCR, VALUE, ON.
  HRESULT SaveSettingItem(platform::xml::Document& document, platform::xml::Node element,
                          const std::vector<std::string>& names, const SettingItem& item);
  HRESULT SaveHighSpeedApp(platform::xml::Document& document, platform::xml::Node element,
                           const std::vector<std::string>& names, const HighSpeedApp& app);
  HRESULT SaveSummaryInfo(platform::xml::Document& document, platform::xml::Node element,
                          const std::vector<std::string>& names, const SummaryInfo& info);

  Model m_model;
  std::string m_strSettingsFolder;

  // Only while Load runs.
  Model* m_pLoading = nullptr;
  std::int32_t m_nCurrentSet = 0;
};

// Builds the engine-option array of `options`: rows (id, value) in ascending id, row k with
// the id at (k, 0) and the value at (k, 1); n x n cells, with at least two columns so that a
// single option keeps its value. Unlocked.
platform::com::SafeArrayPtr BuildEngineOptions(const SettingItemMap& options);
