// The filter's one settings object: the settings-singleton template over the criteria handle
// (which owns the settings lock and both settings files), the resource library and the event
// log, plus the filter's run-time facts (application pool, computer name, operating-system
// version, whether every worker skips proxied requests), the "HiddenMessage" and
// "ADUserConfig" cache clients, the pass-through URL fragments, the page charset table, the
// filter's log set-up, its event writers, the path redirection and the URL-rule match, and the
// per-user custom properties the workers keep in the mailbox.
//
// Made on first use by GetTervalisGeneralSettings and kept until process exit. Init and Term
// run on the filter's start and termination paths; what Init sets is read afterwards without
// a lock. Settings items are read from the handle's published settings, without a lock.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/CEventLog.h"
#include "common/CGeneralSettings.h"
#include "common/CPageCharSet.h"
#include "common/CResource.h"
#include "common/IPAddress.h"
#include "directory/CExchangeAccess.h"
#include "directory/CZBCache.h"
#include "filter/settings/CHandleCriteriaSettings.h"
#include "platform/text/ci_string.h"

namespace tervalis {

// What a URL-rule match hands on to a worker: the rule (or info) that matched last.
struct CSubscriptionMatch {
  std::int32_t swid = 0;  // set by the caller
  bool matched = false;
  std::int32_t Type = 0;
  ci_string PAGE;
  ci_string SUBPAGE;
  std::vector<ci_string> CONTENTTYPES;
};

// Does `url` (the request path) fall under one of `rules`? Every rule is examined in order;
// each rule that matches overwrites `match`, so the last matching rule decides. `extension`
// is the last path segment from its first "." (dot included; may be empty); `query` is the
// request's query-parameter map. No lock: the rule lists live as long as the process.
bool MatchURLRules(const ci_string& url, const ci_string& extension, CSubscriptionMatch& match,
                   const UrlRuleList& rules, const std::map<ci_string, ci_string>& query);

// The path redirection over `redirections` (in their order): at the first pair whose FROM is
// in `url` (ignoring case), `result` = `url` with every FROM replaced by TO (ignoring case; the
// search resumes after each TO) and true. False, `result` untouched, when no FROM is found. An
// empty FROM never matches.
bool ApplyRedirection(const RedirectionList& redirections, const ci_string& url, ci_string& result);

}  // namespace tervalis

class CTervalisGeneralSettings : public CGeneralSettings<CHandleCriteriaSettings, CResource, CEventLog> {
 public:
  using base = CGeneralSettings<CHandleCriteriaSettings, CResource, CEventLog>;
  using CustomPropertyList = tervalis::CustomPropertyList;

  static constexpr DWORD kEventInitialized = 0x60000065;
  static constexpr DWORD kEventInitFailed = 0x600000C9;
  static constexpr DWORD kEventMessage = 0x600000CA;
  // The longest text of LogFilterEvent's events.
  static constexpr std::size_t kLongestFilterEventText = 20479;

  CTervalisGeneralSettings();
  ~CTervalisGeneralSettings() override;

  // Start-up, in order: event ids, charset table, application pool, the base initialisation
  // ("Zorbane Tervalis", "Tervalis.dll", "TervalisRes.dll", "SOFTWARE\Zorbane\Common Files"),
  // computer name, process user, pass-through fragments, the two caches, the OS version, the
  // domain trace. False when a step listed as failing Init fails; the filter runs on.
  bool Init();
  // Destroys and shuts down both caches, then the base's Uninitialize. False when a shut-down
  // failed.
  bool Term();
  void InitLog(const char* moduleName, int settingsSet) override;
  // Items 14, 12, 13: level 1 or 10 switches the log on; unless the level is 10, target 2 picks
  // the file sink and target 1 the shared-memory sink (and the shared-log flag), a size above 0
  // sets the maximum size. Then LoadLoggingLibrary.
  bool InitializeLogging(const char* moduleName);
  // The logging library, the log file name and folder (items 75, 23, 39, 76). Always true.
  bool LoadLoggingLibrary(const char* moduleName, std::int32_t target);
  bool GetComputerName();
  bool GetAppPoolName(std::string& name);
  void LogProcessUser();
  bool LogDomainInfo();
  // The "ADUserConfig" cache (items 60, 61; 3000 items and 60 minutes by default).
  bool InitializeADUserCache();
  // Drops every value kept for the user in "ADUserConfig". The key is the one every deliverable
  // stores under, quodeck::directory::DirectoryCacheKey ("domain\user" in lower case for a
  // logon user), and `user` becomes that key. False for an empty user, for a user holding a
  // backslash that ends with one, and when the cache cannot be reached.
  bool InvalidateADUserCache(ci_string& user);
  bool GetSWSettingInt(std::int32_t id, std::int32_t* value, std::int32_t workerId);
  // The first combined redirection whose FROM is in `url` (ignoring case): `result` is the URL
  // with every FROM replaced by TO; true. False and `result` untouched when none is found.
  bool RedirectPath(const ci_string& url, ci_string& result);

  // Event writers with the message id; nothing for an empty text; no exception escapes.
  void FilterEventLogCallback(WORD eventType, const char* text);
  DWORD LogFilterEvent(WORD eventType, const char* format, ...) __attribute__((format(printf, 3, 4)));
  DWORD LogFilterErrorEvent(DWORD code, WORD eventType, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  // Per-user custom properties (the workers' callbacks): values from the "HiddenMessage" cache
  // keyed by the bare user name and a hash of the session, else from the mailbox through EWS.
  // `user` becomes the bare user name (false when it has none). `mailbox` names another's
  // mailbox (empty: the user's own). Item 37 is the EWS version (read 2, write 1 by default).
  //
  // Get fills `properties` (the defaults when empty or on a cache miss): true when the cache
  // holds `propertyId`'s element, else the values come from Exchange and the cache takes them.
  // Set writes the records flagged Updated to Exchange, then the whole list to the cache.
  // Refresh drops `propertyId`'s element from the cached text, so the next Get asks Exchange.
  // Any Exchange failure gives false and leaves the cache as it was.
  bool GetCustomProperties(std::string& user, CustomPropertyList& properties, const std::string& ewsUrl,
                           const std::string& session, std::uint32_t propertyId, const std::string& authType,
                           const std::string& mailbox);
  bool SetCustomProperties(std::string& user, CustomPropertyList& properties, const std::string& ewsUrl,
                           const std::string& session, std::uint32_t propertyId, const std::string& authType,
                           const std::string& mailbox);
  bool RefreshCustomProperties(std::string& user, const std::string& session, std::uint32_t propertyId);
  // Removes the element of the first record with `propertyId` from the text (true, also when
  // the text had none); false with an event when no record has that ID.
  bool RemovePropertyFromXML(std::string& text, const CustomPropertyList& properties, std::uint32_t propertyId);
  // An empty text becomes the whole properties text of the list. In a non-empty text each
  // Updated record's value is replaced, or its element added after "<SETTINGS>"; false (with
  // an event) when an element is to be added to a text that is no properties text.
  bool BuildXMLProperties(std::string& text, const CustomPropertyList& properties);

  quodeck::directory::CZBCache m_HiddenMessageCache;
  // The cache the properties live in; "HiddenMessage" until Init names it.
  std::string m_strHiddenMessageCacheName;
  quodeck::directory::CZBCache m_ADUserCache;
  std::vector<ci_string> m_vecPassThroughUrls;
  CPageCharSet m_PageCharSet;
  std::string m_strComputerName;
  std::string m_strAppPoolName;
  DWORD m_dwOSMajorVersion = 5;
  bool m_bAllWorkersSkipProxy = true;
  // The trusted front-end addresses ("TrustedFrontEnds"), read at Init.
  std::vector<IPAddress> m_vecTrustedFrontEnds;

 private:
  // A cache's maximum items and lifetime; a missing item keeps the value given and is traced
  // as "<caller> could find ID_... use <default> as default".
  void ReadCacheLimits(const char* caller, std::int32_t maxItemsId, std::int32_t& maxItems, std::int32_t lifetimeId,
                       std::int32_t& lifetime);
  // Helpers of the property operations (CustomProperties.cpp).
  std::string HiddenMessageCacheName() const;
  // A copy of the default property list.
  CustomPropertyList DefaultCustomProperties();
};

// The one instance, made on first call (never null).
CTervalisGeneralSettings* GetTervalisGeneralSettings();
