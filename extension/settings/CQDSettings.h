// The product settings file "SWSettings.xml": reads it into a new model, publishes the model as
// an immutable snapshot (CQDSettingsSnapshot.h), writes it back, and forwards every lookup to
// the snapshot in force. Defined in CQDSettingsLoad.cpp (reading) and CQDSettingsSave.cpp
// (writing); the lookups themselves in CQDSettingsSnapshot.cpp.
//
// Threading: a load reads the file and builds the whole new model outside any lock that a
// reader takes, then publishes it in one pointer swap (SnapshotSlot); a load that fails
// publishes nothing and the snapshot in force stays. Readers never wait for a load. One load at
// a time: Load, Refresh and Save are called by one thread at a time (the settings handle's
// reload lock, or start-up). Each lookup below reads the snapshot in force when it is called:
// a series of reads that must come from one file reads one snapshot (Snapshot()). The
// references GetGroups and GetModel give point into the snapshot in force and stay valid only
// until the next load publishes; a reader on another thread than the loader holds Snapshot()
// instead. A settings object made over a snapshot (the second constructor) reads that snapshot
// for its whole life.
//
// Secrets: settings 68 to 70 (the debug EWS credentials) are read like any other text, but
// this class never writes a setting's value to a log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/CBasicSettings.h"
#include "common/IPAddress.h"
#include "platform/text/ci_string.h"
#include "extension/settings/CQDSettingsSnapshot.h"
#include "extension/settings/SettingIds.h"
#include "common/SnapshotSlot.h"
#include "platform/security/Sid.h"
#include "platform/xml/XmlDocument.h"

class CQDSettings : public CBasicSettings {
 public:
  // The record a DipatchSaveItem call writes: kind 1 a SettingItem, kind 2 a HighSpeedApp,
  // kind 3 a SummaryInfo.
  using SaveRecord = std::variant<const SettingItem*, const HighSpeedApp*, const SummaryInfo*>;

  CQDSettings();
  // A settings object with no file that reads `snapshot` for its whole life (null: an empty
  // model): what CHandleQDSettings::WithSettings hands its function.
  explicit CQDSettings(std::shared_ptr<const CQDSettingsSnapshot> snapshot);
  ~CQDSettings() override;

  // Reads the settings file at `path` (its folder is the settings folder) and then the engine
  // INI options. 0x80070002 when the file does not exist (nothing changes, not even the
  // path). On success the new model is published whole as the snapshot in force, the file's
  // date is remembered, the load counts as the last look at the file (the next reload check waits the
  // interval) and the reload interval follows setting 81. On any failure (XML, a reading
  // step, the engine INI step) nothing is published, the snapshot in force stays and the
  // failure is returned; E_FAIL for the INI step.
  HRESULT Load(const std::string& path) override;
  // Writes the snapshot in force back to the file's path through a temporary file that
  // replaces it. Stops at the first failing step and then writes nothing. Never changes the
  // model.
  HRESULT Save() override;
  using CBasicSettings::DipatchSaveItem;
  // Appends one element `elementName` for `record` to `parent`, with the attributes named by
  // `attributeNames` in order. E_POINTER without a parent or record; E_INVALIDARG when the
  // record does not match `kind` or too few names are given; S_OK for another kind.
  HRESULT DipatchSaveItem(platform::xml::Document& document, platform::xml::Node parent,
                          const std::vector<std::string>& attributeNames, SaveRecord record,
                          const std::string& elementName, int kind);

  // ---- The snapshot ----

  // The snapshot in force: never null (an empty model before the first load). Waits at most
  // for a pointer swap, never for a load.
  std::shared_ptr<const CQDSettingsSnapshot> Snapshot() const { return m_snapshot.Load(); }
  // Reads of the snapshot that found a load publishing and had to wait for its swap.
  std::uint64_t WaitedReads() const { return m_snapshot.WaitedReads(); }
  // Called on the loading thread midway through every Load: the file has been read into the new
  // model, the engine INI options not yet, and nothing is published. Tests hold a reload there.
  // Set only while no load runs; empty: nothing.
  void SetMidLoadHook(std::function<void()> hook) { m_midLoadHook = std::move(hook); }

  // ---- Lookups of the snapshot in force (see CQDSettingsSnapshot) ----

  using Model = QDSettingsModel;

  // GetSettingFromID and ReadSetting for each value type of the snapshot's: std::int32_t,
  // ci_string, std::string. Code outside the settings handle reads through
  // CHandleQDSettings::ReadSetting or one snapshot (CHandleQDSettings::Snapshot).
  template <class Value>
  bool GetSettingFromID(std::int32_t settingId, Value& out, SettingsSetId set, EngineId engine) const {
    return Snapshot()->GetSettingFromID(settingId, out, set, engine);
  }
  template <class Value>
  bool ReadSetting(std::int32_t settingId, Value& out, SettingsSetId set, EngineId engine) const {
    return Snapshot()->ReadSetting(settingId, out, set, engine);
  }
  bool GetEngineOption(std::int32_t optionId, std::int32_t& out, EngineId engine, SettingsSetId set) const {
    return Snapshot()->GetEngineOption(optionId, out, engine, set);
  }
  bool GetEngineForExtension(EngineId& engine, const ci_string& extension, SettingsSetId set) const {
    return Snapshot()->GetEngineForExtension(engine, extension, set);
  }
  bool GetHighSpeedAction(const ci_string& extension, std::int32_t& action, EngineId engine,
                          SettingsSetId set) const {
    return Snapshot()->GetHighSpeedAction(extension, action, engine, set);
  }
  bool IsBanned(const ci_string& extension, SettingsSetId set, EngineId engine) const {
    return Snapshot()->IsBanned(extension, set, engine);
  }
  bool GetEngineOptionArray(EngineId engine, SettingsSetId set, OptionArrayHandle& out) const {
    return Snapshot()->GetEngineOptionArray(engine, set, out);
  }
  bool GetEngineOptions(EngineId engine, OptionArrayHandle& out, SettingsSetId set) const {
    return Snapshot()->GetEngineOptions(engine, out, set);
  }
  std::vector<std::int32_t> GetEngineSummaryIds(SettingsSetId set) const {
    return Snapshot()->GetEngineSummaryIds(set);
  }
  const std::vector<platform::security::Sid>& GetGroups() const { return Snapshot()->GetGroups(); }
  // The folder of the loaded file, ending with "/".
  const std::string& GetSettingsFolder() const { return m_strSettingsFolder; }
  bool GetSummaryInfo(SettingsSetId set, std::vector<SummaryInfo>& out) const {
    return Snapshot()->GetSummaryInfo(set, out);
  }
  bool GetDirectAccessRanges(SettingsSetId set, std::vector<IPRange>& out) const {
    return Snapshot()->GetDirectAccessRanges(set, out);
  }
  bool HasSettingsSet(SettingsSetId set) const { return Snapshot()->HasSettingsSet(set); }
  const Model& GetModel() const { return Snapshot()->GetModel(); }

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

  SnapshotSlot<CQDSettingsSnapshot> m_snapshot;
  // Written by a load only when it changes, so readers of another thread see no write.
  std::string m_strSettingsFolder;
  std::function<void()> m_midLoadHook;

  // Only while Load runs.
  Model* m_pLoading = nullptr;
  std::int32_t m_nCurrentSet = 0;
};

// Builds the engine-option array of `options`: rows (id, value) in ascending id, row k with
// the id at (k, 0) and the value at (k, 1); n x n cells, with at least two columns so that a
// single option keeps its value. Unlocked.
platform::com::SafeArrayPtr BuildEngineOptions(const SettingItemMap& options);
