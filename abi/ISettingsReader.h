// What the handler library reads of the extension's settings: a read-only interface that the
// extension's settings object implements over its settings snapshots. The handler asks for
// values through it; it never sees the object's layout, members or locks.
//
// Reaching it: RequestInfo::pSettings is the extension's settings object as this interface.
//
// Threading: every method may be called on any thread while the extension's settings object
// lives; none waits for a settings reload. Each setting read comes from the settings snapshot in
// force at the call: a caller that needs several values from one file reads them with one call
// (GetEngineSummaryIds) or accepts that a reload may come between two calls.
//
// Ids: `settingId`, `set` and `engine` as the settings file numbers them; set -1 is the
// general settings, engine -1 none.
//
// The virtual slots are in declaration order; both libraries are built from this one header.
// Append, never reorder.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "abi/RequestInfo.h"
#include "platform/com/Variant.h"
#include "platform/win32/Types.h"

class ISettingsReader {
 public:
  // ---- Settings values ----

  // A reader's read: `out` first takes the setting-id table's default for `settingId`, then
  // the value of the first level holding the id (the engine's measure in the set, the set's
  // item, the general item). A missing value logs one line and gives false, `out` at the
  // default. The debug EWS credentials (68 to 70) read as missing while their diagnostic
  // switch is off.
  virtual bool ReadNumber(std::int32_t settingId, std::int32_t set, std::int32_t engine, std::int32_t& out) = 0;
  virtual bool ReadText(std::int32_t settingId, std::int32_t set, std::int32_t engine, std::string& out) = 0;
  // The bare lookup of the same levels: no default and no log line; false leaves `out`. The
  // debug EWS credentials read as missing here too while their switch is off.
  virtual bool LookupNumber(std::int32_t settingId, std::int32_t set, std::int32_t engine, std::int32_t& out) = 0;
  virtual bool LookupText(std::int32_t settingId, std::int32_t set, std::int32_t engine, std::string& out) = 0;
  // The engine's option bundle (rows of option id and value) as a reference of the caller's
  // own, which outlives a reload; false, `out` untouched, when the set, the engine or its
  // array is missing. The caller never writes to the array.
  virtual bool GetEngineOptions(std::int32_t set, std::int32_t engine, platform::com::SafeArrayPtr& out) = 0;
  // The set's document-summary keys (its SUMMARY entries that are on), in file order; empty
  // for a missing set.
  virtual std::vector<std::int32_t> GetEngineSummaryIds(std::int32_t set) = 0;
  // The settings set the product's service worker links to `criterionId`. Found: true and the
  // id. Not linked: false and 0. No service worker: false, `set` untouched.
  virtual bool GetSettingsSetOfCriterion(std::int32_t criterionId, std::int32_t& set) = 0;

  // ---- Resources ----

  // String `id` of the product's string resources in `langId`, else in English (4105).
  virtual bool LoadString(std::uint32_t id, std::u16string& text, LANGID langId) const = 0;
  // The string id of the page text of product error `errorNumber`; false when it has none.
  virtual bool GetErrorResourceID(int errorNumber, int& stringId) const = 0;
  // The string id of the label of document-summary key `key`; false when it has none.
  virtual bool GetSummaryResourceID(int key, int& stringId) const = 0;
  // The resource language of language code `code` ("fr"); false, `langId` untouched, for a
  // language the resources lack.
  virtual bool FindResourceLanguage(const std::string& code, LANGID& langId) const = 0;
  // The supported languages: (tag a user's culture begins with, resource code), in the order
  // they are tried.
  virtual std::vector<std::pair<std::string, std::string>> SupportedLanguages() const = 0;

  // ---- What the extension set up at start ----

  // The folder documents are downloaded and converted into; empty before start-up.
  virtual std::string TempFolder() const = 0;
  // The extension's log file, which the handler writes too.
  virtual std::string ExtensionLogFile() const = 0;
  // Common Files and the product folder (each ending with "/"), and the extension's module
  // name, for the handler's log set-up.
  virtual std::string CommonFilesPath() const = 0;
  virtual std::string ProductFolderPath() const = 0;
  virtual std::string ExtensionModuleName() const = 0;
  // SSL is offloaded in front of the web server (the OWA service's "SSLOffloaded").
  virtual bool SSLOffloaded() const = 0;
  // The per-install secret the password proofs are keyed with (never log it).
  virtual const std::string& InstallSecret() const = 0;
  // The file-encryption key; empty when none is configured (encryption is then refused).
  virtual const std::string& FileEncryptionKey() const = 0;
  // The file types OWA blocks (the OWA configuration's list), as read at start-up.
  virtual std::vector<std::string> BlockedFileTypes() const = 0;
  // True when no part of `path` is a reserved device or path name ("CON", "..", ...).
  virtual bool IsAllowedPathName(const std::string& path) const = 0;
  // The next number of the extension's request counter.
  virtual std::int64_t GetNextCounter() = 0;

  // ---- Events and single sign-on ----

  // One event of `eventType` with id `eventId` and `text` through the extension's event source;
  // 0 or the write's Win32 error.
  virtual DWORD ReportExtensionEvent(WORD eventType, DWORD eventId, const char* text) = 0;
  // The single-sign-on bridge is loaded.
  virtual bool SingleSignOnLoaded() const = 0;
  // The user of the request's single-sign-on cookie, asked of the bridge with the request's
  // context and its five texts (web site instance id, Cookie header, logon user, client
  // address, user agent); false when the bridge is missing or gives no user. The cookie is
  // never logged.
  virtual bool RSAUserName(void* context, const char* instanceId, const char* cookie, const char* logonUser,
                           const char* clientAddress, const char* userAgent, std::string& user) = 0;

 protected:
  ISettingsReader() = default;
  ISettingsReader(const ISettingsReader&) = default;
  ISettingsReader& operator=(const ISettingsReader&) = default;
  ~ISettingsReader() = default;
};

// The settings reader of a request record; null without a record or settings object.
inline ISettingsReader* SettingsReaderOf(const RequestInfo* request) {
  return request != nullptr ? request->pSettings : nullptr;
}
