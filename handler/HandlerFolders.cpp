// Registration of converted folders in the extension's caches, and clean-up after a failure.
#include <cstdint>
#include <filesystem>
#include <string>

#include "abi/ConversionMarks.h"
#include "abi/DownloadPeerInfo.h"
#include "abi/ISecurityCache.h"
#include "abi/ISettingsReader.h"
#include "abi/PeerInfo.h"
#include "abi/QuodeckContext.h"
#include "common/CQDUtil.h"
#include "common/CThreadTokenGuard.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "extension/settings/SettingIds.h"
#include "handler/CQuodeckHandler.h"
#include "handler/UnfinishedFolder.h"
#include "platform/text/ci_string.h"
#include "platform/win32/FileTime.h"
#include "platform/win32/LastError.h"
#include "platform/win32/WholeFile.h"

namespace {

constexpr std::int32_t kDefaultCacheMinutes = 30;
constexpr std::uint64_t kFileTimeTicksPerMinute = 600000000ULL;
constexpr char kShowFileMarker[] = "/cmd/show/file/";

std::string Text(const ci_string& value) { return std::string(value.c_str(), value.size()); }

// Now plus `minutes` (setting 9 of the request's settings set and engine, 30 when missing), as
// a 64-bit FILETIME count: a long lifetime never wraps. `minutes` out for the log.
FILETIME CacheExpiry(ISettingsReader* settings, std::int32_t set, std::int32_t engine, std::int32_t& minutes) {
  minutes = kDefaultCacheMinutes;
  if (settings == nullptr || !settings->ReadNumber(ID_CACHE_MINUTES, set, engine, minutes)) {
    minutes = kDefaultCacheMinutes;
  }
  FILETIME now;
  GetSystemTimeAsFileTime(now);
  const std::int64_t delta = static_cast<std::int64_t>(minutes) * static_cast<std::int64_t>(kFileTimeTicksPerMinute);
  const std::uint64_t base = FileTimeToUInt64(now);
  std::uint64_t expiry = base + static_cast<std::uint64_t>(delta);
  if (delta < 0 && static_cast<std::uint64_t>(-delta) > base) expiry = 0;
  return UInt64ToFileTime(expiry);
}

void LogExpiry(const char* prefix, const FILETIME& expiry) {
  SYSTEMTIME at;
  FileTimeToSystemTime(expiry, at);
  // The text names milliseconds but holds six numbers, down to the second: as operators' log
  // rules know it.
  LogPrint("%sSet Expiry time dd/mm/yyyy:h:m:s:ms %d/%d/%d:%d:%d:%d", prefix, at.wDay, at.wMonth, at.wYear, at.wHour,
           at.wMinute, at.wSecond);
}

// The folder of a page path: the text before its last "/"; empty when there is none.
std::string FolderOfPage(const std::string& pagePath) {
  const std::string::size_type slash = pagePath.rfind('/');
  if (slash == std::string::npos) return {};
  return pagePath.substr(0, slash);
}

// Writes the empty mark file `name` into `folder`; true when it is there.
bool WriteMark(const std::string& folder, const char* name) {
  // Flushed with the pages by FinishFolder, before the unfinished mark goes.
  const DWORD written = platform::win32::ReplaceDerivedFileWhole(folder + "/" + name, std::string_view(), 0600);
  if (written != ERROR_SUCCESS) LogPrintError(written, " AddFolderToCache can not mark folder %s with %s", folder.c_str(), name);
  return written == ERROR_SUCCESS;
}

}  // namespace

QuodeckContext* CQuodeckHandler::ViewContext() const {
  RequestInfo* request = Request();
  return request != nullptr ? static_cast<QuodeckContext*>(request->base.pUserData) : nullptr;
}

std::string CQuodeckHandler::SecurityCacheUser() const {
  const QuodeckContext* context = ViewContext();
  if (context != nullptr && !context->userName.empty()) return quodeck::ToLowerAscii(context->userName);
  return quodeck::ToLowerAscii(Text(m_RequestParams.m_strLogonUser));
}

std::string CQuodeckHandler::ProductScheme() const {
  ISettingsReader* settings = GetSharedGeneralSettings();
  const ci_string& https = m_RequestParams.m_strHTTPS;
  const ci_string& frontEnd = m_RequestParams.m_strFrontEndHTTPS;
  if (https != "off" || (settings != nullptr && settings->SSLOffloaded()) || (!frontEnd.empty() && frontEnd != "off")) {
    return "HTTPS";
  }
  return "http";
}

bool CQuodeckHandler::AddFolderToCache(const std::string& resultUrl, const std::string& pagePath) {
  RequestInfo* request = Request();
  if (ServerContext() == nullptr || request == nullptr || !m_spFolderCache) return false;
  ISettingsReader* settings = GetSharedGeneralSettings();

  std::int32_t minutes = 0;
  const FILETIME expiry = CacheExpiry(settings, m_nSettingID, m_nEngineID, minutes);

  PeerInfo record;
  record.fileNameHash = request->szFileNameHash;
  record.messageIdHash = request->szMsgIDHash;
  record.secureId = request->szCacheID;
  const std::string::size_type marker = resultUrl.find(kShowFileMarker);
  if (marker != std::string::npos) {
    record.pagePath = resultUrl.substr(marker + sizeof(kShowFileMarker) - 1);
  } else {
    LogPrint("AddFolderToCache failed to find FAKE path");
  }
  record.host = Text(m_RequestParams.m_strHost);
  record.scheme = ProductScheme();
  record.language = request->szLanguage;
  record.partialAmount = request->nPartialAmount;
  const bool protectedDocument = !m_strDocPassword.empty();
  if (protectedDocument) {
    record.passwordFlag = 1;
    record.passwordHash = DocumentPasswordProof(settings != nullptr ? settings->InstallSecret() : std::string(),
                                                m_strDocPassword);
    record.password = m_strDocPassword;
  }
  GetSystemTimeAsFileTime(record.created);
  GetSystemTimeAsFileTime(record.lastAccess);

  const std::string folder = FolderOfPage(pagePath);
  if (folder.empty()) {
    LogPrint(" AddFilesToCache can not extract key %s", pagePath.c_str());
    return false;
  }
  LogExpiry("", expiry);

  {
    // The folder was made by the process account; its size and marks are written as it.
    CThreadTokenGuard asProcess;
    std::int32_t sizeKB = 0;
    GetFolderSizeKB(folder, sizeKB);
    record.folderSizeKB = static_cast<DWORD>(sizeKB);
    record.folderPath = folder;
    // A protected conversion whose mark is missing could come back unprotected after a
    // restart (the folder scan restores unmarked folders): such a folder is removed instead.
    const bool marked = (!protectedDocument || WriteMark(folder, kProtectedMarkName)) &&
                        (!m_bPagesEnciphered || WriteMark(folder, kEncipheredMarkName));
    if (!marked) {
      if (DeleteFolder(folder)) RemoveEmptyParentFolder(folder);
      return false;
    }
    // One flush of the pages and marks together; a folder it fails for still serves, but goes
    // at the next start.
    FinishOrDefer(folder);
  }

  const HRESULT added = m_spFolderCache->AddFile(request->szCacheID, folder.c_str(), &expiry, &record, nullptr);
  if (FAILED(added)) {
    LogPrintError(static_cast<DWORD>(added), " AddFolderToCache can not add folder to cache %s  -  %s ", request->szCacheID,
                  pagePath.c_str());
    return false;
  }

  bool listed = false;
  IServiceProvider* provider = ServiceProvider();
  platform::com::ComPtr<ISecurityCache> security;
  if (provider != nullptr &&
      SUCCEEDED(provider->QueryService(ISecurityCache::IID, ISecurityCache::IID, security.PutVoid())) && security) {
    listed = SUCCEEDED(security->Add(m_strUserHash.c_str(), SecurityCacheUser().c_str(), request->szCacheID));
  }
  LogPrint(" AddFolderToCache added folder to cache %s  -  %s  minutes %d", request->szCacheID, pagePath.c_str(), minutes);
  return listed;
}

void CQuodeckHandler::FinishPageFolder() {
  const std::string folder = FolderOfPage(m_strOutputPagePath);
  if (folder.empty()) return;
  CThreadTokenGuard asProcess;
  FinishOrDefer(folder);
}

void CQuodeckHandler::FinishOrDefer(const std::string& folder) {
  if (!m_bFinishAfterAnswer) {
    quodeck::handler::FinishFolder(folder);
    return;
  }
  // One view registers or reuses one folder; a second one would be finished at once rather
  // than forgotten.
  if (!m_strFolderToFinish.empty() && m_strFolderToFinish != folder) quodeck::handler::FinishFolder(m_strFolderToFinish);
  m_strFolderToFinish = folder;
}

CQuodeckHandler::~CQuodeckHandler() {
  if (m_strFolderToFinish.empty()) return;
  try {
    // As the process account, where the finisher cannot take it and it is done here; the
    // finisher's thread never impersonates. The view's session ends now, not after the flush.
    CThreadTokenGuard asProcess;
    quodeck::handler::FinishFolderLater(m_strFolderToFinish, m_nMarkGeneration);
  } catch (...) {
    // Unfinished, the folder serves on and goes at the next start.
  }
}

bool CQuodeckHandler::AddDownloadedFileToCache(const std::string& filePath) {
  std::int32_t minutes = 0;
  const FILETIME expiry = CacheExpiry(GetSharedGeneralSettings(), m_nSettingID, m_nEngineID, minutes);
  std::string key;
  if (!CreateGUID(key) || key.empty()) key = filePath;
  DownloadPeerInfo record;
  record.filePath = filePath;
  record.deleteFile = 1;
  LogExpiry("CQuodeckHandler::Download File Cache ", expiry);
  if (m_spDownloadCache) {
    const HRESULT added = m_spDownloadCache->AddFile(key.c_str(), filePath.c_str(), &expiry, &record, nullptr);
    if (FAILED(added)) {
      LogPrintError(static_cast<DWORD>(added), " CQuodeckHandler::AddDownloadedFileToCache can not add folder to cache %s  -  %s ",
                    key.c_str(), filePath.c_str());
    } else {
      LogPrint(" CQuodeckHandler::AddDownloadedFileToCache added folder to cache %s  -  %s  minutes %d", key.c_str(),
               filePath.c_str(), minutes);
    }
  }
  return false;
}

bool CQuodeckHandler::CleanFolder() {
  if (m_RequestParams.m_bExistingFolder) return true;
  const std::string::size_type slash = m_strOutputPagePath.rfind('/');
  if (slash == std::string::npos) return false;
  m_strOutputPagePath.resize(slash);
  const std::string& folder = m_strOutputPagePath;

  bool result = true;
  if (FileExists(folder)) {
    // Only the folder this request's conversion made may go: one folder directly below
    // <temp>/<message-id hash>/, never that folder itself or anything above it.
    namespace fs = std::filesystem;
    ISettingsReader* settings = GetSharedGeneralSettings();
    const fs::path path = fs::path(folder).lexically_normal();
    const fs::path expectedParent =
        settings != nullptr && !m_strMsgIDHash.empty()
            ? (fs::path(settings->TempFolder()) / m_strMsgIDHash).lexically_normal()
            : fs::path();
    const std::string name = path.filename().string();
    if (expectedParent.empty() || path.parent_path() != expectedParent || name.empty() || name == "." || name == "..") {
      LogPrint(" CleanFolder refuses to remove %s: not a conversion folder of this request", folder.c_str());
      return false;
    }
    CThreadTokenGuard asProcess;
    result = DeleteFolder(folder);
    LogPrint(" CleanFolder removed folder %s %d", folder.c_str(), result ? 1 : 0);
    if (result) result = RemoveEmptyParentFolder(folder);
  }

  // The downloaded document goes too, but only a download of this request: a file taken from
  // the download cache or a converted folder belongs to someone else.
  const QuodeckContext* context = ViewContext();
  const bool downloaded = context != nullptr && !context->localFileGiven;
  if (downloaded && !m_strSourceFilePath.empty() && FileExists(m_strSourceFilePath)) {
    if (!DeleteFileIfExists(m_strSourceFilePath)) {
      LogPrintError(GetLastError(), " CleanFolder failed to delete file %s", m_strSourceFilePath.c_str());
      AddDownloadedFileToCache(m_strSourceFilePath);
      return false;
    }
  }
  return result;
}
