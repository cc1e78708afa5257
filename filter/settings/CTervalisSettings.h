// "TervalisSettings.xml": the filter's own items, the filter-wide URL exclusions and, for each
// service worker, its items, custom properties, URL subscriptions and exclusions and path
// redirections. Loaded once when the filter starts; a change of the file takes effect at the
// next start, so the rule lists handed out by reference stay valid for the life of the
// process once the first request is served.
//
// Locking: the model has no lock of its own. Every reader holds the settings lock of
// CHandleCriteriaSettings; Load runs before any request.
//
// Load keeps the old model on every failure (missing file, not well-formed, DOCTYPE, a
// failing select) and returns that failure; a fault inside the element walk keeps what was
// read up to it, as a whole new model. Save writes a temporary file and renames it over the
// settings file; the first failure stops it and leaves the file as it was.
#pragma once

#include <cstdint>
#include <map>
#include <string>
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

  // The element kinds DipatchSaveItem writes.
  enum SaveKind : int { kItem = 1, kInfo = 2, kProperty = 3, kRedirect = 4 };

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
  HRESULT Save() override;
  HRESULT DipatchSaveItem(platform::xml::Document& document, platform::xml::Node itemsNode,
                          const ATTRNAMES& names, const SAVEITEM* item, const std::string& elementName,
                          int kind) override;

  // Rebuilds the default custom-properties text and list from every worker's PROPERTY records
  // (ascending worker ID); false when there is no worker or a property has an empty name.
  bool GetDefaultCustomProperties();
  // Rebuilds the combined redirections from the workers whose item 2 is exactly 1: FROMs in
  // descending order, compared ignoring case (a FROM before its prefixes); of equal FROMs the
  // lowest worker ID's, then the first in file order, stays. Always S_OK.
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
  std::map<std::int32_t, SettingItem> m_mapItems;
  std::map<std::int32_t, ServiceWorkerPtr> m_mapServiceWorkers;
  std::vector<std::int32_t> m_vecWorkerOrder;
  UrlRuleList m_vecExclusions;
  std::string m_strDefaultCustomProperties;
  CustomPropertyList m_vecDefaultCustomProperties;
  RedirectionList m_lstRedirections;
};
