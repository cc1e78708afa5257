// CCriteriaSettings: reading "ZBCriteria.xml" and turning each criterion's texts into the
// forms the evaluation tests against; the item getters.
//
// Load fills working copies and post-processes them; the object's content is replaced only
// when all of that worked, so a failed load leaves the previous model whole.
#include "filter/settings/CCriteriaSettings.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "common/Format.h"
#include "common/Log.h"
#include "common/TextHelpers.h"
#include "platform/security/Security.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

using platform::com::Variant;
using tervalis::CriterionRecord;
using tervalis::FindItem;
using tervalis::ItemNumber;
using tervalis::ItemText;
using tervalis::SettingItem;
using tervalis::SettingItemMap;
using tervalis::SidList;

namespace tervalis {
namespace {

std::atomic<CriteriaEventWriter> g_criteriaEventWriter{nullptr};

}  // namespace

void InstallCriteriaEventWriter(CriteriaEventWriter writer) { g_criteriaEventWriter.store(writer); }

void ReportCriteriaErrorEvent(DWORD code, WORD eventType, const char* format, ...) {
  CriteriaEventWriter writer = g_criteriaEventWriter.load();
  if (writer == nullptr) return;
  try {
    va_list args;
    va_start(args, format);
    const std::string text = quodeck::FormatV(24575, format, args);
    va_end(args);
    writer(code, eventType, text);
  } catch (...) {
    // An event that cannot be written is dropped; the caller goes on.
  }
}

}  // namespace tervalis

struct CCriteriaSettings::LoadState {
  SettingItemMap general;
  CriteriaMap criteria;
  std::vector<std::int32_t> idOrder;
  // The criterion the CRITERION children of the current CRITERIA element go to; null after a
  // CRITERIA element without a usable ID, whose children are then skipped.
  CriterionRecord* current = nullptr;
};

namespace {

// Item IDs of the general block.
constexpr std::int32_t kExcludedFirst = 48;
constexpr std::int32_t kExcludedSecond = 49;
constexpr std::int32_t kAllowedFirst = 89;
constexpr std::int32_t kAllowedSecond = 90;

// Item IDs of a criterion.
constexpr std::int32_t kRanges = 1;
constexpr std::int32_t kUpnSuffixes = 2;
constexpr std::int32_t kOrganisationalUnits = 3;
constexpr std::int32_t kBaseDN = 4;
constexpr std::int32_t kEnabled = 6;
constexpr std::int32_t kUserCheckOn = 7;
constexpr std::int32_t kUserCheckKind = 8;
constexpr std::int32_t kGroupsFirst = 10;
constexpr std::int32_t kGroupsSecond = 11;
constexpr std::int32_t kGroupsOn = 12;
constexpr std::int32_t kUserAgents = 13;
constexpr std::int32_t kHostNames = 14;

std::int32_t NumberOr0(const SettingItemMap& items, std::int32_t id) {
  std::int32_t value = 0;
  ItemNumber(FindItem(items, id), value);
  return value;
}

std::string TextOrEmpty(const SettingItemMap& items, std::int32_t id) {
  std::string text;
  ItemText(FindItem(items, id), text);
  return text;
}

// An item that exists with a text value of at least one character.
bool IsNonEmptyText(const SettingItemMap& items, std::int32_t id) {
  return !TextOrEmpty(items, id).empty();
}

// The first item's text, then the second's (when it exists), with one ";" between them.
std::string JoinLists(const SettingItemMap& items, std::int32_t first, std::int32_t second) {
  std::string text = TextOrEmpty(items, first);
  if (FindItem(items, second) != nullptr) {
    if (!text.empty() && text.back() != ';') text += ';';
    text += TextOrEmpty(items, second);
  }
  return text;
}

// The ";"-pieces of `text` as SIDs; a piece that does not convert is handed to `skipped` with
// its error code and left out.
template <class Skipped>
SidList ConvertSids(const std::string& text, Skipped skipped) {
  SidList sids;
  std::vector<std::string> pieces;
  SplitString(text, ";", pieces);
  for (const std::string& piece : pieces) {
    PSID sid = nullptr;
    if (ConvertStringSidToSidA(piece.c_str(), &sid)) {
      sids.emplace_back(sid, [](void* p) { LocalFree(p); });
    } else {
      skipped(piece, GetLastError());
    }
  }
  return sids;
}

// One by-pass list. `kind` is "allowed " for the allowed list, empty for the excluded one.
SidList BuildByPassList(const std::string& text, const char* kind) {
  const bool allowed = *kind != '\0';
  return ConvertSids(text, [&](const std::string& piece, DWORD error) {
    LogPrintError(error, "ParseBuildByPassList failed for %suser/group %s", kind, piece.c_str());
    tervalis::ReportCriteriaErrorEvent(
        error, EVENTLOG_ERROR_TYPE,
        allowed ? "Reading Groups from Global settings got an error %d. This allowed User/Group  <%s> will be ignored"
                : "Reading Groups from Global settings got an error %d. This User/Group  <%s> will be ignored",
        static_cast<int>(error), piece.c_str());
    LogPrint(allowed ? "Reading Groups from Global settings got an error %d . This allowed group %s will be ignored"
                     : "Reading Groups from Global settings got an error %d . This group %s will be ignored",
             static_cast<int>(error), piece.c_str());
  });
}

// Both by-pass lists from the general items; none for a file without criteria.
void BuildByPassLists(const SettingItemMap& general, const std::vector<std::int32_t>& idOrder, SidList& excluded,
                      SidList& allowed) {
  excluded.clear();
  allowed.clear();
  if (idOrder.empty()) return;
  allowed = BuildByPassList(JoinLists(general, kAllowedFirst, kAllowedSecond), "allowed ");
  excluded = BuildByPassList(JoinLists(general, kExcludedFirst, kExcludedSecond), "");
}

// Item 1: "first;last;first;last...". The pairing stops at an empty last token, and an odd
// last address is dropped. A pair that is not a range is kept marked not valid, so a
// criterion whose ranges are all malformed matches no address (it still has ranges).
std::vector<IPRange> ParseRanges(const std::string& text) {
  std::vector<IPRange> ranges;
  const auto token = [&](std::size_t from) {
    const std::size_t end = text.find(';', from);
    return end == std::string::npos ? text.substr(from) : text.substr(from, end - from);
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string first = token(pos);
    pos += first.size() + 1;
    const std::string last = pos < text.size() ? token(pos) : std::string();
    if (last.empty()) break;
    pos += last.size() + 1;
    ranges.push_back(NormalizeIPRange({ci_string(first.c_str()), ci_string(last.c_str())}));
  }
  return ranges;
}

void AddPieces(const SettingItemMap& items, std::int32_t id, std::set<ci_string>& set) {
  if (FindItem(items, id) == nullptr) return;
  const std::string text = TextOrEmpty(items, id);
  SplitString(ci_string(text.c_str(), text.size()), ci_string(";"), set);
}

// The type bits of a criterion's items.
std::uint32_t TypeBits(const SettingItemMap& items) {
  std::uint32_t type = 0;
  if (NumberOr0(items, kUserCheckOn) != 0) {
    switch (NumberOr0(items, kUserCheckKind)) {
      case 0:
        if (IsNonEmptyText(items, kBaseDN)) type |= tervalis::kCriteriaAD;
        break;
      case 1:
        if (IsNonEmptyText(items, kUpnSuffixes)) type |= tervalis::kCriteriaUPN;
        break;
      case 2:
        if (IsNonEmptyText(items, kOrganisationalUnits)) type |= tervalis::kCriteriaOU;
        break;
      default:
        break;
    }
  }
  if (NumberOr0(items, kGroupsOn) != 0 && (IsNonEmptyText(items, kGroupsFirst) || IsNonEmptyText(items, kGroupsSecond))) {
    type |= tervalis::kCriteriaGroup;
  }
  if (IsNonEmptyText(items, kUserAgents)) type |= tervalis::kCriteriaUserAgent;
  if (IsNonEmptyText(items, kHostNames)) type |= tervalis::kCriteriaHost;
  return type;
}

// Item 6 holds a text whose number is 0 ("0", "no", ""): the criterion is disabled.
bool IsDisabled(const CriterionRecord& criterion) {
  const SettingItem* item = FindItem(criterion.items, kEnabled);
  if (item == nullptr || item->VALUE.vt() != VT_BSTR || !item->VALUE.AsBstr()) return false;
  std::int32_t value = 1;
  return ItemNumber(item, value) && value == 0;
}

}  // namespace

CCriteriaSettings::CCriteriaSettings() = default;
CCriteriaSettings::~CCriteriaSettings() = default;

HRESULT CCriteriaSettings::Load(const std::string& path) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    LogPrint("Load Criteria can not find file %s error %d", path.c_str(), 2);
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  SetFilePath(path);

  LoadState state;
  SidList excluded;
  SidList allowed;
  CriteriaMap dropped;
  std::vector<std::int32_t> fileOrder;
  std::uint32_t types = 0;
  try {
    platform::xml::Document document;
    HRESULT hr = LoadXMLFile(document, path);
    if (FAILED(hr)) throw CComError{hr};

    const ItemList itemTemplate{TAGITEM("ID"), TAGITEM("DESCR"), TAGITEM("VALUE")};
    const ItemList criteriaTemplate{TAGITEM("ID"), TAGITEM("VALUE")};
    _functTrans<CCriteriaSettings> onItem(this, &CCriteriaSettings::ReadGeneralItem, &state);
    _functTrans<CCriteriaSettings> onCriteria(this, &CCriteriaSettings::ReadCriteria, &state);
    _functTrans<CCriteriaSettings> onCriterion(this, &CCriteriaSettings::ReadCriterion, &state);

    platform::xml::Node general;
    hr = platform::xml::SelectSingleNode(document.Root(), "SETTINGS/GENERALSETTINGS", general);
    if (FAILED(hr)) throw CComError{hr};
    hr = ReadNodes(document, general, "ITEM", itemTemplate, onItem);
    if (FAILED(hr)) throw CComError{hr};

    platform::xml::Node settings;
    hr = platform::xml::SelectSingleNode(document.Root(), "SETTINGS", settings);
    if (FAILED(hr)) throw CComError{hr};
    hr = ReadNodeTree(document, settings, "CRITERIA", criteriaTemplate, onCriteria, "CRITERION", itemTemplate,
                      onCriterion);
    if (FAILED(hr)) throw CComError{hr};

    fileOrder = state.idOrder;
    if (m_bDropDisabled) {
      for (auto it = state.criteria.begin(); it != state.criteria.end();) {
        if (!IsDisabled(*it->second)) {
          ++it;
          continue;
        }
        auto first = std::find(state.idOrder.begin(), state.idOrder.end(), it->first);
        if (first != state.idOrder.end()) state.idOrder.erase(first);
        dropped.insert(state.criteria.extract(it++));
      }
    }

    BuildByPassLists(state.general, state.idOrder, excluded, allowed);
    for (auto& [id, criterion] : state.criteria) {
      PostProcess(*criterion);
      types |= criterion->type;
    }
  } catch (const CComError& error) {
    LogPrintError(static_cast<DWORD>(error.Error()), "LoadCriteriaSettings HRESULT exception %x",
                  static_cast<unsigned>(error.Error()));
    return error.Error();
  } catch (const std::bad_alloc&) {
    LogPrint("LoadCriteriaSettings com exception %x", static_cast<unsigned>(E_OUTOFMEMORY));
    return E_OUTOFMEMORY;
  } catch (...) {
    LogPrint("LoadCriteriaSettings General exception");
    return E_FAIL;
  }

  m_mapGeneral = std::move(state.general);
  m_mapCriteria = std::move(state.criteria);
  m_vecIdOrder = std::move(state.idOrder);
  m_vecExcluded = std::move(excluded);
  m_vecAllowed = std::move(allowed);
  m_nTypeUnion |= types;
  m_mapDropped = std::move(dropped);
  m_vecFileOrder = std::move(fileOrder);
  StampLastCheck();
  return HashFileDate();
}

bool CCriteriaSettings::ReadGeneralItem(ItemList& items, void* state) {
  SettingItem item;
  if (!SettingItem::FromTagItems(items, item)) return false;
  static_cast<LoadState*>(state)->general.insert_or_assign(item.ID, std::move(item));
  return true;
}

bool CCriteriaSettings::ReadCriteria(ItemList& items, void* state) {
  auto& load = *static_cast<LoadState*>(state);
  load.current = nullptr;
  if (items.size() < 2) return false;
  const Variant& idValue = items[0].value;
  // A present ID is usable, whatever its length (the 20-character rule is ITEM's and
  // CRITERION's only); its text counts by the decimal rule ("abc" is criterion 0, a number
  // beyond 32 bits the nearest bound). Without one the element and its children are skipped:
  // they belong to no criterion.
  if (idValue.vt() != VT_BSTR || !idValue.AsBstr()) {
    LogPrint("Load Criteria skipped a CRITERIA element without a usable ID");
    return false;
  }
  int id = 0;
  VariantToInt(id, idValue, VT_BSTR);
  auto& criterion = load.criteria[id];
  if (!criterion) {
    criterion = std::make_shared<CriterionRecord>();
    criterion->ID = id;
  }
  if (items[1].value.vt() == VT_BSTR) criterion->name = items[1].value.AsBstr();
  load.idOrder.push_back(id);
  load.current = criterion.get();
  return true;
}

bool CCriteriaSettings::ReadCriterion(ItemList& items, void* state) {
  auto& load = *static_cast<LoadState*>(state);
  SettingItem item;
  if (load.current == nullptr || !SettingItem::FromTagItems(items, item)) return false;
  load.current->items.insert_or_assign(item.ID, std::move(item));
  return true;
}

void CCriteriaSettings::PostProcess(CriterionRecord& criterion) {
  const SettingItemMap& items = criterion.items;
  criterion.type |= TypeBits(items);
  if (FindItem(items, kRanges) != nullptr) criterion.ranges = ParseRanges(TextOrEmpty(items, kRanges));
  AddPieces(items, kUpnSuffixes, criterion.upnSuffixes);
  AddPieces(items, kOrganisationalUnits, criterion.organisationalUnits);
  AddPieces(items, kUserAgents, criterion.userAgentTokens);
  if (NumberOr0(items, kGroupsOn) != 0) {
    const std::string name = platform::com::BstrToUtf8(criterion.name);
    criterion.groupSids =
        ConvertSids(JoinLists(items, kGroupsFirst, kGroupsSecond), [&](const std::string& piece, DWORD error) {
          static constexpr const char* kText =
              "Reading Groups from Criteria %d %s got an error %d for group %s. This group will be ignored";
          tervalis::ReportCriteriaErrorEvent(error, EVENTLOG_ERROR_TYPE, kText, criterion.ID, name.c_str(),
                                             static_cast<int>(error), piece.c_str());
          LogPrint(kText, criterion.ID, name.c_str(), static_cast<int>(error), piece.c_str());
        });
  }
  AddPieces(items, kHostNames, criterion.hostNames);
}

HRESULT CCriteriaSettings::ParseBuildByPassList() {
  BuildByPassLists(m_mapGeneral, m_vecIdOrder, m_vecExcluded, m_vecAllowed);
  return S_OK;
}

bool CCriteriaSettings::GetGeneralSetting(std::int32_t id, std::int32_t& value) const {
  return ItemNumber(FindItem(m_mapGeneral, id), value);
}

bool CCriteriaSettings::GetGeneralSettingString(std::int32_t id, std::string& text) const {
  return ItemText(FindItem(m_mapGeneral, id), text);
}

bool CCriteriaSettings::GetCriterionItemInt(std::int32_t itemId, std::int32_t& value, std::int32_t criterionId) const {
  const auto it = m_mapCriteria.find(criterionId);
  return it != m_mapCriteria.end() && ItemNumber(FindItem(it->second->items, itemId), value);
}

bool CCriteriaSettings::GetCriterionDN(std::string& text, std::int32_t criterionId) const {
  const auto it = m_mapCriteria.find(criterionId);
  return it != m_mapCriteria.end() && ItemText(FindItem(it->second->items, kBaseDN), text);
}

namespace {

const std::vector<std::string> kItemNames = {"ID", "DESCR", "VALUE"};

// One ITEM or CRITERION element; an item that cannot be written back whole fails (E_FAIL).
HRESULT SaveSettingItem(platform::xml::Document& document, platform::xml::Node parent, const std::string& elementName,
                        const SettingItem& item) {
  platform::xml::Node element;
  const HRESULT hr = platform::xml::AppendElement(parent, elementName, element);
  if (FAILED(hr)) return hr;
  XmlAttributeWriter writer(document, element, kItemNames);
  tervalis::WriteSettingItem(writer, item);
  return writer.Result();
}

}  // namespace

HRESULT CCriteriaSettings::Save() {
  const std::string path = GetFilePath();
  if (path.empty()) return E_UNEXPECTED;  // never loaded: nowhere to write
  platform::xml::Document document;
  HRESULT hr = document.LoadXml("<SETTINGS/>");
  if (FAILED(hr)) return hr;
  const platform::xml::Node root = document.DocumentElement();

  hr = SaveItemList(document, root, "GENERALSETTINGS", {}, m_mapGeneral, [&](platform::xml::Node wrapper, const auto& entry) {
    return SaveSettingItem(document, wrapper, "ITEM", entry.second);
  });

  // The file's own order, disabled criteria included; a repeated ID is written again whole,
  // which reads back as the same merged criterion. A criterion without a name is written
  // without VALUE, so it reads back without one.
  for (const std::int32_t id : m_vecFileOrder) {
    if (FAILED(hr)) break;
    const CriterionRecord* found = nullptr;
    for (const CriteriaMap* map : {&m_mapCriteria, &m_mapDropped}) {
      const auto it = map->find(id);
      if (found == nullptr && it != map->end()) found = it->second.get();
    }
    if (found == nullptr) continue;
    const CriterionRecord& criterion = *found;
    AttributeList attributes{{"ID", std::to_string(id)}};
    if (criterion.name) attributes.emplace_back("VALUE", platform::com::BstrToUtf8(criterion.name));
    hr = SaveItemList(document, root, "CRITERIA", attributes, criterion.items, [&](platform::xml::Node wrapper, const auto& entry) {
      return SaveSettingItem(document, wrapper, "CRITERION", entry.second);
    });
  }
  if (FAILED(hr)) {
    LogPrint("CCriteriaSettings::Save failed HR 0x%x; %s is left as it was", static_cast<unsigned>(hr), path.c_str());
    return hr;
  }
  return document.Save(path);
}
