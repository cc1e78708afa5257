// The extension's process-wide settings object: the settings-singleton template over the
// settings handle, the resource library and the event log, plus what the extension and its
// handler need everywhere: the temporary folder, the log file, this server's DNS names and
// OWA virtual-directory configuration, the per-install secret, the file-encryption key, the
// debug EWS credentials switch, the product's virtual folder name, the error and summary
// tables, the names refused in paths and the request counter.
//
// Made on first use by GetGeneralSettings and kept until the extension's termination frees it
// (ReleaseGeneralSettings). Init, LoadSettings and Uninitialize run on the start-up and
// termination paths only; what they set is read afterwards without a lock. Settings are read
// from the handle's snapshot in force (m_Handle.ReadSetting), or from one snapshot
// (m_Handle.Snapshot) when several values must come from one file; no read waits for a reload.
//
// The handler library reads this object only through its first base, the read-only
// ISettingsReader (abi/ISettingsReader.h; defined in CQDGeneralSettingsReader.cpp): the request
// record hands it this object's address, which must stay the interface's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "abi/ISettingsReader.h"
#include "common/CEventLog.h"
#include "common/CGeneralSettings.h"
#include "common/CResource.h"
#include "common/BackgroundRetry.h"
#include "directory/COWAADConfig.h"
#include "directory/CZBCache.h"
#include "extension/settings/CHandleQDSettings.h"
#include "extension/settings/ErrorTables.h"
#include "extension/settings/SettingsServices.h"
#include "platform/text/ci_string.h"

// How often the OWA configuration is read again while it could not be read.
inline constexpr std::chrono::milliseconds kOWAConfigRetryInterval{5000};
// The network and the operation time limit of each directory call of a read of the OWA
// configuration (below platform.xml's when that is longer): a directory that takes a
// connection and answers nothing costs a try this long per call, never the configured limit.
inline constexpr std::chrono::seconds kOWAConfigCallTimeLimit{3};

class CQDGeneralSettings : public ISettingsReader, public CGeneralSettings<CHandleQDSettings, CResource, CEventLog> {
 public:
  using base = CGeneralSettings<CHandleQDSettings, CResource, CEventLog>;

  // Fills the error-number and summary-label tables and the reserved path names.
  CQDGeneralSettings();
  ~CQDGeneralSettings() override;

  // Fills m_mapErrorResID (error number -> page text id) and m_mapSummaryResID (summary item
  // number -> label id); an entry already present keeps its id (the first insertion wins).
  void InitErrorTables() { FillErrorTables(m_mapErrorResID, m_mapSummaryResID); }
  // m_vecReservedPathNames = "AUX", "CON", "NUL", "PRN", "CLOCKS$", "..".
  void InitReservedNames();

  // Start-up as the process identity: the OWA bindings, the base initialisation (settings, log
  // set-up, bridge), the per-install secret, the file-encryption key, this server's names, the
  // start of the OWA configuration's reader (StartOWAConfigurationReader: the start never waits
  // for the directory), the diagnostic switches, the cache component and the virtual folder
  // name. False when the base, the secret or the cache component fails; the names and the OWA
  // reader only log (CheckUNCAccessServer refuses every server until the reader has read the
  // configuration).
  bool Init(const char* eventSource, const char* moduleName, const char* resourceName, const char* registryKey,
            int levels);
  // Empties the reserved names and both tables, then the base's.
  bool Uninitialize() override;
  // The base load, then the temporary folder (setting 17, else "<module folder>Temp"), created
  // when missing; false when it can be neither found nor created.
  bool LoadSettings(const char* moduleName, const char* resourceName, std::string& errorText, int levels) override;
  void InitLog(const char* moduleName, int settingsSet) override;

  // Settings lookups in the snapshot in force (m_Handle.ReadSetting: the setting-id table's
  // default, then the value); a missing setting is logged and false. The debug EWS credentials
  // (68-70) read as missing while their diagnostic switch is off.
  bool GetSettingFromID(std::int32_t settingId, std::int32_t& out, SettingsSetId set, EngineId engine);
  bool GetSettingFromID(std::int32_t settingId, ci_string& out, SettingsSetId set, EngineId engine);
  bool GetSettingFromID(std::int32_t settingId, std::string& out, SettingsSetId set, EngineId engine);
  bool GetEngineOption(std::int32_t optionId, std::int32_t& out, EngineId engine, SettingsSetId set) {
    return m_Handle.GetEngineOption(optionId, out, engine, set);
  }
  bool GetEngineForExtension(EngineId& engine, const ci_string& extension, SettingsSetId set) {
    return m_Handle.GetEngineForExtension(engine, extension, set);
  }
  bool GetSettingIDFromCriteria(std::int32_t criterionId, SettingsSetId& set) {
    return m_Handle.GetSettingIDFromCriteria(criterionId, set);
  }
  // True when the extension may be converted (not banned for that settings set and engine).
  bool CheckBanned(const ci_string& extension, SettingsSetId set, EngineId engine);

  bool GetErrorResourceID(int errorNumber, int& stringId) const override {
    return LookupResourceID(m_mapErrorResID, errorNumber, stringId);
  }
  // The text in `langId`, else in English (4105).
  bool LoadString(std::uint32_t id, std::u16string& text, LANGID langId) const override {
    return LoadStringWithFallback(m_Resource, id, text, langId);
  }
  // The user of the request's single-sign-on cookie, asked of the bridge with the request's
  // context and its five texts (web site instance id, Cookie header, logon user, client
  // address, user agent). A bridge without protection (104) gives the logon user. False, with
  // an error event, when the bridge is missing or fails; false without an event when the
  // request carries no bridge cookie and has a logon user (the folder is not protected). The
  // cookie is never logged.
  bool RSAUserName(void* context, const char* instanceId, const char* cookie, const char* logonUser,
                   const char* clientAddress, const char* userAgent, std::string& user) override;

  // The language of a user's culture value (msExchUserCulture, e.g. "fr-CA,en-US"): `langId`
  // that of the text before the first ",", `code` the resource code of the first supported
  // language whose tag begins it (ignoring case). False and "en" when none does; `code` "en"
  // and `langId` 9 before anything is found.
  bool LanguageFromCulture(const std::string& culture, std::string& code, LANGID& langId) const;
  // The session part of a user's directory cache key: the "UserContext=" cookie, else the
  // "sessionid=" cookie, else the user part itself. Never traced.
  static std::string DirectorySessionKey(const std::string& cookies, const std::string& userPart);

  // This server's fully qualified DNS name into m_strDnsFullName (logged when read) and its DNS
  // host name into m_strDnsHostName; true when the host name was read.
  bool GetComputerName();
  // Reads this server's OWA virtual-directory configuration as the process identity (the
  // caller's impersonation is left for the call) into a record of its own, and only when the
  // read succeeded puts its values into m_OWAConfig (under m_OWAConfigLock, which is never held
  // across the read), so a half-read record is never seen. Read at most once per object: after
  // a success a further call does nothing and returns S_OK. The first failure is logged and
  // written as an error event, later ones only logged; a success after failures writes an
  // information event. The next call tries again. Every directory call it makes is bounded by
  // kOWAConfigCallTimeLimit. It runs on the reader's thread (StartOWAConfigurationReader),
  // never on a request's.
  HRESULT ReadOWAAD();
  // Starts the OWA configuration's reader: a thread of its own that reads it (ReadOWAAD) at
  // once, and again at most once per kOWAConfigRetryInterval (on the reader's clock) until a read
  // succeeds; it returns without waiting for the read. False when there is nothing to look for
  // (this server's names were not read: logged) or no thread could be made (an error event):
  // the configuration then stays unread. True at once when a reader runs or a read succeeded.
  bool StartOWAConfigurationReader();
  // Stops the reader; a read under way is waited for (its calls are bounded). Uninitialize and
  // the destructor do it.
  void StopOWAConfigurationReader() { m_OWAReadRetry.Stop(); }
  // For a request that needs the OWA configuration: true when it has been read. While it has
  // not, false at once: the reader is nudged to look at its clock (it reads again when the
  // interval since its last read began has passed), and the caller never reads or waits.
  bool OWAConfigurationReady();
  // Whether a read of the OWA configuration succeeded.
  bool OWAConfigurationRead() const { return m_bOWAConfigRead.load(); }

  // What the OWA configuration's reader found out about the directory. kAnswers while no reader
  // runs, after a read that succeeded and after one that failed on the directory's answer (a
  // missing or refused entry, a bad value, a configuration fault); kFirstRead while the reader's
  // first read is under way; kNoAnswer after a read that failed because the directory was down
  // or did not answer within the read's time limit (ERROR_DS_SERVER_DOWN), until a read gets
  // an answer again.
  // (In that order: a lookup that may ask the directory up to one of them asks it in the
  // ones before too.)
  enum class DirectoryReach { kAnswers, kFirstRead, kNoAnswer };
  DirectoryReach OWADirectoryReach() const { return m_OWADirectoryReach.load(); }

  // For tests, before the reader starts: the clock the reader's retries are paced on and sleeps
  // on (null: the steady clock with the process's clock skew; it must outlive the reader), and
  // what reads the configuration into a fresh record (null: the directory, ReadProperties with
  // this server's full name).
  void SetOWARetryClock(platform::framework::TimerClock* clock) { m_OWAReadRetry.SetClock(clock); }
  using OWAConfigReader = std::function<HRESULT(COWAADConfig& record)>;
  void SetOWAConfigReader(OWAConfigReader reader) { m_OWAReader = std::move(reader); }
  // For tests: the reader's reads begun; a wait of at most `bound` until it has looked `looks`
  // times in all (each look read, or found no read due); and a nudge with a wait of at most
  // `bound` until the reader has looked after it, or has ended (quodeck::BackgroundRetry).
  std::uint64_t OWAConfigurationReads() const { return m_OWAReadRetry.Tries(); }
  bool WaitForOWAReaderLooks(std::uint64_t looks, std::chrono::milliseconds bound) {
    return m_OWAReadRetry.WaitForLooks(looks, bound);
  }
  bool NudgeOWAReaderAndWait(std::chrono::milliseconds bound) { return m_OWAReadRetry.NudgeAndWait(bound); }
  // May a document be taken from file-share server `server`? Blocked list first, then the
  // allowed list, then the OWA action for unknown servers; every server is refused while the
  // OWA configuration has not been read.
  bool CheckUNCAccessServer(const ci_string& server) const;
  // Is `server` on the allowed list itself (read, not blocked, named in the allowed list)? A
  // server admitted only because unknown servers are allowed is not: the user's credentials
  // go only to servers the configuration names.
  bool IsExplicitlyAllowedServer(const ci_string& server) const;

  // The diagnostic switch of the debug EWS credentials (settings 68-70): the DWORD value
  // "EnableDebugEwsCredentials" under the product's registry key, read at Init, off when
  // missing or 0. While it is off the credentials are never handed out.
  bool DebugEwsCredentialsEnabled() const { return m_bDebugEwsCredentials; }
  // The debug EWS user, password and domain (settings 68, 69, 70 of the general settings)
  // when the switch is on and the user and password are configured; false otherwise, and the
  // outputs are then cleared. The values are never logged.
  bool GetDebugEwsCredentials(std::string& user, std::string& password, std::string& domain);

  // A directory attribute of a user, through the cache component ("ADUserConfig"), else read
  // from the directory and then cached; while the OWA configuration's reader finds the
  // directory not answering (DirectoryReach::kNoAnswer) it is not asked: an uncached attribute
  // fails at once with HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN), without an event, so that no
  // view waits for a directory that hangs. Defined in CQDGeneralSettingsDirectory.cpp.
  //   user      the name as the caller has it: "DOMAIN\user", "DOMAIN/user", "user@domain"
  //             (UPN or SMTP address), a bare account name, a SID text or a legacyExchangeDN.
  //   cookies   the request's Cookie header: its "UserContext=" (else "sessionid=") value is
  //             the session part of the cache key; never logged nor written into an event.
  //   identity  a SID text to look the user up by (own SID or master account, the own SID
  //             winning), or empty.
  //   reportFailure  a directory read that fails writes an error event.
  //   filterKind     CADUserConfig::SetUserFilter's type, used when `identity` is empty and
  //             the kind is not 8; with an identity or kind 8 the form of `user` chooses.
  // The cache key is quodeck::directory::DirectoryCacheKey(user), so that dropping the logon
  // user's entries reaches these. Every value in the filter is escaped. S_OK and `value` on
  // success; on failure `value` is unchanged (E_INVALIDARG when `user` names no user).
  HRESULT GetADProperty(const std::string& user, const std::string& property, std::string& value,
                        const std::string& cookies, const std::string& identity, bool reportFailure,
                        DWORD filterKind);
  // The user's language from the directory ("msExchUserCulture", see LanguageFromCulture);
  // when the directory gives none, that of the browser's Accept-Language value
  // (GetBrowserLanguage). Arguments as GetADProperty's; no event on a failed read. Only a
  // cached value is taken unless the directory is known to answer (DirectoryReach::kAnswers):
  // a page's language is not worth a wait for a directory that may hang.
  bool DetectUserLanguage(const std::string& user, const std::string& acceptLanguage, std::string& code,
                          LANGID& langId, const std::string& cookies, const std::string& identity,
                          DWORD filterKind);

  std::int64_t GetNextCounter() override { return m_Counter.GetNext(); }
  void SetCounter(std::int64_t value) { m_Counter.Set(value); }
  bool CheckReservedNames(const ci_string& path) const { return CheckReservedPathNames(path, m_vecReservedPathNames); }
  // The validated file-encryption key; empty when none is configured or it is not 16
  // characters long (encryption is then refused).
  const std::string& FileEncryptionKey() const override { return m_strFileEncryptionKey; }
  // The per-install secret the password proofs are keyed with (never log it).
  const std::string& InstallSecret() const override { return m_strInstallSecret; }

  // ---- The rest of the handler's reader (ISettingsReader), over the settings snapshots ----
  bool ReadNumber(std::int32_t settingId, std::int32_t set, std::int32_t engine, std::int32_t& out) override;
  bool ReadText(std::int32_t settingId, std::int32_t set, std::int32_t engine, std::string& out) override;
  bool LookupNumber(std::int32_t settingId, std::int32_t set, std::int32_t engine, std::int32_t& out) override;
  bool LookupText(std::int32_t settingId, std::int32_t set, std::int32_t engine, std::string& out) override;
  bool GetEngineOptions(std::int32_t set, std::int32_t engine, platform::com::SafeArrayPtr& out) override;
  std::vector<std::int32_t> GetEngineSummaryIds(std::int32_t set) override;
  bool GetSettingsSetOfCriterion(std::int32_t criterionId, std::int32_t& set) override;
  bool GetSummaryResourceID(int key, int& stringId) const override;
  bool FindResourceLanguage(const std::string& code, LANGID& langId) const override;
  std::vector<std::pair<std::string, std::string>> SupportedLanguages() const override;
  std::string TempFolder() const override { return m_strTempFolder; }
  std::string ExtensionLogFile() const override { return m_strLogFile; }
  std::string CommonFilesPath() const override { return CommonFilesFolder(); }
  std::string ProductFolderPath() const override { return ProductFolder(); }
  std::string ExtensionModuleName() const override { return m_strModuleName; }
  bool SSLOffloaded() const override { return m_bSSLOffloaded; }
  std::vector<std::string> BlockedFileTypes() const override;
  bool IsAllowedPathName(const std::string& path) const override;
  DWORD ReportExtensionEvent(WORD eventType, DWORD eventId, const char* text) override;
  bool SingleSignOnLoaded() const override { return m_RSALoader.IsLoaded(); }

  std::string m_strTempFolder;
  std::string m_strLogFile;
  COWAADConfig m_OWAConfig;
  quodeck::directory::CZBCache m_Cache;
  std::string m_strDnsHostName;
  std::string m_strDnsFullName;
  std::vector<std::string> m_vecReservedPathNames;
  ResourceIdTable m_mapSummaryResID;
  ResourceIdTable m_mapErrorResID;
  std::string m_strVirtualFolder;

 private:
  bool InitializeCache();
  // GetADProperty's work; the directory is asked only while OWADirectoryReach() is `worstAsked`
  // or one before it (a cached value is taken whatever it is).
  HRESULT ReadADProperty(const std::string& user, const std::string& property, std::string& value,
                         const std::string& cookies, const std::string& identity, bool reportFailure,
                         DWORD filterKind, DirectoryReach worstAsked);
  void ReadFileEncryptionKey(const std::string& registryKey);
  void ReadDebugEwsCredentialsSwitch(const std::string& registryKey);
  bool SecretSettingAvailable(std::int32_t settingId) const {
    return m_bDebugEwsCredentials || !IsSecretSetting(settingId);
  }

  CRequestCounter m_Counter;
  std::string m_strFileEncryptionKey;
  std::string m_strInstallSecret;
  std::atomic<bool> m_bOWAConfigRead{false};
  // Guards m_OWAConfig's values once requests run: readers share it, ReadOWAAD takes it alone
  // only to put a successful read's values in. Taken after nothing else; while it is held only
  // the trace's own lock is taken.
  mutable std::shared_mutex m_OWAConfigLock;
  OWAConfigReader m_OWAReader;
  std::atomic<int> m_nOWAReadFailures{0};
  std::atomic<DirectoryReach> m_OWADirectoryReach{DirectoryReach::kAnswers};
  bool m_bBaseInitialized = false;  // the base's start result, for the start's read's trace line
  // The reader's thread and pacing; declared after everything ReadOWAAD uses, so that it is
  // destroyed (joined) first.
  quodeck::BackgroundRetry m_OWAReadRetry{kOWAConfigRetryInterval};
  bool m_bDebugEwsCredentials = false;
};

// The registry value (DWORD, under the product's key) that switches the debug EWS credentials
// on; any value but 0 is on.
inline constexpr const char* kDebugEwsCredentialsSwitch = "EnableDebugEwsCredentials";

// The process-wide object, made on first use under the singleton lock; null only when it could
// not be made (the next call tries again).
CQDGeneralSettings* GetGeneralSettings();
// Destroys the object (after Uninitialize, at the extension's termination).
void ReleaseGeneralSettings();

// The extension's settings object behind a request record: the extension puts its own there,
// which the handler reads only through ISettingsReader. Null without a record or settings.
inline CQDGeneralSettings* GeneralSettingsOf(const RequestInfo* request) {
  return request != nullptr ? static_cast<CQDGeneralSettings*>(request->pSettings) : nullptr;
}
