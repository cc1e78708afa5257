// "ZBCriteria.xml": the general block (by-pass lists, the file's reload interval, a few
// switches of the evaluation) and the numbered criteria a request is matched against at
// authentication. Load turns each criterion's text conditions into ready-to-test forms:
// address ranges, case-insensitive value sets, SIDs, type bits.
//
// Locking: no lock of its own. CHandleCriteriaSettings loads each version of the file into a
// new object and publishes it once loaded; a published one is only read.
//
// Load keeps the old content on every failure (missing file, not well-formed, DOCTYPE, a
// failing DOM call) and returns that failure. A by-pass SID that does not convert is skipped
// with a trace and an event; the load still succeeds and post-processes the criteria.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/CBasicSettings.h"
#include "common/IPAddress.h"
#include "filter/settings/TervalisRecords.h"
#include "platform/text/ci_string.h"

namespace tervalis {

// The writer of the criteria's error events: `text` as one event of `eventType` behind the
// system text of `code` ("ERROR: <system text>. <text>" with the filter's message id). The
// filter's settings singleton hands its own in when it is made (CTervalisGeneralSettings);
// until one is installed the events are dropped, their trace lines are still written.
using CriteriaEventWriter = void (*)(DWORD code, WORD eventType, const std::string& text);
void InstallCriteriaEventWriter(CriteriaEventWriter writer);
// Formats one error event (cut to 24575 characters) and hands it to the installed writer; no
// exception escapes.
void ReportCriteriaErrorEvent(DWORD code, WORD eventType, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A SID in native form, freed when the last holder lets go.
using SidPtr = std::shared_ptr<void>;
using SidList = std::vector<SidPtr>;

// Type bits: which checks a criterion takes part in.
enum CriterionType : std::uint32_t {
  kCriteriaUPN = 0x2,
  kCriteriaAD = 0x4,
  kCriteriaOU = 0x8,
  kCriteriaGroup = 0x10,
  kCriteriaUserAgent = 0x20,
  kCriteriaHost = 0x40,
};

struct CriterionRecord {
  SettingItemMap items;
  std::vector<IPRange> ranges;          // item 1; a malformed pair stays, marked not valid
  std::set<ci_string> upnSuffixes;      // item 2
  std::set<ci_string> organisationalUnits;  // item 3
  std::set<ci_string> userAgentTokens;  // item 13
  std::set<ci_string> hostNames;        // item 14
  SidList groupSids;                    // items 10 + 11, only when item 12 != 0
  std::int32_t ID = 0;
  platform::com::Bstr name;             // the CRITERIA element's VALUE; null when absent
  std::uint32_t type = 0;
};
using CriterionPtr = std::shared_ptr<CriterionRecord>;

}  // namespace tervalis

class CCriteriaSettings : public CBasicSettings {
 public:
  using SettingItem = tervalis::SettingItem;
  using CriterionRecord = tervalis::CriterionRecord;
  using CriterionPtr = tervalis::CriterionPtr;
  using SidList = tervalis::SidList;

  CCriteriaSettings();
  ~CCriteriaSettings() override;

  // Reads the file; on success replaces the general items, criteria and ID order, rebuilds
  // the by-pass lists and post-processes every criterion. 0x80070002 for a missing file.
  HRESULT Load(const std::string& path) override;
  // Writes the general items and every criterion, dropped ones too (kept aside at load), in
  // the ID order; temporary file then rename. The first failure stops it and the file stays
  // as it was: an item without DESCR or VALUE is one (E_FAIL), since it would be written back
  // without the value the file held.
  HRESULT Save() override;
  // Rebuilds the excluded (items 48+49) and allowed (89+90) SID lists; empty when the file
  // has no criterion. Pieces that do not convert are skipped (trace, event). S_OK.
  HRESULT ParseBuildByPassList();

  // General item as an integer (VT_I4, or non-null text through _wtoi; a null text gives
  // true and leaves `value`). False when absent or of another type.
  bool GetGeneralSetting(std::int32_t id, std::int32_t& value) const;
  bool GetGeneralSettingString(std::int32_t id, std::string& text) const;
  // Item of one criterion, as GetGeneralSetting.
  bool GetCriterionItemInt(std::int32_t itemId, std::int32_t& value, std::int32_t criterionId) const;
  // Item 4 of the criterion, only a non-null text.
  bool GetCriterionDN(std::string& text, std::int32_t criterionId) const;

  void SetDropDisabled(bool drop) { m_bDropDisabled = drop; }

  const std::map<std::int32_t, CriterionPtr>& Criteria() const { return m_mapCriteria; }
  const std::vector<std::int32_t>& IdOrder() const { return m_vecIdOrder; }
  const SidList& ExcludedSids() const { return m_vecExcluded; }
  const SidList& AllowedSids() const { return m_vecAllowed; }
  // OR of the type bits of every criterion post-processed since construction; never cleared.
  std::uint32_t TypeUnion() const { return m_nTypeUnion; }
  const std::map<std::int32_t, SettingItem>& GeneralItems() const { return m_mapGeneral; }

 private:
  using CriteriaMap = std::map<std::int32_t, CriterionPtr>;
  struct LoadState;  // the working copies one Load fills

  // Element handlers of Load; `state` is the LoadState.
  bool ReadGeneralItem(ItemList& items, void* state);
  bool ReadCriteria(ItemList& items, void* state);
  bool ReadCriterion(ItemList& items, void* state);
  // Type bits (OR-ed into the type union too), address ranges, value sets and group SIDs of
  // one criterion, from its items.
  void PostProcess(CriterionRecord& criterion);

  std::map<std::int32_t, CriterionPtr> m_mapCriteria;
  std::vector<std::int32_t> m_vecIdOrder;
  SidList m_vecExcluded;
  SidList m_vecAllowed;
  std::uint32_t m_nTypeUnion = 0;
  std::map<std::int32_t, SettingItem> m_mapGeneral;
  bool m_bDropDisabled = false;
  // What the drop-disabled rule took out at the last load, and the ID order of the file before
  // it: Save writes the file back whole, disabled criteria included.
  CriteriaMap m_mapDropped;
  std::vector<std::int32_t> m_vecFileOrder;
};
