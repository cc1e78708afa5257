// "TervalisSettings.xml": the filter's own items, the filter-wide URL exclusions and, for each
// service worker, its items, custom properties, URL subscriptions and exclusions and path
// redirections. Loaded once when the filter starts; a change of the file takes effect at the
// next start, so the rule lists handed out by reference stay valid for the life of the
// process once the first request is served.
//
// Locking: the model has no lock of its own. Load runs before any request; readers read it
// without a lock afterwards (CHandleCriteriaSettings::WithSettings).
//
// Load keeps the old model on every failure (missing file, not well-formed, a failing select,
// a fault inside the element walk) and returns that failure. A DOCTYPE is skipped and its
// entities are never expanded (a reference stays in the text as written). Save writes a
// temporary file and renames it over the settings file; the first failure stops it and
// leaves the file as it was.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common/CBasicSettings.h"
#include "filter/settings/TervalisRecords.h"

class CTervalisSettings : public CBasicSettings {
 public:
  using SettingItem = tervalis::SettingItem;
  using UrlRule = tervalis::UrlRule;
  using UrlRuleInfo = tervalis::UrlRuleInfo;
  using UrlRuleList = tervalis::UrlRuleList;
  using CustomProperty = tervalis::CustomProperty;
  using CustomPropertyList = tervalis::CustomPropertyList;
  using RedirectionList = tervalis::RedirectionList;
  using ServiceWorkerSettings = tervalis::ServiceWorkerSettings;
  using ServiceWorkerPtr = tervalis::ServiceWorkerPtr;

  using Redirection = RedirectionList::value_type;

  // The element kinds DipatchSaveItem writes, and the record each kind takes.
  enum SaveKind : int { kItem = 1, kInfo = 2, kProperty = 3, kRedirect = 4 };
  using SaveRecord = std::variant<const SettingItem*, const UrlRuleInfo*, const CustomProperty*, const Redirection*>;

  CTervalisSettings();
  ~CTervalisSettings() override;

  // Reads the file at `path` (kept as the file path first, also when missing) and, on success,
  // replaces the model, then builds the default custom properties and the combined
  // redirections. 0x80070002 for a missing file; S_OK or S_FALSE after a normal read.
  HRESULT Load(const std::string& path) override;
  // The details of one SERVICEWORKER element (custom properties, subscriptions and
  // exclusions, redirections) into `context`, the model being built. The result of reading
  // SUBSCRIBTIONS (S_FALSE when there is none).
  virtual HRESULT LoadServiceWorkerDetails(platform::xml::Document& document, platform::xml::Node node,
                                           void* context);
  // Writes the model to the path of the last Load: general items, filter-wide exclusions,
  // then the workers in ascending ID order, each with CUSTOMPROPERTIES, SUBSCRIBTIONS and
  // REDIRECTIONS (written also when empty). E_UNEXPECTED before any Load; otherwise the first
  // failing step (the file then untouched: an item without DESCR or VALUE is one, E_FAIL) or
  // the write's result.
  HRESULT Save() override;
  using CBasicSettings::DipatchSaveItem;
  // Appends one `elementName` element for `record` below `parent` with the attributes named
  // by `names`, in their order: kind 1 ID, DESCR, VALUE (VALUE as an integer for VT_I4, as
  // text for a text; an item without DESCR or with another VALUE, such as one read without
  // it, fails with E_FAIL after what could be written); kind 2 Type, PARAM,
  // SUBFOLDER, EXTENSIONS, PAGE, SUBPAGE, CONTENTTYPES; kind 3 ID, NAME, TYPE, GUID, VALUE;
  // kind 4 FROM, TO. Another kind: nothing, S_OK. E_POINTER without a parent or a record
  // (logged); E_INVALIDARG when the record does not fit the kind or names are missing.
  HRESULT DipatchSaveItem(platform::xml::Document& document, platform::xml::Node parent,
                          const std::vector<std::string>& names, SaveRecord record, const std::string& elementName,
                          int kind);

  // Rebuilds the default custom-properties text and list from every worker's PROPERTY records
  // (ascending worker ID). The text is "<SETTINGS>", then "<name>value</name>" per record,
  // then "</SETTINGS>" (empty when no worker has a property); values have & < > written as
  // entities. A record whose name is empty or no XML element name stays in the list but not in
  // the text (logged). False when there is no worker or such a name was met.
  bool GetDefaultCustomProperties();
  // Rebuilds the combined redirections from the workers whose item 2 is exactly 1: first each
  // such worker's own list is sorted and de-duplicated in place, then its pairs are appended
  // to the combined list, which is sorted and de-duplicated the same way. The order: FROMs
  // descending, compared ignoring case (a FROM before its prefixes); of equal FROMs the
  // lowest worker ID's, then the first in file order, stays. The lists of other workers keep
  // their file order. Always S_OK.
  HRESULT MergeRedirections();

  // Lookups (the caller holds the settings lock). False, output untouched, when the item or
  // worker is missing. Strings: only a non-null text value. Numbers: a VT_I4, or a text
  // through _wtoi (a null text gives true and leaves the output).
  bool GetItemString(std::int32_t id, std::string& out) const;
  bool GetItemNumber(std::int32_t id, std::int32_t& out) const;
  bool GetSWSettingString(std::int32_t id, std::string& out, std::int32_t workerId) const;
  bool GetSWSettingInt(std::int32_t id, std::int32_t& out, std::int32_t workerId) const;
  // The worker's rules, or one shared empty list (the same object on every call) when the
  // worker does not exist.
  const UrlRuleList& GetSWSubscriptions(std::int32_t workerId) const;
  const UrlRuleList& GetSWExclusions(std::int32_t workerId) const;

  // The model, read under the settings lock.
  const std::map<std::int32_t, SettingItem>& GeneralItems() const { return m_mapItems; }
  const std::map<std::int32_t, ServiceWorkerPtr>& Workers() const { return m_mapServiceWorkers; }
  const std::vector<std::int32_t>& WorkerOrder() const { return m_vecWorkerOrder; }
  const UrlRuleList& Exclusions() const { return m_vecExclusions; }
  const std::string& DefaultCustomPropertiesText() const { return m_strDefaultCustomProperties; }
  const CustomPropertyList& DefaultCustomProperties() const { return m_vecDefaultCustomProperties; }
  const RedirectionList& Redirections() const { return m_lstRedirections; }

 private:
  // The model a Load builds; it replaces the one in force only when the whole read worked.
  struct LoadingModel;
  // The SERVICEWORKER walk: for each element below `parent`, its attributes, its ITEM
  // children, then LoadServiceWorkerDetails with `context`.
  HRESULT ReadServiceWorkers(platform::xml::Document& document, platform::xml::Node parent, LoadingModel& model);
  // The `ruleName` children of `parent` with their `infoName` children, appended to `rules`;
  // read and dropped when `rules` is null (no current worker).
  void ReadRules(platform::xml::Document& document, platform::xml::Node parent, const char* ruleName,
                 const char* infoName, UrlRuleList* rules);
  HRESULT SaveRule(platform::xml::Document& document, platform::xml::Node parent, const UrlRule& rule,
                   const std::string& ruleName, const std::string& infoName);
  HRESULT SaveWorker(platform::xml::Document& document, platform::xml::Node workers,
                     const ServiceWorkerSettings& worker);

  std::map<std::int32_t, SettingItem> m_mapItems;
  std::map<std::int32_t, ServiceWorkerPtr> m_mapServiceWorkers;
  std::vector<std::int32_t> m_vecWorkerOrder;
  UrlRuleList m_vecExclusions;
  std::string m_strDefaultCustomProperties;
  CustomPropertyList m_vecDefaultCustomProperties;
  RedirectionList m_lstRedirections;
};
