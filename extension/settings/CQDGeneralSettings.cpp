/*
 * Brings up and holds the shared settings object: server names, keys, cache, temporary folder,
 * event log and the OWA configuration. Init finds the server's names and then starts a background
 * reader, because ReadOWAAD uses those names without a lock. A read fills a record of its own,
 * copies the values under m_OWAConfigLock and then sets m_bOWAConfigRead, which the server checks
 * pass on with the lists. Uninitialize and the destructor stop the reader before they take
 * anything away. Other methods answer callers' questions about settings, user names, languages and
 * session keys.
 */
#include "extension/settings/CQDGeneralSettings.h"

#include <mutex>
#include <shared_mutex>
#include <optional>
#include <vector>
#include <new>

#include "common/CThreadTokenGuard.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/TextHelpers.h"
#include "abi/RSABridge.h"
#include "extension/settings/InstallSecret.h"
#include "extension/settings/LogSetup.h"
#include "extension/settings/SettingIds.h"
#include "platform/com/Variant.h"
#include "platform/config/PlatformConfig.h"
#include "platform/directory/LdapConnection.h"
#include "platform/registry/Store.h"
#include "platform/win32/ComputerName.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace {

constexpr std::size_t kFileEncryptionKeySize = 16;

// Guards the pointer, not the object behind it: whoever calls ReleaseGeneralSettings must be sure
// that no thread still uses what GetGeneralSettings returned.
std::mutex g_singletonLock;
CQDGeneralSettings* g_settings = nullptr;

}  // namespace

// Makes the object on first use and again after a release. Null means that no memory was left for
// it, so callers have to test the result.
CQDGeneralSettings* GetGeneralSettings() {
  std::lock_guard<std::mutex> lock(g_singletonLock);
  if (g_settings == nullptr) g_settings = new (std::nothrow) CQDGeneralSettings();
  return g_settings;
}

void ReleaseGeneralSettings() {
  // The pointer is taken under the lock and deleted outside it, because the destructor stops the
  // reader thread and that must not hold up callers of GetGeneralSettings. A second release
  // deletes null, which does nothing.
  CQDGeneralSettings* settings = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_singletonLock);
    settings = g_settings;
    g_settings = nullptr;
  }
  delete settings;
}

CQDGeneralSettings::CQDGeneralSettings() {
  m_dwInfoEventID = EVENT_ID_INIT_OK;
  m_dwErrorEventID = EVENT_ID_INIT_FAILED;
  m_dwMessageEventID = EVENT_ID_MESSAGE;
  InitErrorTables();
  InitReservedNames();
}

void CQDGeneralSettings::InitReservedNames() { m_vecReservedPathNames = {"AUX", "CON", "NUL", "PRN", "CLOCKS$", ".."}; }

// The callback is taken out only while it is still the one Init put there, so one set by other
// code stays.
CQDGeneralSettings::~CQDGeneralSettings() {
  // The reader writes the log and events: it ends before they go.
  StopOWAConfigurationReader();
  // The event writers must not reach an event log that is going away.
  if (LogControl.eventCallback.load() == &ReportEventText) LogControl.eventCallback.store(nullptr);
  SetLogEventLog(nullptr);
}

// Runs on after a failure: without the secret the result is false, yet the encryption key, the
// names and the debug switch are still read. The cache and the virtual folder depend on the result
// so far. A failed read of the key or of the folder setting is logged and leaves the result alone.
bool CQDGeneralSettings::Init(const char* eventSource, const char* moduleName, const char* resourceName,
                              const char* registryKey, int levels) {
  // Set before base::Initialize so that an error in it can already reach the event log.
  SetLogEventLog(&m_EventLog);
  LogControl.eventCallback.store(&ReportEventText);

  const bool baseResult = base::Initialize(eventSource, moduleName, resourceName, registryKey, levels);
  bool result = baseResult;

  if (result) {
    const std::filesystem::path var = platform::config::InstallRoot() / "var";
    if (!LoadOrCreateInstallSecret(var, m_strInstallSecret)) {
      LogPrint("[CQDGeneralSettings::Init] the per-install secret could not be created or read");
      ReportEventFormat(EVENTLOG_ERROR_TYPE, "The per-install secret in %s could not be created or read",
                        var.string().c_str());
      result = false;
    }
  }
  ReadFileEncryptionKey(registryKey != nullptr ? registryKey : "");

  // Neither the names nor the OWA reader change the result; while the configuration is unread
  // the file-share server check refuses every server. The start never waits for the directory:
  // the reader reads on a thread of its own.
  // The line "base::Init() ..., ReadOWAAD ..." is written when the start's read has ended.
  m_bBaseInitialized = baseResult;
  // The names come before the reader, which refuses to start without a host name. When no reader
  // starts, its thread cannot write the summary line, so both branches write it here.
  if (!GetComputerName()) {
    LogPrint("[CQDGeneralSettings::Init] GetComputerName failed");
    LogPrint("[CQDGeneralSettings::Init] base::Init() %s, ReadOWAAD FAILED.", baseResult ? "SUCCEEDED" : "FAILED");
  } else if (!StartOWAConfigurationReader()) {
    LogPrint("[CQDGeneralSettings::Init] base::Init() %s, ReadOWAAD FAILED.", baseResult ? "SUCCEEDED" : "FAILED");
  }

  ReadDebugEwsCredentialsSwitch(registryKey != nullptr ? registryKey : "");
  if (result) result = InitializeCache();

  m_strVirtualFolder.clear();
  if (result) {
    ci_string folder;  // "X-Quodeck" when the setting is missing
    if (!m_Handle.ReadSetting(ID_VIRTUAL_FOLDER, folder, SettingsSetId(0), EngineId(0))) {
      LogPrint("[CQDGeneralSettings::Init] Failed to read 'Quodeck Virtual folder name' setting. ID <%d>.",
               ID_VIRTUAL_FOLDER);
    }
    m_strVirtualFolder = folder.c_str();
  }
  LogPrint("[CQDGeneralSettings::Init] returned bRet <%s>", result ? "TRUE" : "FALSE");
  return result;
}

void CQDGeneralSettings::ReadFileEncryptionKey(const std::string& registryKey) {
  // An empty key stands for no encryption, so the old key goes first and a new one is stored only
  // if it has exactly 16 characters. One of 15 or 17 is refused like a missing one, not padded or
  // cut.
  m_strFileEncryptionKey.clear();
  std::optional<std::string> key =
      platform::registry::GetString(platform::registry::Hive::LocalMachine, registryKey, "FileEncryptionKey");
  if (key && key->size() == kFileEncryptionKeySize) {
    m_strFileEncryptionKey = *key;
    return;
  }
  // The key itself is never written anywhere.
  LogPrint("[CQDGeneralSettings::Init] FileEncryptionKey is %s: cached files are not encrypted",
           key ? "not 16 characters long" : "missing");
  ReportEventFormat(EVENTLOG_ERROR_TYPE, "FileEncryptionKey is %s; cached files cannot be encrypted",
                    key ? "not 16 characters long" : "missing");
}

void CQDGeneralSettings::ReadDebugEwsCredentialsSwitch(const std::string& registryKey) {
  std::optional<DWORD> value =
      platform::registry::GetDword(platform::registry::Hive::LocalMachine, registryKey, kDebugEwsCredentialsSwitch);
  m_bDebugEwsCredentials = value.has_value() && *value != 0;
  if (!m_bDebugEwsCredentials) return;
  // An administrator must know that lookups may run under another identity than the user's.
  LogPrint("[CQDGeneralSettings::Init] %s is on: the debug EWS credentials may be used", kDebugEwsCredentialsSwitch);
  LogEvent(EVENTLOG_WARNING_TYPE,
           "The diagnostic switch %s is on under HKEY_LOCAL_MACHINE\\%s: mailbox lookups may use the debug EWS "
           "credentials of the product settings instead of the user's own identity. Switch it off when the "
           "diagnosis is done.",
           kDebugEwsCredentialsSwitch, registryKey.c_str());
}

bool CQDGeneralSettings::GetDebugEwsCredentials(std::string& user, std::string& password, std::string& domain) {
  user.clear();
  password.clear();
  domain.clear();
  if (!m_bDebugEwsCredentials) return false;
  // One snapshot for the three values, so a reload cannot pair a user with another password.
  const std::shared_ptr<const CQDSettingsSnapshot> settings = m_Handle.Snapshot();
  settings->ReadSetting(ID_DEBUG_EWS_USER, user, SettingsSetId::General(), EngineId(0));
  settings->ReadSetting(ID_DEBUG_EWS_PASSWORD, password, SettingsSetId::General(), EngineId(0));
  settings->ReadSetting(ID_DEBUG_EWS_DOMAIN, domain, SettingsSetId::General(), EngineId(0));
  // The domain may stay empty; user and password must both be there. A user without a password
  // clears all three again, so a false result hands out no part of an account.
  if (user.empty() || password.empty()) {
    LogPrint("[CQDGeneralSettings::GetDebugEwsCredentials] the debug EWS user or password is not configured");
    user.clear();
    password.clear();
    domain.clear();
    return false;
  }
  return true;
}

// The result depends on the host name alone: when the full name cannot be read, that is logged and
// the search for the host name goes on. True therefore does not promise a value in
// m_strDnsFullName.
bool CQDGeneralSettings::GetComputerName() {
  // The fully qualified name: ask for its size, then read it.
  DWORD size = 0;
  std::vector<char> buffer;
  // Asking with a null buffer is expected to fail with ERROR_MORE_DATA and to set the size; any
  // other outcome, success included, is logged as a failure. GetLastError is read at once, before
  // another call can change it.
  BOOL ok = GetComputerNameExA(ComputerNameDnsFullyQualified, nullptr, &size);
  DWORD error = GetLastError();
  if (!ok && error == ERROR_MORE_DATA) {
    buffer.assign(static_cast<std::size_t>(size) + 1, '\0');
    DWORD room = static_cast<DWORD>(buffer.size());
    if (GetComputerNameExA(ComputerNameDnsFullyQualified, buffer.data(), &room)) {
      m_strDnsFullName = buffer.data();
      LogPrint("GetComputerName ComputerNameDnsFullyQualified %s", m_strDnsFullName.c_str());
    } else {
      error = GetLastError();
      LogPrintError(error, "Failed to get computer name ComputerNameDnsFullyQualified Error: %d",
                    static_cast<int>(error));
    }
  } else {
    LogPrintError(error, "Failed to get the size for computer name  Error: %d Ret %d", static_cast<int>(error), ok);
  }

  // The host name, into the same buffer when it fits (it normally does: it is the first label
  // of the full name).
  DWORD room = static_cast<DWORD>(buffer.size());
  // With no buffer from the first step, room is 0 and this call again asks for the size, which the
  // ERROR_MORE_DATA branch then uses. Otherwise the host name overwrites the full name, which
  // m_strDnsFullName has copied by now.
  ok = GetComputerNameExA(ComputerNameDnsHostname, buffer.empty() ? nullptr : buffer.data(), &room);
  error = GetLastError();
  if (!ok && error == ERROR_MORE_DATA) {
    std::vector<char> larger(static_cast<std::size_t>(room) + 1, '\0');
    DWORD largerRoom = static_cast<DWORD>(larger.size());
    if (GetComputerNameExA(ComputerNameDnsHostname, larger.data(), &largerRoom)) {
      m_strDnsHostName = larger.data();
      LogPrint("GetComputerName ComputerNameDnsHostname %s", m_strDnsHostName.c_str());
      return true;
    }
    error = GetLastError();
    LogPrintError(error, "Failed to get computer name ComputerNameDnsHostname Error: %d", static_cast<int>(error));
    return false;
  }
  if (ok && !buffer.empty() && buffer[0] != '\0') {
    m_strDnsHostName = buffer.data();
    LogPrintError(error, "GetComputerName ComputerNameDnsHostname %s Err: %d", m_strDnsHostName.c_str(),
                  static_cast<int>(error));
    return true;
  }
  LogPrintError(error, "Failed to get the size for computer name ComputerNameDnsHostname Error: %d Ret %d",
                static_cast<int>(error), ok);
  return false;
}

HRESULT CQDGeneralSettings::ReadOWAAD() {
  if (m_bOWAConfigRead.load()) return S_OK;
  CThreadTokenGuard guard;  // read as the process identity; the caller's token comes back at scope end
  // A record of its own: its bindings fill its own fields, which nobody reads meanwhile.
  COWAADConfig fresh;
  fresh.InitProperties();
  fresh.m_strServerName = platform::com::Utf8ToUtf16(m_strDnsHostName);
  HRESULT hr = S_OK;
  {
    // A directory that takes the connection and answers nothing holds each call this long, not
    // for platform.xml's limit (which a user's lookup keeps).
    platform::directory::ScopedCallTimeLimit limit(static_cast<int>(kOWAConfigCallTimeLimit.count()));
    // m_OWAReader, when set, takes the place of the directory read; both fill fresh and report by
    // HRESULT. The time limit ends with this block, so it covers the read and nothing after it.
    hr = m_OWAReader ? m_OWAReader(fresh) : fresh.ReadProperties(m_strDnsFullName);
  }
  // ERROR_DS_SERVER_DOWN alone counts as no answer; any other result, failure or success, is noted
  // as kAnswers.
  m_OWADirectoryReach.store(hr == HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN) ? DirectoryReach::kNoAnswer
                                                                          : DirectoryReach::kAnswers);
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "Reading OWA configuration failed 0x%x for %s %s", static_cast<unsigned>(hr),
                  m_strDnsHostName.c_str(), m_strDnsFullName.c_str());
    // The first failure is the administrator's news; the retries while the directory stays
    // down would only repeat it.
    if (m_nOWAReadFailures.fetch_add(1) == 0) {
      // fetch_add returns the count before this failure: 0 the first time, which writes the event,
      // then 1, 2 and so on, which leave it at the log line above.
      LogErrorEvent(static_cast<DWORD>(hr), EVENTLOG_ERROR_TYPE,
                    "Reading OWA configuration failed HR: 0x%x for FQDNS: %s, DNS: %s", static_cast<unsigned>(hr),
                    m_strDnsFullName.c_str(), m_strDnsHostName.c_str());
    }
    return hr;
  }
  {
    std::unique_lock<std::shared_mutex> lock(m_OWAConfigLock);
    // The values and the server name are copied separately, not the record as a whole, because the
    // bindings of fresh refer to its own fields and fresh ends with this call.
    static_cast<OWAADConfigValues&>(m_OWAConfig) = static_cast<const OWAADConfigValues&>(fresh);
    m_OWAConfig.m_strServerName = fresh.m_strServerName;
  }
  // Set after the copy. The server checks load this flag while they hold the shared lock, and the
  // copy needs the lock exclusively, so a check that sees true also sees the new lists.
  m_bOWAConfigRead.store(true);
  // A first read that succeeds reports nothing here. After three failures the count is 3, and this
  // event answers the error event written for the first of them.
  if (const int failures = m_nOWAReadFailures.load(); failures > 0) {
    LogPrint("Reading OWA configuration succeeded after %d failed reads", failures);
    ReportEventFormat(EVENTLOG_INFORMATION_TYPE,
                      "The OWA configuration was read after %d failed reads: documents from file shares and web "
                      "servers can be viewed again.",
                      failures);
  }
  return hr;
}

bool CQDGeneralSettings::StartOWAConfigurationReader() {
  // Without this server's names (a configuration fault the start logged) there is nothing to
  // look for; the names are set at the start only and read on the reader's thread without a
  // lock.
  if (m_strDnsHostName.empty()) {
    LogPrint("[CQDGeneralSettings::StartOWAConfigurationReader] no server name: the OWA configuration is not read");
    return false;
  }
  if (m_bOWAConfigRead.load() || m_OWAReadRetry.Running()) return true;
  // The earlier state is kept in before, so that a failed start can put it back and not leave
  // kFirstRead standing with no reader at work.
  const DirectoryReach before = m_OWADirectoryReach.exchange(DirectoryReach::kFirstRead);
  // True when no try has been made yet. The mutable lambda owns its copy and turns it off after
  // one summary line; a reader started later, with Tries() above 0, does not write that line
  // again.
  bool first = m_OWAReadRetry.Tries() == 0;
  const bool started = m_OWAReadRetry.Start([this, first]() mutable {
    const HRESULT hr = ReadOWAAD();
    if (first) {
      LogPrint("[CQDGeneralSettings::Init] base::Init() %s, ReadOWAAD %s.", m_bBaseInitialized ? "SUCCEEDED" : "FAILED",
               SUCCEEDED(hr) ? "SUCCEEDED" : "FAILED");
      first = false;
    }
    return SUCCEEDED(hr);
  });
  if (started) {
    LogPrint("[CQDGeneralSettings::StartOWAConfigurationReader] the OWA configuration is read in the background");
    return true;
  }
  m_OWADirectoryReach.store(before);
  if (m_bOWAConfigRead.load()) return true;  // a reader that ran before read it
  LogPrint("[CQDGeneralSettings::StartOWAConfigurationReader] no thread could be made to read the OWA configuration");
  ReportEventFormat(EVENTLOG_ERROR_TYPE,
                    "The OWA configuration cannot be read: no thread could be started to read it. Documents from "
                    "file shares and web servers cannot be viewed until the server is started again.");
  return false;
}

bool CQDGeneralSettings::OWAConfigurationReady() {
  if (m_bOWAConfigRead.load()) return true;
  m_OWAReadRetry.Nudge();
  return false;
}

bool CQDGeneralSettings::CheckUNCAccessServer(const ci_string& server) const {
  // The shared lock lets checks run side by side and keeps ReadOWAAD from replacing the lists
  // during the comparison. The flag goes along so that unread lists can be told apart from lists
  // that do not name this server.
  std::shared_lock<std::shared_mutex> lock(m_OWAConfigLock);
  return ::CheckUNCAccessServer(server, m_OWAConfig.m_vecRemoteDocumentsBlockedServers,
                                m_OWAConfig.m_vecRemoteDocumentsAllowedServers,
                                m_OWAConfig.m_nRemoteDocumentsActionForUnknownServers, m_bOWAConfigRead.load());
}

bool CQDGeneralSettings::IsExplicitlyAllowedServer(const ci_string& server) const {
  // The lists as they are, with every server in neither refused.
  std::shared_lock<std::shared_mutex> lock(m_OWAConfigLock);
  // The -1 takes the place of the configured action for unknown servers. A server in neither list
  // may pass CheckUNCAccessServer when the configuration lets unknown ones in, but does not pass
  // here.
  return ::CheckUNCAccessServer(server, m_OWAConfig.m_vecRemoteDocumentsBlockedServers,
                                m_OWAConfig.m_vecRemoteDocumentsAllowedServers, -1, m_bOWAConfigRead.load());
}

bool CQDGeneralSettings::InitializeCache() {
  if (!m_Cache.Init()) {
    LogPrint("CQDGeneralSettings::InitializeCache failed to instantiate the Cache Object");
    return false;
  }
  if (!m_Cache.CreateCache()) {
    LogPrint("CQDGeneralSettings::InitializeCache CreateCache failed");
    return false;
  }
  return true;
}

bool CQDGeneralSettings::LoadSettings(const char* moduleName, const char* resourceName, std::string& errorText,
                                      int levels) {
  // A failed base load has written its event, and the extension does not start: no temporary
  // folder is made then. Without the module path it would lie relative to the working
  // directory (at the file-system root when that is "/").
  if (!base::LoadSettings(moduleName, resourceName, errorText, levels)) return false;
  std::string temp;
  m_Handle.ReadSetting(ID_TEMP_PATH, temp, SettingsSetId::General(), EngineId(0));
  if (temp.empty()) {
    // No separator is added, so m_strModuleFolder has to end with one: "/opt/app/" gives
    // "/opt/app/Temp".
    temp = m_strModuleFolder + "Temp";
    LogPrint("%s %s", " No Temp Directory found associate a default one", temp.c_str());
  }
  m_strTempFolder = temp;
  std::error_code ec;
  if (!std::filesystem::is_directory(m_strTempFolder, ec)) {
    HRESULT hr = CreateFolderPath(m_strTempFolder);
    if (FAILED(hr)) {
      LogPrintError(static_cast<DWORD>(hr), "%s %s", " Can not create Temp Directory", m_strTempFolder.c_str());
      return false;
    }
  }
  return true;
}

bool CQDGeneralSettings::Uninitialize() {
  StopOWAConfigurationReader();
  m_vecReservedPathNames.clear();
  m_mapErrorResID.clear();
  m_mapSummaryResID.clear();
  return base::Uninitialize();
}

void CQDGeneralSettings::InitLog(const char* moduleName, int settingsSet) {
  LogSetupContext context;
  // The handle, the log library and the log file go in as addresses, so ::InitLog works on this
  // object's own members, not on copies. Without the "::" the call would find this member function
  // instead.
  context.handle = &m_Handle;
  context.commonFiles = m_strCommonFiles;
  context.productFolder = m_strProductFolder;
  context.moduleName = m_strModuleName;
  context.logLibrary = &m_LogLibrary;
  context.logFile = &m_strLogFile;
  ::InitLog(context, moduleName, settingsSet);
}

// The three overloads differ in the type of out and in the log text. When SecretSettingAvailable
// says no, the handle is not read, out keeps the caller's value and the log line names the ids,
// not a value.
bool CQDGeneralSettings::GetSettingFromID(std::int32_t settingId, std::int32_t& out, SettingsSetId set,
                                          EngineId engine) {
  if (SecretSettingAvailable(settingId)) return m_Handle.ReadSetting(settingId, out, set, engine);
  LogPrint("GetSettingFromID int failed ID %d, SettingID %d, EngineID %d", settingId, set.value, engine.value);
  return false;
}

bool CQDGeneralSettings::GetSettingFromID(std::int32_t settingId, ci_string& out, SettingsSetId set,
                                          EngineId engine) {
  if (SecretSettingAvailable(settingId)) return m_Handle.ReadSetting(settingId, out, set, engine);
  LogPrint("GetSettingFromID ci_string failed ID %d, SettingID %d, EngineID %d", settingId, set.value, engine.value);
  return false;
}

bool CQDGeneralSettings::GetSettingFromID(std::int32_t settingId, std::string& out, SettingsSetId set,
                                          EngineId engine) {
  if (SecretSettingAvailable(settingId)) return m_Handle.ReadSetting(settingId, out, set, engine);
  LogPrint("GetSettingFromID string failed ID %d, SettingID %d, EngineID %d", settingId, set.value, engine.value);
  return false;
}

// True means that the extension is not banned: the answer of IsBanned is turned round.
bool CQDGeneralSettings::CheckBanned(const ci_string& extension, SettingsSetId set, EngineId engine) {
  // IsBanned looks at setting 22 and the set's list itself.
  return !m_Handle.IsBanned(extension, set, engine);
}

// Asks the RSA library who is logged on: check that it is loaded, initialise it with context, then
// get the name. user is set on the two ways that return true and left alone on the others.
bool CQDGeneralSettings::RSAUserName(void* context, const char* instanceId, const char* cookie, const char* logonUser,
                                     const char* clientAddress, const char* userAgent, std::string& user) {
  auto text = [](const char* value) { return value != nullptr ? value : ""; };
  if (!m_RSALoader.IsLoaded() || m_RSALoader.RSACookieInitializeExtNoMFC == nullptr ||
      m_RSALoader.RSAGetUserName == nullptr) {
    m_EventLog.Report(EVENTLOG_ERROR_TYPE, 0, EVENT_ID_MESSAGE, 0, nullptr,
                      "Single Sign On is enabled in Quodeck but dlls are missing from System32. If you have RSA SSO "
                      "configured on the machine please check if ZB_RSALoad.dll and rsacookieapi.dll is in System32",
                      nullptr);
    LogPrint("RSAUserName called but RSA is not loaded. XML settings are misconfigured or RSA missing files");
    return false;
  }
  int code = m_RSALoader.RSACookieInitializeExtNoMFC(context);
  if (code != RSA_OK) {
    LogPrint("RSACookieInitializeExtNoMFC failed to initialize error %d", code);
    if (code == RSA_NOT_PROTECTED) {
      LogPrint("RSACookieInitializeExtNoMFC failed assume Remote User name is the valid user %s", text(logonUser));
      // After RSA_NOT_PROTECTED the logonUser passed in is taken as it is; a null one leaves user
      // empty.
      user = text(logonUser);
      return true;
    }
    LogEvent(EVENTLOG_ERROR_TYPE, "Quodeck failed to initialize RSA API error %d", code);
    return false;
  }
  char* name = m_RSALoader.RSAGetUserName(text(instanceId), text(cookie), text(logonUser), text(clientAddress),
                                          text(userAgent));
  if (name != nullptr) {
    user = name;
    LogPrint("RSAGetUserName got %s", name);
    if (m_RSALoader.RSAFreeMemory != nullptr) m_RSALoader.RSAFreeMemory(name);
    return true;
  }
  int error = m_RSALoader.RSAGetLastError != nullptr ? m_RSALoader.RSAGetLastError() : 0;
  LogPrint("RSAGetUserName got NULL error %d", error);
  // The result is false either way; the test picks how the failure is reported. A request without
  // the RSA cookie but with a logon user gets a log line, any other an error event.
  if (std::string(text(cookie)).find(kRSACookieName) == std::string::npos && text(logonUser)[0] != '\0') {
    LogPrint("RSAGetUserName assumed RSA doesn't protect the X-Quodeck folder %d", error);
  } else {
    LogEvent(EVENTLOG_ERROR_TYPE, "Quodeck extension failed to get user name  from RSA API error %d", error);
  }
  return false;
}

bool CQDGeneralSettings::LanguageFromCulture(const std::string& culture, std::string& code, LANGID& langId) const {
  code = "en";
  langId = 9;
  std::string value = culture;
  // Has to run before text is made, which needs the shortened value: "de-DE,en" becomes "de-DE".
  FindLanguageID(value, langId);  // cuts the value at its first ","
  ci_string text(value.c_str());
  for (const auto& [tag, resourceCode] : m_vecSupportedLanguages) {
    // A tag matches as a prefix, so "de" takes "de-DE". The first match in table order wins: a
    // longer tag such as "zh-TW" has to stand before "zh", and an empty tag matches everything and
    // hides the entries after it.
    if (tag.empty() || (text.size() >= tag.size() && text.compare(0, tag.size(), tag.c_str()) == 0)) {
      code = resourceCode;
      return true;
    }
  }
  return false;
}

std::string CQDGeneralSettings::DirectorySessionKey(const std::string& cookies, const std::string& userPart) {
  // Takes the first of three that is not empty: the UserContext cookie, the sessionid cookie, then
  // userPart. With "a=1;sessionid=s7" the key is "s7". If userPart is empty as well, so is the
  // key.
  std::string key = GetNextToken(cookies, "UserContext=", ";", 0);
  if (key.empty()) {
    LogPrint("[CQDGeneralSettings::GetADProperty] Warning!: couldn't retrieve cookie or the cookie (%s) value is empty",
             "UserContext=");
    key = GetNextToken(cookies, "sessionid=", ";", 0);
  }
  if (key.empty()) {
    LogPrint("[CQDGeneralSettings::GetADProperty] Warning!: couldn't retrieve cookie or the cookie (%s) value is empty",
             "sessionid=");
    key = userPart;
  }
  return key;
}
