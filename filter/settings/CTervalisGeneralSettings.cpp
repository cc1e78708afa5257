/*
 * Starts and stops the filter's process-wide settings object and serves the lookups that rest on
 * it. Init installs the event writer before the base and the caches, so their failures can reach
 * the event log; Term destroys the caches before it takes the base down. Items are read from the
 * handle's snapshot, and a missing item leaves the caller's preset value in place as the default.
 * The free callback functions reach the object through an atomic pointer or the singleton getter.
 * Log set-up puts the log mode at 0 while it changes the log's parts, then restores it.
 */
#include "filter/settings/CTervalisGeneralSettings.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "abi/Scrivet.h"
#include "common/CSecurityAccess.h"
#include "common/EventWriter.h"
#include "common/Log.h"
#include "common/LogFiles.h"
#include "common/LogSinks.h"
#include "common/TextHelpers.h"
#include "common/TrustedFrontEnds.h"
#include "directory/DirectoryCacheKey.h"
#include "filter/settings/ItemIds.h"
#include "platform/com/Variant.h"
#include "platform/directory/DomainInfo.h"
#include "platform/security/Token.h"
#include "platform/win32/ComputerName.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "platform/win32/OsVersion.h"
#include "platform/win32/Process.h"

namespace {

constexpr char kProductName[] = "Zorbane Tervalis";
constexpr char kModuleName[] = "Tervalis.dll";
constexpr char kResourceName[] = "TervalisRes.dll";
constexpr char kRegistryKey[] = "SOFTWARE\\Zorbane\\Common Files";
// The module lies in <base>/bin/x64/: its base folder is two levels up.
constexpr int kModuleLevels = 2;

constexpr char kHiddenMessageCacheName[] = "HiddenMessage";
constexpr char kADUserCacheName[] = "ADUserConfig";


// Values of the log target item: 1 selects WriteLogShared, 2 selects WriteLogFile. Any other
// number leaves the log callback and the size limit as they were.
constexpr std::int32_t kTargetShared = 1;
constexpr std::int32_t kTargetFile = 2;

constexpr DWORD kTokenQuerySource = 0x0010;

// The settings object whose event log the installed event writer reaches.
std::atomic<CTervalisGeneralSettings*> g_eventSettings{nullptr};

// The criteria's error events (CCriteriaSettings.h) go to the singleton's event log.
void WriteCriteriaEvent(DWORD code, WORD eventType, const std::string& text) {
  // Goes through the getter and not g_eventSettings, so a criteria event is reported also before
  // Init has run.
  GetTervalisGeneralSettings()->ReportErrorText(code, eventType, text);
}

DWORD WriteFilterEvent(WORD eventType, const char* text) {
  // Loaded once, so the null test and the call below use the same pointer. It is null before Init
  // and after the destructor has cleared it; the event is then dropped with
  // ERROR_INVALID_PARAMETER.
  CTervalisGeneralSettings* settings = g_eventSettings.load();
  if (settings == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
  settings->FilterEventLogCallback(eventType, text);
  return ERROR_SUCCESS;
}

// A null name gives an empty text, which lets the domain trace print absent names without a test
// at each call.
std::string Utf8OfWide(const WCHAR* text) {
  return text == nullptr ? std::string() : platform::com::Utf16ToUtf8(text);
}

}  // namespace

CTervalisGeneralSettings::CTervalisGeneralSettings() {
  // The filter's writers report with the message id from the start, also before Init.
  m_dwMessageEventID = kEventMessage;
  // The installed writer calls GetTervalisGeneralSettings, so nothing in this constructor may
  // raise a criteria event: the call would enter the initialization of the same static object
  // again.
  tervalis::InstallCriteriaEventWriter(&WriteCriteriaEvent);
}

CTervalisGeneralSettings::~CTervalisGeneralSettings() {
  // The event writer must not reach an event log that is going away.
  CTervalisGeneralSettings* self = this;
  // The exchange succeeds only when this object is the registered one, and the writer is removed
  // only while it is still WriteFilterEvent. An object that never ran Init, or a writer installed
  // later by somebody else, is thus left alone.
  if (g_eventSettings.compare_exchange_strong(self, nullptr) && LogControl.eventCallback.load() == &WriteFilterEvent) {
    quodeck::InstallEventWriter(nullptr);
  }
}

// Both limits are in-out: the caller puts its defaults in, and a missing item leaves them
// untouched. The two items are independent, so one can be configured while the other keeps its
// default.
void CTervalisGeneralSettings::ReadCacheLimits(const char* caller, std::int32_t maxItemsId, std::int32_t& maxItems,
                                               std::int32_t lifetimeId, std::int32_t& lifetime) {
  if (!m_Handle.Snapshot()->ReadItem(maxItemsId, maxItems)) {
    LogPrint("%s could find ID_MAX_CACHE_ITEMS use %d as default", caller, static_cast<int>(maxItems));
  }
  if (!m_Handle.Snapshot()->ReadItem(lifetimeId, lifetime)) {
    LogPrint("%s could find ID_CACHE_LIFETIME use %d minutes as default", caller, static_cast<int>(lifetime));
  }
}

// The version and process traces at the end run also when the base did not start or a cache could
// not be made, so a false result still leaves them in the log.
bool CTervalisGeneralSettings::Init() {
  m_dwInfoEventID = kEventInitialized;
  m_dwErrorEventID = kEventInitFailed;
  m_dwMessageEventID = kEventMessage;
  // The libraries below (cache client, directory) write their events through this object.
  g_eventSettings.store(this);
  // The object pointer is stored first: a writer called while it is still null would drop its
  // text.
  quodeck::InstallEventWriter(&WriteFilterEvent);

  m_PageCharSet.Init();
  GetAppPoolName(m_strAppPoolName);

  bool result = base::Initialize(kProductName, kModuleName, kResourceName, kRegistryKey, kModuleLevels);
  if (result) {
    result = GetComputerName();
    LogProcessUser();

    std::string fragments;
    // A missing or empty item keeps the list as it stands. Otherwise the list is replaced: "/a;/b"
    // gives the two fragments "/a" and "/b", held as ci_string so that they compare without regard
    // to case.
    if (m_Handle.Snapshot()->ReadItem(tervalis::item::kPassThroughUrls, fragments) && !fragments.empty()) {
      m_vecPassThroughUrls.clear();
      SplitString(ci_string(fragments.c_str()), ";", m_vecPassThroughUrls);
    }
    m_vecTrustedFrontEnds = ReadTrustedFrontEnds();

    // The two failures differ. When this cache's Init fails, start-up goes on and the AD user
    // cache decides the result; when CreateCache fails, the result is false and the AD user cache
    // is not created.
    if (m_HiddenMessageCache.Init()) {
      std::int32_t maxItems = 3000;
      std::int32_t lifetime = 30;
      ReadCacheLimits("CTervalisGeneralSettings::Init", tervalis::item::kCacheMaxItems, maxItems, tervalis::item::kCacheLifetime, lifetime);
      m_strHiddenMessageCacheName = kHiddenMessageCacheName;
      if (!m_HiddenMessageCache.CreateCache(m_strHiddenMessageCacheName, static_cast<unsigned>(maxItems),
                                            static_cast<unsigned>(lifetime))) {
        LogPrint("CTervalisGeneralSettings::Init CreateCache failed");
        result = false;
      } else {
        result = InitializeADUserCache();
      }
    } else if (result) {
      result = InitializeADUserCache();
    }
  }

  OSVERSIONINFOA version{};
  // GetVersionExA fails unless the structure's size is filled in before the call.
  version.dwOSVersionInfoSize = sizeof(version);
  if (GetVersionExA(&version)) {
    m_dwOSMajorVersion = version.dwMajorVersion;
    LogPrint("Version %d.%d Build: %d, Platform: %d SP: %s", static_cast<int>(version.dwMajorVersion),
             static_cast<int>(version.dwMinorVersion), static_cast<int>(version.dwBuildNumber),
             static_cast<int>(version.dwPlatformId), version.szCSDVersion);
  } else {
    const DWORD error = GetLastError();
    LogPrintError(error, "GetVersionEx failed %d", static_cast<int>(error));
    result = false;
  }
  LogPrint("Process ID %d, APP POOL %s", static_cast<int>(GetCurrentProcessId()), m_strAppPoolName.c_str());

  std::int32_t traceDomain = 0;
  // The directory queries run only when the item is exactly 1. Their result is ignored, so an
  // unreachable domain controller does not fail the start.
  if (m_bInitialized && m_Handle.Snapshot()->ReadItem(tervalis::item::kTraceDomain, traceDomain) && traceDomain == 1) LogDomainInfo();
  return result;
}

// Every step runs even when an earlier one failed; the failures are only gathered into the result.
bool CTervalisGeneralSettings::Term() {
  m_HiddenMessageCache.DestroyCache(m_strHiddenMessageCacheName);
  m_ADUserCache.DestroyCache(kADUserCacheName);
  bool shutDown = true;
  HRESULT hr = m_HiddenMessageCache.Shutdown();
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "CTervalisGeneralSettings::Term Shutdown cache failed 0x%x",
                  static_cast<unsigned>(hr));
    shutDown = false;
  }
  hr = m_ADUserCache.Shutdown();
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "CTervalisGeneralSettings::Term Shutdown AD cache failed 0x%x",
                  static_cast<unsigned>(hr));
    shutDown = false;
  }
  // Called in its own statement: placed after shutDown in the && it would be skipped when a cache
  // failed to shut down.
  const bool result = base::Uninitialize();
  return result && shutDown;
}

// The integer argument is ignored; the log level comes from the settings item.
void CTervalisGeneralSettings::InitLog(const char* moduleName, int) { InitializeLogging(moduleName); }

bool CTervalisGeneralSettings::InitializeLogging(const char* moduleName) {
  std::int32_t level = 0;
  std::int32_t target = kTargetShared;
  // The default of 1048576 KB becomes 1048576 * 1024 = 1073741824 bytes, which still fits a 32-bit
  // int.
  std::int32_t sizeKB = 1048576;
  m_Handle.Snapshot()->ReadItem(tervalis::item::kLogLevel, level);
  m_Handle.Snapshot()->ReadItem(tervalis::item::kLogTarget, target);
  m_Handle.Snapshot()->ReadItem(tervalis::item::kLogSizeKB, sizeKB);
  // Levels 1 and 10 turn storing on; every other level, also the default 0, leaves the log off.
  const std::int32_t mode = (level == 1 || level == 10) ? LOG_MODE_STORE : 0;
  // The log stays off while its sink, size, lock and path change.
  LogControl.mode.store(0);
  // Level 10 stores too, but keeps the callback and size limit already in force; only the library,
  // lock and path steps below apply to it.
  if (level != 10 && (target == kTargetFile || target == kTargetShared)) {
    SetLogCallback(target == kTargetFile ? &WriteLogFile : &WriteLogShared);
    if (target == kTargetShared) LogControl.owner.store(1);
    // 2097152 KB and more do not fit the size; such a value is not applied.
    if (sizeKB > 0 && sizeKB < 2097152) SetMaxLogSize(sizeKB * 1024);
  }
  LogControl.mode.store(mode);
  return LoadLoggingLibrary(moduleName, target);
}

// Returns true in every case: without the library, a shared lock or a valid path the log goes on
// with what it has.
bool CTervalisGeneralSettings::LoadLoggingLibrary(const char* moduleName, std::int32_t target) {
  const std::string module = moduleName != nullptr ? moduleName : "";
  std::int32_t option = 1;
  m_Handle.Snapshot()->ReadItem(tervalis::item::kLogLibraryOption, option);
  // The exchange switches the log off and remembers the mode in one step; the end of the method
  // puts that mode back.
  const std::int32_t mode = LogControl.mode.exchange(0);

  if (!LoadLogLibrary(m_strCommonFiles, m_LogLibrary)) {
    // Goes to the event log, because the log itself is switched off at this point.
    LogFilterEvent(EVENTLOG_ERROR_TYPE, "The logging library %s could not be loaded; the log is not shared",
                   (m_strCommonFiles + "bin/" + kScrivetLibraryName).c_str());
  }

  std::int32_t perModule = 0;
  std::string configuredName;
  std::string fileName;
  bool lockRequested = false;
  // The file name is chosen in this order: a name made from the module, then the configured name,
  // then the common file. A non-zero per-module item therefore overrides a configured name.
  if (m_Handle.Snapshot()->ReadItem(tervalis::item::kLogPerModule, perModule) && perModule != 0) {
    LogControl.owner.store(1);
    fileName = LogNameOfModule(module);
    // The lock is requested under the module name, the same text the file name is made from, so
    // writers of one such file ask for one lock.
    lockRequested = RequestSharedLogLock(m_LogLibrary, module.c_str(), option);
  } else if (m_Handle.Snapshot()->ReadItem(tervalis::item::kLogFileName, configuredName) && !configuredName.empty()) {
    fileName = SafeLogFileName(configuredName);
    if (target == kTargetShared) {
      // With the shared target the lock carries the product folder, so modules of one product
      // folder that write the configured file ask for the same lock. With the file target it
      // carries the module name.
      lockRequested = RequestSharedLogLock(m_LogLibrary, m_strProductFolder.c_str(), option);
    } else if (target == kTargetFile) {
      lockRequested = RequestSharedLogLock(m_LogLibrary, module.c_str(), option);
    }
  } else {
    fileName = "ZBCommonLog.log";
    // Several modules can write the common file, so each marks its lines with its name, as in
    // "[Tervalis.dll] ".
    SetProductTag("[" + module + "] ");
    lockRequested = RequestSharedLogLock(m_LogLibrary, nullptr, option);
  }
  // Reached when the request failed, and also when a configured file name meets a target that is
  // neither 1 nor 2, for which no lock was requested.
  if (!lockRequested) UseProcessLocalLogLock();

  std::string folder;
  std::string path;
  m_Handle.Snapshot()->ReadItem(tervalis::item::kLogFolder, folder);
  // When no path can be built, the path in force stays.
  if (BuildLogPath(folder, "", fileName, path)) SetLogPath(path);
  LogControl.mode.store(mode);
  return true;
}

bool CTervalisGeneralSettings::GetComputerName() {
  DWORD size = 0;
  BOOL ok = GetComputerNameExA(ComputerNameDnsHostname, nullptr, &size);
  DWORD error = GetLastError();
  // Asking with no buffer is expected to fail with ERROR_MORE_DATA and to set the size; success or
  // any other error means that no usable size came back.
  if (ok || error != ERROR_MORE_DATA) {
    LogPrint("CTervalisGeneralSettings::Init failed to get the size for computer name  Error: %d Ret %d",
             static_cast<int>(error), ok);
    return false;
  }
  // The size includes the closing null: a name of 7 characters gives 8, hence a buffer of 16
  // zeroed bytes.
  std::vector<char> buffer(static_cast<std::size_t>(size) * 2, '\0');
  DWORD room = static_cast<DWORD>(buffer.size());
  if (!GetComputerNameExA(ComputerNameDnsHostname, buffer.data(), &room)) {
    error = GetLastError();
    LogPrint("CTervalisGeneralSettings::Init failed to get computer name Error: %d", static_cast<int>(error));
    return false;
  }
  m_strComputerName = buffer.data();
  LogPrint("GetComputerName %s", m_strComputerName.c_str());
  return true;
}

bool CTervalisGeneralSettings::GetAppPoolName(std::string& name) {
  // IIS sets this variable in its worker processes. In another process it is missing, and the name
  // stays untouched.
  const char* value = std::getenv("APP_POOL_ID");
  if (value == nullptr) return false;
  name = value;
  return true;
}

void CTervalisGeneralSettings::LogProcessUser() {
  CSecurityAccess access;
  std::string account;
  DWORD rc = access.GetProcessUser(account);
  LogPrintError(rc, "Process User: %s Domain: %s", account.c_str(), "");

  std::string user;
  std::string domain;
  std::string sid;
  HANDLE token = nullptr;
  // TRUE makes the access check use the process's identity, so the token can be opened even when
  // the impersonated user has no right to it.
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | kTokenQuerySource, TRUE, &token)) {
    rc = access.GetTokenUserAndClose(user, domain, sid, token);
  } else {
    // A thread that does not impersonate ends here with ERROR_NO_TOKEN, and the trace shows empty
    // names.
    rc = GetLastError();
  }
  LogPrintError(rc, "Thread User: %s Domain: %s SID: %s", user.c_str(), domain.c_str(), sid.c_str());
}

bool CTervalisGeneralSettings::LogDomainInfo() {
  BYTE* buffer = nullptr;
  DWORD rc = DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &buffer);
  if (rc != ERROR_SUCCESS) {
    LogPrintError(rc, "DsRoleGetPrimaryDomainInformation failed %d", static_cast<int>(rc));
    return false;
  }
  if (buffer == nullptr) return true;
  const auto* role = reinterpret_cast<const DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(buffer);
  // The names and the GUID are copied because the role buffer is freed before the controller
  // lookup uses them.
  const std::string dnsDomain = Utf8OfWide(role->DomainNameDns);
  const DS_GUID guid = role->DomainGuid;
  LogPrint("Primary Domain DNS: %s", dnsDomain.c_str());
  LogPrint("DomainForestName: %s", Utf8OfWide(role->DomainForestName).c_str());
  DsRoleFreeMemory(buffer);

  auto traceController = [](const DOMAIN_CONTROLLER_INFOA& dc, bool withForest) {
    LogPrint("Site: %s", dc.DcSiteName != nullptr ? dc.DcSiteName : "");
    LogPrint("ClientSiteName: %s", dc.ClientSiteName != nullptr ? dc.ClientSiteName : "");
    LogPrint("Domain: %s", dc.DomainName != nullptr ? dc.DomainName : "");
    LogPrint("DomainControllerAddress: %s", dc.DomainControllerAddress != nullptr ? dc.DomainControllerAddress : "");
    LogPrint("DomainControllerName: %s", dc.DomainControllerName != nullptr ? dc.DomainControllerName : "");
    if (withForest) LogPrint("DnsForestName: %s", dc.DnsForestName != nullptr ? dc.DnsForestName : "");
  };

  DOMAIN_CONTROLLER_INFOA* dc = nullptr;
  // An empty DNS name is passed as null, which asks for the computer's own domain.
  rc = DsGetDcNameA(nullptr, dnsDomain.empty() ? nullptr : dnsDomain.c_str(), &guid, nullptr, DS_GC_SERVER_REQUIRED,
                    &dc);
  if (rc != ERROR_SUCCESS) {
    LogPrint("Get default GC DsGetDcNameA failed for %d", static_cast<int>(rc));
    return false;
  }
  traceController(*dc, false);
  // Copied before the buffer that holds it is freed; the enumeration below needs it.
  const std::string foundDomain = dc->DomainName != nullptr ? dc->DomainName : "";
  NetApiBufferFree(dc);

  HANDLE enumeration = nullptr;
  rc = DsGetDcOpenA(foundDomain.c_str(), DS_NOTIFY_AFTER_SITE_RECORDS, nullptr, nullptr, nullptr,
                    DS_GC_SERVER_REQUIRED, &enumeration);
  if (rc != ERROR_SUCCESS) {
    LogPrint("DsGetDcOpen failed %d", static_cast<int>(rc));
    return false;
  }
  // Ends on the first result that is neither a server nor the site mark. ERROR_NO_MORE_ITEMS is
  // the normal end; another error is traced, and the method still returns true.
  for (;;) {
    ULONG count = 0;
    void* addresses = nullptr;
    char* host = nullptr;
    rc = DsGetDcNextA(enumeration, &count, &addresses, &host);
    if (rc == ERROR_SUCCESS) {
      LogPrint("Server: %s", host);
      DOMAIN_CONTROLLER_INFOA* server = nullptr;
      // The host as first argument makes that server process the call, so the trace shows its own
      // answer. A server that fails is traced and the enumeration goes on.
      const DWORD found = DsGetDcNameA(host, nullptr, nullptr, nullptr, DS_GC_SERVER_REQUIRED, &server);
      if (found == ERROR_SUCCESS) {
        traceController(*server, true);
        NetApiBufferFree(server);
      } else {
        LogPrint("DsGetDcNameA failed for %s %d", host, static_cast<int>(found));
      }
      NetApiBufferFree(host);
    } else if (rc == ERROR_FILEMARK_DETECTED) {
      // Not an end: DS_NOTIFY_AFTER_SITE_RECORDS asks for this mark after the site's own
      // controllers, and the remaining ones follow.
      LogPrint("End of site-specific domain controllers");
    } else {
      if (rc != ERROR_NO_MORE_ITEMS) LogPrint("DsGetDcNext failed %d", static_cast<int>(rc));
      break;
    }
  }
  DsGetDcCloseW(enumeration);
  return true;
}

// False both when the cache object cannot start and when the cache cannot be created; Init takes
// this value as its own result.
bool CTervalisGeneralSettings::InitializeADUserCache() {
  LogPrint("InitializeADUserCache starts");
  bool created = false;
  if (!m_ADUserCache.Init()) {
    LogPrint("CTervalisGeneralSettings::InitializeCache failed to instantiate the Cache Object");
  } else {
    std::int32_t maxItems = 3000;
    // Without item 61 the entries live 60 minutes, the lifetime every deliverable gives the
    // shared "ADUserConfig" cache.
    std::int32_t lifetime = 60;
    ReadCacheLimits("CTervalisGeneralSettings::InitializeADUserCache", tervalis::item::kADCacheMaxItems, maxItems,
                    tervalis::item::kADCacheLifetime, lifetime);
    created = m_ADUserCache.CreateCache(kADUserCacheName, static_cast<unsigned>(maxItems),
                                        static_cast<unsigned>(lifetime));
    if (!created) LogPrint("CTervalisGeneralSettings::InitializeCache CreateCache failed");
  }
  LogPrint("InitializeADUserCache ends");
  return created;
}

// `user` is changed in place: past the format checks it holds the canonical key, also when the
// invalidation fails. A refused name is left as it came.
bool CTervalisGeneralSettings::InvalidateADUserCache(ci_string& user) {
  LogPrint("[CTervalisGeneralSettings::InvalidateADUserCache] begins");
  bool result = false;
  if (user.empty()) {
    LogPrint("[CTervalisGeneralSettings::InvalidateADUserCache] Username is empty.");
  } else if (user.find('\\') != ci_string::npos && user.back() == '\\') {
    // A name such as "CORP\" has a domain but no account, so no user's key can be made from it.
    LogPrint("[CTervalisGeneralSettings::InvalidateADUserCache] got an invalid Username format %s", user.c_str());
  } else {
    // Every deliverable keeps a user's directory values under the one canonical key of the
    // logon user, so dropping it here also reaches what the extension stored.
    user = quodeck::directory::DirectoryCacheKey(user.c_str()).c_str();
    LogPrint("[CTervalisGeneralSettings::InvalidateADUserCache] Invalidate user cache, User: %s", user.c_str());
    result = m_ADUserCache.InvalidateItem(user.c_str());
  }
  LogPrint("[CTervalisGeneralSettings::InvalidateADUserCache] Invalidate user cache %s for User: %s",
           result ? "SUCCEEDED" : "FAILED", user.c_str());
  return result;
}

// False for a null `value`; otherwise the result is that of the lookup in the settings file in
// force.
bool CTervalisGeneralSettings::GetSWSettingInt(std::int32_t id, std::int32_t* value, std::int32_t workerId) {
  if (value == nullptr) return false;
  return m_Handle.WithSettings(
      [&](const CTervalisSettings& settings) { return settings.GetSWSettingInt(id, *value, workerId); });
}

bool CTervalisGeneralSettings::RedirectPath(const ci_string& url, ci_string& result) {
  // The pairs are copied under the lock; the replacement runs on the copy without it.
  const tervalis::RedirectionList pairs =
      m_Handle.WithSettings([](const CTervalisSettings& settings) { return settings.Redirections(); });
  // The lambda returns by value, so the pairs stay valid after WithSettings has let go of its
  // snapshot.
  return tervalis::ApplyRedirection(pairs, url, result);
}
void CTervalisGeneralSettings::FilterEventLogCallback(WORD eventType, const char* text) {
  if (text == nullptr) return;
  m_EventLog.Report(eventType, 0, kEventMessage, 0, nullptr, text, nullptr);
}

// Returns 0 whether or not the event was written, so the result says nothing about success.
DWORD CTervalisGeneralSettings::LogFilterEvent(WORD eventType, const char* format, ...) {
  try {
    va_list args;
    va_start(args, format);
    LogEventV(kLongestFilterEventText, eventType, format, args);
    va_end(args);
  } catch (...) {
    // An event that cannot be written is dropped; the caller goes on.
  }
  return 0;
}

// Unlike LogFilterEvent it passes on the writer's result; an exception on the way gives 0.
DWORD CTervalisGeneralSettings::LogFilterErrorEvent(DWORD code, WORD eventType, const char* format, ...) {
  try {
    va_list args;
    va_start(args, format);
    const DWORD result = LogErrorEventV(code, eventType, format, args);
    va_end(args);
    return result;
  } catch (...) {
    return 0;
  }
}

CTervalisGeneralSettings* GetTervalisGeneralSettings() {
  // Built on the first call, and the language makes that safe when several threads call at once.
  // The caller gets a pointer it must not delete.
  static CTervalisGeneralSettings instance;
  return &instance;
}
