// The view's checks against the caches: may this user open this cached conversion, is its folder
// still there, must the user give the document password, and the mailbox id of the user for the
// Exchange download.
//
// Gate (who may be served or sent to a cached conversion): a user the security cache lists for
// the id, or a user whose own access to the source was just checked as that user
// (CommonInfo::m_bSourceCheckedAsUser). Everyone else's request is converted, and never learns
// anything of the cached entry. The rules by which a page of a protected document needs no
// password hold only for listed users; a posted password counts only by its keyed proof.
#include "extension/pipeline/CExtensionCaches.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "abi/ErrorNumbers.h"
#include "common/CQDUtil.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/TrustedFrontEnds.h"
#include "extension/commands/CommonInfo.h"
#include "extension/commands/PasswordPage.h"
#include "extension/commands/RequestData.h"
#include "extension/pipeline/LoadSharedCache.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"
#include "platform/win32/FileTime.h"
#include "platform/win32/LastError.h"

namespace quodeck::extension {

namespace {

// How often the folder and download caches drop expired entries, on the worker thread.
constexpr DWORD kCacheSweepMs = 10000;
constexpr std::int32_t kDefaultCacheMinutes = 30;
constexpr std::uint64_t kFileTimeMinute = 600000000ull;
constexpr std::size_t kMaxMessageIdHash = 255;
constexpr std::size_t kRecordPassword = 512;  // RequestInfo::szPassword
constexpr std::int32_t kCommandView = 1;
constexpr std::size_t kMinMailboxGuid = 4;
constexpr std::size_t kMaxMailboxGuid = 99;

std::string Param(const CommonInfo& info, const char* name) {
  ci_string value;
  return info.GetParam(name, value) ? std::string(value.c_str(), value.size()) : std::string();
}

bool HasParam(const CommonInfo& info, const char* name) {
  ci_string value;
  return info.GetParam(name, value);
}

bool FormatIsZip(const CommonInfo& info) {
  ci_string format;
  return info.GetParam("format", format) && format == "zip";
}

// The request's user as the caches know him: the logon user ("DOMAIN\user") in lower case.
std::string UserKey(CommonInfo& info) {
  std::string user = info.m_strLogonUser;
  if (user.empty()) info.GetLogonUser(user);
  return ToLowerAscii(user);
}

void CopyToRecord(char* target, std::size_t size, const std::string& text) {
  const std::size_t count = std::min(text.size(), size - 1);
  std::memcpy(target, text.data(), count);
  target[count] = '\0';
}

// The text after the folder path's last "/" (trailing ones ignored).
std::string LastComponent(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The PDF page flag of an engine-2 page request (a page number in the request): set when the
// page's file is missing from the folder and the converted PDF is there (its path then goes into
// the context).
void CheckPdfPage(CommonInfo& info) {
  std::int32_t page = 0;
  if (info.m_nEngineID != kEnginePdf || !info.GetPageNumber(page)) return;
  const RequestInfo* request = info.Request();
  if ((info.m_bRelativeURL && !FormatIsZip(info)) || request == nullptr || request->nCommand != kCommandView) return;
  info.m_bPDFPage = !FileExists(info.m_strFolderPath + "/Page_" + std::to_string(page) + ".htm");
  if (!info.m_bPDFPage) return;
  const std::string name = LastComponent(info.m_strFolderPath);
  const std::string pdf = info.m_strFolderPath + "/" + name + ".PDF";
  if (!name.empty() && FileExists(pdf)) {
    info.m_strPDFPath = pdf;
  } else {
    info.m_bPDFPage = false;
    LogPrint("CheckSharedCache Path doesn't exist %s", pdf.c_str());
  }
}

// Whether a listed user's page of a protected document needs no password.
bool NoPasswordNeeded(CommonInfo& info) {
  std::int32_t zipFlag = 0;
  info.GetParamInt("19NdA5Twd4", zipFlag);
  const bool hasTG034 = HasParam(info, "TG034");
  const bool cookieKeyApplies = info.m_nEngineID == kEnginePdf || info.m_nEngineID == kEngineTiff || (FormatIsZip(info) && zipFlag == 1) ||
                                (info.m_nEngineID == kEngineGeneral && info.m_bRelativeURL && hasTG034);
  if (cookieKeyApplies && info.VerifySessionPasswordHash()) return true;
  if (info.m_nEngineID != kEnginePdf) return false;
  if (hasTG034) return true;
  std::int32_t page = 0;
  return (info.m_bRelativeURL || info.m_bPDFPage) && (info.GetPageNumber(page) || HasParam(info, "357M7812"));
}

bool IsPost(const RequestInfo* request) {
  IHttpServerContext* context = request != nullptr ? request->base.pServerContext : nullptr;
  const char* method = context != nullptr ? context->GetRequestMethod() : nullptr;
  return method != nullptr && std::strcmp(method, "POST") == 0;
}

// Starts `cache` and adds its sweep timer to `worker`; false, logging `failure`, when the timer
// cannot be added (or a test makes the step fail).
template <class Cache>
bool StartSwept(Cache& cache, platform::framework::IWorkerThreadClient& sweep, HANDLE& timer,
                platform::framework::CWorkerThread& worker, bool fail, const char* failure) {
  cache.Start();
  if (fail || FAILED(worker.AddTimer(kCacheSweepMs, &sweep, 0, &timer))) {
    timer = nullptr;
    LogPrint("%s", failure);
    return false;
  }
  return true;
}

}  // namespace

CExtensionCaches::CExtensionCaches(CFileCacheAttach::UtcClock folderCacheClock, PipelineServices& services)
    : m_Services(services), m_FileCache(std::move(folderCacheClock)) {}

bool CExtensionCaches::StartFolderCache(platform::framework::CWorkerThread& worker, bool fail) {
  if (!StartSwept(m_FileCache, m_FileCacheSweep, m_hFileCacheTimer, worker, fail,
                  "GetExtensionVersion m_FileCache.Initialize failed")) {
    return false;
  }
  // From now on an entry that leaves the cache takes its folder with it, never one outside the
  // temporary folder where the conversions are made.
  m_FileCache.SetTempFolder(m_pSettings->m_strTempFolder);
  m_FileCache.SetDeleteFolders(true);
  std::int32_t maxKB = 0;
  if (m_pSettings->GetSettingFromID(ID_FOLDER_CACHE_MAX_KB, maxKB, SettingsSetId(0), EngineId(0))) {
    // Entries count their folders in KB: the limit stays in KB.
    if (maxKB > 0) m_FileCache.SetMaxSize(static_cast<std::uint64_t>(maxKB));
  } else {
    LogPrint("GetSettingFromID int failed ID %d, SettingID %d, EngineID %d", 0, ID_FOLDER_CACHE_MAX_KB, -1);
  }
  return true;
}

bool CExtensionCaches::StartDownloadCache(platform::framework::CWorkerThread& worker, bool fail) {
  return StartSwept(m_DownloadFileCache, m_DownloadCacheSweep, m_hDownloadCacheTimer, worker, fail,
                    "GetExtensionVersion m_DownloadFileCache.Initialize failed");
}

bool CExtensionCaches::ReloadFolderCache() {
  if (!::quodeck::extension::ReloadFolderCache(&m_FileCache, m_pSettings)) return false;
  m_bFolderCacheLoaded = true;
  return true;
}

void CExtensionCaches::StopDownloadCache(platform::framework::CWorkerThread& worker) {
  if (m_hDownloadCacheTimer != nullptr) worker.RemoveHandle(std::exchange(m_hDownloadCacheTimer, nullptr));
  // Its entries go, and their files with them.
  m_DownloadFileCache.Stop();
}

void CExtensionCaches::SaveFolderCache() {
  if (std::exchange(m_bFolderCacheLoaded, false)) ::quodeck::extension::SaveFolderCache(&m_FileCache, m_pSettings);
}

void CExtensionCaches::StopFolderCache(platform::framework::CWorkerThread& worker) {
  if (m_hFileCacheTimer != nullptr) worker.RemoveHandle(std::exchange(m_hFileCacheTimer, nullptr));
  m_FileCache.Stop();
}

std::int32_t CExtensionCaches::CacheMinutes(std::int32_t engineId, std::int32_t settingsSetId) {
  std::int32_t minutes = kDefaultCacheMinutes;
  if (m_pSettings == nullptr ||
      !m_pSettings->GetSettingFromID(ID_CACHE_MINUTES, minutes, SettingsSetId(settingsSetId), EngineId(engineId))) {
    LogPrint("GetSettingFromID int failed ID %d, SettingID %d, EngineID %d", settingsSetId, ID_CACHE_MINUTES, engineId);
    minutes = kDefaultCacheMinutes;
  }
  return minutes;
}

HRESULT CExtensionCaches::AddDownloadedFileToCache(const std::string& logonUser, const std::string& url,
                                                   const std::string& filePath, std::int32_t engineId,
                                                   std::int32_t settingsSetId) {
  const std::int32_t minutes = CacheMinutes(engineId, settingsSetId);
  // A negative lifetime is no lifetime: the entry expires at once.
  const std::uint64_t expiry =
      m_DownloadFileCache.Now() + static_cast<std::uint64_t>(std::max(minutes, 0)) * kFileTimeMinute;
  SYSTEMTIME when{};
  FileTimeToSystemTime(UInt64ToFileTime(expiry), when);
  LogPrint("Download File Cache Set Expiry time dd/mm/yyyy:h:m:s:ms %d/%d/%d:%d:%d:%d", when.wDay, when.wMonth,
           when.wYear, when.wHour, when.wMinute, when.wSecond);
  const HRESULT hr = m_DownloadFileCache.Add(logonUser, url, filePath, expiry);
  if (SUCCEEDED(hr)) {
    LogPrint(" AddDownloadedFileToCache added folder to cache %s  -  %s  minutes %d", MaskedUrl(url), filePath.c_str(),
             minutes);
  } else {
    LogPrintError(hr, " AddDownloadedFileToCache can not add folder to cache %s  -  %s ", MaskedUrl(url),
                  filePath.c_str());
  }
  return hr;
}

void CExtensionCaches::RefeshTimeoutDownloadedFileToCache(const std::string& logonUser, const std::string& url,
                                                          std::int32_t engineId, std::int32_t settingsSetId) {
  const std::int32_t minutes = CacheMinutes(engineId, settingsSetId);
  const std::uint64_t expiry =
      m_DownloadFileCache.Now() + static_cast<std::uint64_t>(std::max(minutes, 0)) * kFileTimeMinute;
  const HRESULT hr = m_DownloadFileCache.Refresh(logonUser, url, expiry);
  if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) {
    LogPrint("RefeshTimeoutDownloadedFileToCache failed to refresh %s, HR-%x", MaskedUrl(url),
             static_cast<unsigned>(hr));
  }
}

bool CExtensionCaches::RemoveDownloadedFileToCache(const std::string& logonUser, const std::string& url) {
  if (FAILED(m_DownloadFileCache.Remove(logonUser, url))) {
    LogPrint("RemoveDownloadedFileToCache failed for URL %s", MaskedUrl(url));
    return false;
  }
  return true;
}

bool CExtensionCaches::TakeDownloadedFileFromCache(const std::string& logonUser, const std::string& url) {
  if (FAILED(m_DownloadFileCache.Take(logonUser, url))) {
    LogPrint("RemoveDownloadedFileToCache failed for URL %s", MaskedUrl(url));
    return false;
  }
  return true;
}

bool CExtensionCaches::IsSecureIdListed(const std::string& userHash, const std::string& user,
                                        const std::string& cacheId) {
  LONG refused = 0;
  return m_SecurityCache.CheckSecureID(userHash, user, cacheId, refused);
}

bool CExtensionCaches::CachedDocumentPassword(const std::string& cacheId, std::string& password) {
  password.clear();
  HCACHEITEM item = nullptr;
  const HRESULT found = m_FileCache.LookupFile(cacheId.c_str(), &item);
  if (FAILED(found) || item == nullptr) {
    LogPrint("CheckSourceCacheForPassword cacheID %s wasn't found 0x%x", cacheId.c_str(), static_cast<unsigned>(found));
    return false;
  }
  PeerInfo record;
  const HRESULT read = m_FileCache.ReadPeerInfo(item, record);
  m_FileCache.ReleaseFile(item);
  if (FAILED(read)) {
    LogPrint("CheckSourceCacheForPassword GetFile failed forcacheID %s. HR: %x", cacheId.c_str(),
             static_cast<unsigned>(read));
    return false;
  }
  if (record.passwordFlag != 0) password = record.password;
  return true;
}

bool CExtensionCaches::CheckSecurityCache(CommonInfo& info) {
  LONG error = 0;
  const bool valid = m_SecurityCache.CheckSecureID(info.m_strUserHash, UserKey(info), info.m_strCacheID, error);
  if (!valid) info.m_nError = static_cast<std::int32_t>(error);
  LogPrint("CheckSecurityCache for UserHash %s, with SecureHashID %s is %s", info.m_strUserHash.c_str(),
           info.m_strCacheID.c_str(), valid ? "valid" : "INVALID");
  return valid;
}

bool CExtensionCaches::CheckSharedCache(CommonInfo& info, bool& isProtected, std::string& passwordHash) {
  PeerInfo record;
  const std::uint64_t now = m_FileCache.Now();
  // The expiry moves with the visit: an entry that fails a check below is taken out anyway.
  const std::int32_t minutes = CacheMinutes(info.m_nEngineID, info.m_nSettingID);
  const std::uint64_t expiry = now + static_cast<std::uint64_t>(std::max(minutes, 0)) * kFileTimeMinute;
  bool enciphered = false;
  bool touched = false;
  // A copy: the folder witness gets the whole context, and the key must outlive what it does.
  const std::string key = info.m_strCacheID;
  CFileCacheAttach::Visit visit;
  // Found, read and touched in one pass of the cache's lock.
  HRESULT hr = m_FileCache.LookupAndTouch(key.c_str(), UInt64ToFileTime(now), UInt64ToFileTime(expiry), visit, record,
                                          enciphered, touched);
  if (FAILED(hr)) {
    LogPrint(" CheckSharedCache didn't find SecureHashID %s in SharedCache 0x%x", info.m_strCacheID.c_str(),
             static_cast<unsigned>(hr));
    info.m_nSubError = static_cast<std::int32_t>(hr);
    info.m_nError = error_number::kNotCached;
    return false;
  }
  // The visit ends with the check, whatever the outcome.
  struct End {
    CFileCacheAttach& cache;
    const CFileCacheAttach::Visit& visit;
    ~End() { cache.EndVisit(visit); }
  } end{m_FileCache, visit};

  if (!touched) {
    LogPrint(" CheckSharedCache can not GetFile  from Key %s in SharedCache", info.m_strCacheID.c_str());
    info.m_nSubError = static_cast<std::int32_t>(E_POINTER);
    info.m_nError = error_number::kCacheEntryRefused;
    return false;
  }
  const bool folderThere =
      (info.m_pFolderWitness != nullptr && info.m_pFolderWitness(info, record.folderPath, record.messageIdHash)) ||
      FileExists(record.folderPath);
  if (!folderThere) {
    info.m_nSubError = static_cast<std::int32_t>(ERROR_PATH_NOT_FOUND);
    LogPrint("CheckSharedCache path is not valid %s. Remove from Memory Cache", record.folderPath.c_str());
    m_FileCache.RemoveVisited(key.c_str(), visit);
    info.m_nError = error_number::kNotCached;
    return false;
  }

  info.m_strPagePath = record.pagePath;
  info.m_strScheme = record.scheme;
  info.m_strHost = record.host;
  info.m_strConvertedFolderKey = record.secureId;
  if (!record.language.empty()) info.m_strLanguage = record.language;
  info.m_bPassword = record.passwordFlag != 0;
  isProtected = info.m_bPassword;
  passwordHash = record.passwordHash;
  if (!record.password.empty()) info.m_strDocumentPassword = record.password;
  // Read before the PDF check, which looks into the folder.
  info.m_strFolderPath = record.folderPath;
  info.m_bFolderEnciphered = enciphered;
  CheckPdfPage(info);

  RequestInfo* request = info.Request();
  if (isProtected && !record.password.empty()) {
    if (record.password.size() >= kRecordPassword) {
      LogPrint("CheckSharedCache has a Password longer than 512");
    } else if (request != nullptr) {
      CopyToRecord(request->szPassword, sizeof request->szPassword, record.password);
    }
  }
  info.m_strMsgIDHash = record.messageIdHash;
  info.m_strFileNameHash = record.fileNameHash;
  info.m_nPartialAmount = record.partialAmount;

  if (record.messageIdHash.empty() || record.messageIdHash.size() > kMaxMessageIdHash) {
    LogPrint("CheckSharedCache got an invalid MSGID hash <%s> for SecureID %s", record.messageIdHash.c_str(),
             info.m_strCacheID.c_str());
    m_FileCache.RemoveVisited(key.c_str(), visit);
    info.m_nError = error_number::kCacheEntryRefused;
    return false;
  }
  if (request != nullptr) CopyToRecord(request->szMsgIDHash, sizeof request->szMsgIDHash, record.messageIdHash);
  LogPrint("CheckSharedCache got an MSGID hash <%s> for Secure ID Hash<%s>", record.messageIdHash.c_str(),
           info.m_strCacheID.c_str());
  return true;
}

bool CExtensionCaches::CheckSecurityAndSharedCache(CommonInfo& info) {
  bool isProtected = false;
  std::string passwordHash;
  return CheckSecurityAndSharedCache(info, isProtected, passwordHash);
}

bool CExtensionCaches::CheckSecurityAndSharedCache(CommonInfo& info, bool& isProtected, std::string& passwordHash) {
  if (!CheckSecurityCache(info)) return false;
  if (CheckSharedCache(info, isProtected, passwordHash)) return true;
  const std::string user = UserKey(info);
  const HRESULT hr = m_SecurityCache.RemoveSecureID(info.m_strUserHash, user, info.m_strCacheID);
  LogPrint("CheckSecurityAndSharedCache Remove User %s UserHash %s with SecurityID %s %s", user.c_str(),
           info.m_strUserHash.c_str(), info.m_strCacheID.c_str(), SUCCEEDED(hr) ? "succeded" : "failed");
  return false;
}

bool CExtensionCaches::PutPasswordInCache(CommonInfo& info, const std::string& password) {
  HCACHEITEM item = nullptr;
  HRESULT hr = m_FileCache.LookupFile(info.m_strCacheID.c_str(), &item);
  if (FAILED(hr) || item == nullptr) {
    LogPrint("PutPasswordInCache couldn't LookupFile cache 0x%x", static_cast<unsigned>(hr));
    return false;
  }
  hr = m_FileCache.SetPassword(item, password);
  if (FAILED(hr)) {
    LogPrint("PutPasswordInCache couldn't get file cache 0x%x", static_cast<unsigned>(hr));
    m_FileCache.ReleaseFile(item);
    return false;
  }
  info.m_strDocumentPassword = password;
  hr = m_FileCache.ReleaseFile(item);
  if (FAILED(hr)) LogPrint("PutPasswordInCache failed to release cache entry 0x%x", static_cast<unsigned>(hr));
  return true;
}

int CExtensionCaches::VerifyCache(bool& answered, CommonInfo& info) {
  answered = false;
  std::int32_t flag = 0;
  std::int32_t page = 0;
  // A page of a converted PDF is made from the PDF, never served from the cache.
  if (info.m_bRelativeURL && info.m_nEngineID == kEnginePdf && info.GetParamInt("23KX7ye4a3", flag) && flag == 1 &&
      info.GetPageNumber(page) && page > 0 && !FormatIsZip(info)) {
    return 1;
  }

  bool isProtected = false;
  std::string passwordHash;
  const std::int32_t error = info.m_nError;
  const std::int32_t subError = info.m_nSubError;
  const bool listed = CheckSecurityAndSharedCache(info, isProtected, passwordHash);
  if (!listed) {
    // What the security check left is no answer of this request's own.
    info.m_nError = error;
    info.m_nSubError = subError;
    // Not this user's conversion unless his own access to the source was just checked: it is
    // converted as any new document.
    if (!info.m_bSourceCheckedAsUser || !CheckSharedCache(info, isProtected, passwordHash)) return 1;
  }

  std::int32_t zipFlag = 0;
  info.GetParamInt("19NdA5Twd4", zipFlag);
  RequestInfo* request = info.Request();
  if (isProtected && !(listed && NoPasswordNeeded(info))) {
    bool accepted = false;
    if (IsPost(request)) {
      std::string password;
      const std::string secret = m_pSettings != nullptr ? m_pSettings->InstallSecret() : std::string();
      if (ReadPassword(request->base.pServerContext, password) && !password.empty() && !passwordHash.empty()) {
        accepted = ConstantTimeEquals(DocumentPasswordProof(secret, password), passwordHash);
      }
      if (accepted && request->szPassword[0] == '\0') {
        LogPrint(PutPasswordInCache(info, password) ? "PutPasswordInCache set the password in Cache"
                                                    : "PutPasswordInCache failed to set the password in Cache");
        if (password.size() >= kRecordPassword) {
          LogPrint("Passsword is loger than our buffer 512");
        } else {
          CopyToRecord(request->szPassword, sizeof request->szPassword, password);
        }
      }
    }
    if (!accepted) {
      // The password the folder cache holds is not this user's to use: a view that goes on
      // converting after a failed prompt must not open the document with it.
      if (request != nullptr) request->szPassword[0] = '\0';
      info.m_strDocumentPassword.clear();
      const int sent = ConstructPasswordForm(info);
      answered = true;
      LogPrint("VerifyCache got a cached request which is password protected. Request for password %s",
               sent != 0 ? "SUCCEEDED" : "FAILED");
      return sent;
    }
  }

  const std::string user = UserKey(info);
  if (info.m_nEngineID == kEnginePdf && (info.m_bRelativeURL || info.m_bPDFPage) &&
      !(FormatIsZip(info) && zipFlag == 1 && !info.m_bPDFPage)) {
    m_SecurityCache.AddSecureID(info.m_strUserHash, user, info.m_strCacheID);
    LogPrint("VerifyCache got CacheID %s cached, which has been assigned for user hash %s.  PDF_ENGINE Target doesn't "
             "exist convert target",
             info.m_strCacheID.c_str(), info.m_strUserHash.c_str());
    return 1;
  }
  if (info.m_strPagePath.empty()) {
    LogPrint("VerifyCache got a NULL Redirect URL to Main Page");
    return 1;
  }
  m_SecurityCache.AddSecureID(info.m_strUserHash, user, info.m_strCacheID);
  const int sent = info.RedirectToUrl();
  answered = true;
  LogPrint("VerifyCache got CacheID %s cached, which has beeb assigned for user hash %s", info.m_strCacheID.c_str(),
           info.m_strUserHash.c_str());
  return sent;
}

bool CExtensionCaches::AnswerDownloadFromFolderCache(const RequestData& entry, RequestInfo* request) {
  if (request == nullptr || !entry.context || !entry.download || entry.download->downloadType != kDownloadWeb) return false;
  const std::string cacheId(request->szCacheID, strnlen(request->szCacheID, sizeof request->szCacheID));
  if (cacheId.empty()) return false;
  HCACHEITEM item = nullptr;
  if (FAILED(m_FileCache.LookupFile(cacheId.c_str(), &item)) || item == nullptr) return false;
  m_FileCache.ReleaseFile(item);

  // The view's own context again, as its intake knew it: the same parameters, user, ids and
  // language, so that the answer is the one the intake would have sent.
  const QuodeckContext& context = *entry.context;
  CommonInfo info(request);
  info.m_pExtension = &m_Services;
  std::string remoteAddress;
  info.GetServerVariable("REMOTE_ADDR", remoteAddress);
  info.m_bTrustedFrontEnd.DecideLater(std::move(remoteAddress));
  const EXTENSION_CONTROL_BLOCK* ecb = request->base.pECB;
  if (ecb != nullptr && ecb->lpszQueryString != nullptr) info.ParseQueryString(ecb->lpszQueryString);
  info.m_strCacheID = cacheId;
  info.m_strUserHash = context.userHash;
  info.m_strLogonUser = context.userName;
  info.m_strLanguage = context.language;
  info.m_wResourceLangID = request->wLangID;
  info.m_nEngineID = static_cast<std::int32_t>(context.engineId);
  info.m_nSettingID = static_cast<std::int32_t>(context.settingsSetId);
  info.m_nBrowserType = request->nBrowserType;
  info.m_strFileExtension = to_ci_string(entry.download->fileExtension);
  // The download that just succeeded ran on the user's own token.
  info.m_bSourceCheckedAsUser = true;
  bool answered = false;
  VerifyCache(answered, info);
  LogPrint("AnswerDownloadFromFolderCache CacheID %s for user hash %s was %s from the folder cache", cacheId.c_str(),
           context.userHash.c_str(), answered ? "answered" : "not answered");
  return answered;
}

HRESULT CExtensionCaches::GetPrimarySMTPAddress(CommonInfo& info, std::string& mailbox, std::int32_t exchangeVersion) {
  const bool archive = [&] {
    const std::string mid = Param(info, "mid");
    return mid.size() >= 4 && ci_string(mid.c_str(), 4) == "AMB.";
  }();

  // The user whose mailbox is meant: the logon user, or the owner of someone else's item.
  std::string user = info.m_strLogonUser;
  for (const char* name : {"LOGON_USER", "AUTH_USER", "REMOTE_USER"}) {
    if (!user.empty()) break;
    info.GetServerVariable(name, user);
  }
  const std::string logonUser = user;
  bool someoneElse = false;
  if (!info.m_strOwnerHash.empty()) {
    const std::string owner = Param(info, "m65l64x");
    if (!HasNoSpecialChars(owner)) {
      LogPrint("GetPrimarySMTPAddress found invalid chars in mailboxname %s", owner.c_str());
      if (m_pSettings != nullptr) {
        m_pSettings->LogEvent(EVENTLOG_ERROR_TYPE, "Mailbox email contains invalid characters %s. Logon User %s",
                              owner.c_str(), logonUser.c_str());
      }
      return E_FAIL;
    }
    if (!owner.empty() && !EqualsNoCase(owner, user)) {
      user = owner;
      someoneElse = true;
    }
  } else if (!info.m_strOUMID.empty()) {
    user = info.m_strOUMID;
    someoneElse = true;
  }
  if (user.empty()) {
    LogPrint("GetPrimarySMTPAddress failed to get one if these LogonUser, AUTH_USER, REMOTE_USER");
    return E_FAIL;
  }

  // Keyed by the name looked up, so a key always holds the mailbox of the one it names.
  const std::string key = ToLowerAscii(user) + (archive ? "_A" : "");
  {
    std::lock_guard<std::mutex> lock(m_csMailboxIds);
    const auto cached = m_mapMailboxIds.find(key);
    if (cached != m_mapMailboxIds.end()) {
      mailbox = cached->second;
      LogPrint("GetPrimarySMTPAddress SMTP %s, from cache for User Hash %s", mailbox.c_str(), key.c_str());
      return S_OK;
    }
  }
  if (m_pSettings == nullptr) return E_FAIL;

  LogPrint("GetPrimarySMTPAddress SMTP LogonUser: %s, Exchange Ver: %d", user.c_str(), exchangeVersion);
  std::string cookie;
  info.GetServerVariable("HTTP_COOKIE", cookie);
  // The user's own mailbox is found by his SID; someone else's by the name the request gave,
  // never by the requester's SID (which would find the requester).
  const std::string identity = someoneElse ? std::string() : !info.m_strProxySID.empty() ? info.m_strProxySID
                                                                                           : info.m_strUserSID;
  const DWORD lookupKind = someoneElse ? 8u : static_cast<DWORD>(info.m_nLookupKind);
  std::string value;
  const HRESULT hr = m_pSettings->GetADProperty(user, archive ? "msExchArchiveGUID" : "msExchMailboxGuid", value,
                                                cookie, identity, true, lookupKind);
  if (FAILED(hr)) {
    LogPrint("GetADProperty mailboxGUID failed %x", static_cast<unsigned>(hr));
    m_pSettings->LogEvent(EVENTLOG_ERROR_TYPE, "Failed to retrieve mailbox GUID form AD for %s. HR: 0x%x", user.c_str(),
                          static_cast<unsigned>(hr));
    return hr;
  }
  value = ToLowerAscii(value);
  if (value.size() < kMinMailboxGuid || value.size() > kMaxMailboxGuid) {
    LogPrint("Invalid Mailbox GUID %s", value.c_str());
    m_pSettings->LogEvent(EVENTLOG_ERROR_TYPE, "Invalid Mailbox GUID %s for %s", value.c_str(), user.c_str());
    return E_FAIL;
  }
  if (value.front() == '{') value.erase(0, 1);
  if (!value.empty() && value.back() == '}') value.pop_back();
  mailbox = value;
  if (value.empty()) {
    LogPrint("GetADProperty msExchMailboxGuid got a NULL value for User: %s", user.c_str());
  } else {
    {
      std::lock_guard<std::mutex> lock(m_csMailboxIds);
      m_mapMailboxIds.emplace(key, value);
    }
    LogPrint("GetADProperty msExchMailboxGuid got %s", value.c_str());
  }
  return hr;
}

}  // namespace quodeck::extension
