// The view's cache id, its answer from the caches and its intake: the map of commands and the
// hand-off to the retrieve pool. Everything here runs on the request's thread.
//
// Locks: none is held across the intake. The cache id is reserved in the map of commands first
// (a placeholder, under the map's own leaf lock for that one step), so that two intakes of one
// id cannot both go on; the user's token, the paths on disk and the caches are then asked under
// no lock of the intake's, and the reservation becomes the request's entry last. A refused
// intake drops its reservation before it answers: one slow client holds up nobody.
#include <algorithm>
#include <cstring>
#include <cctype>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "abi/QuodeckContext.h"
#include "common/CQDUtil.h"
#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/TextHelpers.h"
#include "common/Utf8.h"
#include "extension/commands/CEWSRetrieve.h"
#include "extension/commands/CQDCMDStateView.h"
#include "extension/commands/CRetrieve.h"
#include "extension/commands/CUNCRetrieve.h"
#include "extension/commands/RetrieveFactory.h"
#include "extension/commands/ExtensionEvents.h"
#include "extension/commands/PipelineErrors.h"
#include "extension/commands/PipelineServices.h"
#include "extension/commands/ResponsePages.h"
#include "extension/commands/RequestData.h"
#include "extension/commands/WebContentId.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/framework/Clocks.h"
#include "platform/win32/LastError.h"

namespace quodeck::extension {

namespace {

constexpr std::size_t kRecordPassword = 512;  // RequestInfo::szPassword
constexpr DWORD kEventTokenRefused = 0xE0000069;

bool FormatIsZip(const CommonInfo& info) {
  ci_string format;
  return info.GetParam("format", format) && format == "zip";
}

// WR340U1 present with a value.
bool HasRelativePath(const CommonInfo& info, ci_string& value) { return info.GetParam("WR340U1", value) && !value.empty(); }

std::string CacheIdOf(const RequestInfo& request) {
  return std::string(request.szCacheID, strnlen(request.szCacheID, sizeof request.szCacheID));
}

bool HasControlByte(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// The intake's reservation of its cache id in the map of commands: dropped once, before an
// answer, whichever road is taken, unless it became the request's entry (Keep).
class Reservation {
 public:
  Reservation(PipelineServices& pipeline, std::string cacheId, bool held)
      : pipeline_(pipeline), cacheId_(std::move(cacheId)), held_(held) {}
  ~Reservation() { Drop(); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  void Drop() {
    if (std::exchange(held_, false)) pipeline_.DropCommandReservation(cacheId_);
  }
  void Keep() { held_ = false; }

 private:
  PipelineServices& pipeline_;
  std::string cacheId_;
  bool held_;
};

// The request keeps no context of its own after a refusal, so that FreeRequest never touches an
// entry of the map of commands another request put there; the context goes with its last share.
void DropRequestContext(RequestInfo& request) {
  if (auto* own = static_cast<QuodeckContext*>(request.base.pUserData)) {
    request.base.pUserData = nullptr;
    own->Release();
  }
}

// A refused intake: the reservation first, then the request's context, then the answer (61 on
// the response page, as the queues answer it; anything else on the error page with its
// sub-error).
bool AnswerRefusal(PipelineServices& extension, Reservation& reservation, CommonInfo& info, const std::string& url,
                   std::int32_t error, std::int32_t subError) {
  reservation.Drop();
  RequestInfo* request = info.Request();
  DropRequestContext(*request);
  if (error == kPipelineErrorRetrieveQueueFull) {
    extension.ReturnResponse2(request, error, info.m_strLanguage, info.m_nSettingID, info.m_nEngineID, url, false,
                              " Retrieve queue is full. ");
  } else {
    ReturnResponse(request, error, info.m_strLanguage.c_str(), subError);
  }
  return false;
}

}  // namespace

bool CQDCMDStateView::DetermineCacheID(CommonInfo& info) {
  if (!CheckHighSpeed(*this, info)) return false;
  return CheckCacheIDInURL(*this, info);
}

bool CQDCMDStateView::PreprocessRequest(CommonInfo& info) {
  PipelineServices* extension = info.m_pExtension;
  if (extension == nullptr) return true;
  bool answered = false;
  const int result = extension->VerifyCache(answered, info);
  if (result != 0 && answered) {
    LogPrint("[PreProcessRequest] Ends, fRet=%d", result);
    return false;
  }
  // A prompt or redirect that could not be sent still ends the request: nothing more is due.
  return !answered;
}

bool CQDCMDStateView::ProcessRequest(CommonInfo& info) {
  bool hit = false;
  const bool queued = PreProcessViewAttachment(*this, info.m_pRetrieveJob, info, hit);
  info.m_bDownloadCacheHit = hit;
  return queued;
}

// --- The cache id ---

namespace {

bool CacheIdOfDocument(CQDCMDStateView& state, CommonInfo& info) {
  // The view has no entry yet: the engine reads the document's facts from one made for this call
  // (it outlives the engine) and the browser's file name from the intake's; a cache id needs
  // none of the request's values and writes nothing back.
  RequestData document;
  if (!CreateDownloadInfo(state, document.download, info)) return false;
  document.engineId = info.m_nEngineID;
  document.settingsSetId = info.m_nSettingID;
  document.user = info.m_strLogonUser;
  info.GetServerVariable("HTTP_URL", document.url);
  const RetrieveJob job{.entry = document, .fileName = info.m_strFileName};
  PipelineServices* extension = info.m_pExtension;
  std::unique_ptr<CRetrieve> engine =
      extension != nullptr ? extension->CreateEngine(job) : CreateEngRetrieve(RequestSettings(info), job);
  if (!engine) {
    state.m_nError = kViewErrorNoCacheId;
    LogPrint("CheckCacheIDInURL found no retrieve engine for the download type");
    return false;
  }

  std::int32_t flag = 0;
  std::int32_t amount = -1;
  CheckPartialConversion(info, flag, amount);
  const LONG code = engine->GetCacheID(info.m_strCacheID, info.m_strMsgIDHash, info.m_strFileNameHash,
                                       info.m_nQueueType, info.m_nBrowserType, info.m_wResourceLangID,
                                       flag != 0 ? amount : -1, info.m_strFileName);
  state.m_nSubError = static_cast<std::int32_t>(code);
  if (code != 0) {
    state.m_nError = kViewErrorNoCacheId;
    return false;
  }
  info.m_bProtectedMessage = engine->m_bProtectedMessage;
  // Who may later be sent to this conversion without being listed: only a user whose own access
  // to the source was checked as that user just now. A web document never counts (anyone may
  // name any URL), nor an Exchange lookup made with the diagnostic credentials.
  if (info.m_bProxied) {
    // A forward of a trusted front end runs on the front end's identity, not the user's.
    info.m_bSourceCheckedAsUser = false;
  } else if (const auto* ews = dynamic_cast<const CEWSRetrieve*>(engine.get())) {
    info.m_bSourceCheckedAsUser = ews->m_bLookedUpAsUser;
  } else if (const auto* share = dynamic_cast<const CUNCRetrieve*>(engine.get())) {
    info.m_bSourceCheckedAsUser = share->CheckUserAccess();
  } else {
    info.m_bSourceCheckedAsUser = false;
  }
  return true;
}

bool CacheIdOfConvertedFile(CQDCMDStateView& state, CommonInfo& info, const ci_string& value) {
  std::string path = to_std_string(value);
  if (!Decode64(path) || path.empty()) {
    LogPrint("CheckCacheIDInURL failed to Decode64 %s", MaskedBase64(to_std_string(value)));
    return false;
  }
  path = UnescapeURL(path);
  info.m_bRelativeURL = true;
  LogPrint("CheckCacheIDInURL relative URL found");

  const CQDGeneralSettings* settings = RequestSettings(info);
  if (settings == nullptr || !settings->CheckReservedNames(to_ci_string(path))) {
    LogPrint("Relative Path is not in canonical format %s", MaskedUrl(path));
    WriteEventText(EVENTLOG_ERROR_TYPE, "URL wasn't in a canonical format ");
    state.m_nError = kViewErrorNoDescription;
    return false;
  }

  // The secure id: the first component, whether the path starts with no, one or two backslashes.
  std::size_t start = 0;
  if (path.compare(0, 2, "\\\\") == 0) {
    start = 2;
  } else if (!path.empty() && path.front() == '\\') {
    start = 1;
  }
  const std::size_t end = path.find('\\', start);
  if (end == std::string::npos || end == start) {
    state.m_nError = kViewErrorNoSecureId;
    LogPrint("CheckCacheIDInURL relative URL, SecureID not found in URL %s", MaskedUrl(path));
    return false;
  }
  info.m_strCacheID += path.substr(start, end - start);
  const std::string rest = path.substr(end + 1);

  PipelineServices* extension = info.m_pExtension;
  info.m_nError = 0;
  info.m_nSubError = 0;
  if (extension == nullptr || !extension->CheckSecurityAndSharedCache(info)) {
    state.m_nError = info.m_nError != 0 ? info.m_nError : kViewErrorNoSecureId;
    state.m_nSubError = info.m_nSubError;
    LogPrint("CheckCacheIDInURL relative URL, CheckSecurityAndSharedCache returned FALSE. CACHEID not valid");
    return false;
  }
  info.m_strRelativeRoot = info.m_strFolderPath;

  ci_string zip;
  if (info.GetParam("19NdA5Twd4", zip) && zip == "1") {
    std::size_t from = rest.find('\\');
    if (from == std::string::npos) from = rest.find('/');
    const std::string named = from == std::string::npos ? rest : rest.substr(from);
    std::int32_t flag = 0;
    std::int32_t amount = -1;
    CheckPartialConversion(info, flag, amount);
    std::string text = info.m_strMsgIDHash + "_" + CQDUtil::Hash(named.c_str()) + "_" +
                       std::to_string(info.m_nQueueType) + "_4_" + std::to_string(info.m_wResourceLangID);
    if (flag == 1) text += "_TC" + std::to_string(amount);
    LogPrint("CheckCacheIDInURL UserHash From: %s FN: %s", text.c_str(), MaskedUrl(rest));
    info.m_strCacheID = CQDUtil::Hash(text.c_str());
  }
  return true;
}

}  // namespace

bool CheckCacheIDInURL(CQDCMDStateView& state, CommonInfo& info) {
  ci_string relative;
  if (HasRelativePath(info, relative)) return CacheIdOfConvertedFile(state, info, relative);
  return CacheIdOfDocument(state, info);
}

// --- The intake's steps ---

bool CheckSourceCacheForPassword(CommonInfo& info) {
  ci_string value;
  if ((info.m_nEngineID != kEnginePdf && info.m_nEngineID != kEngineTiff) || !info.GetParam("szcqaoiso", value) ||
      value.empty()) {
    return true;
  }
  PipelineServices* extension = info.m_pExtension;
  RequestInfo* request = info.Request();
  if (extension == nullptr || request == nullptr) return false;
  std::string sourceId = to_std_string(value);
  if (!Decode64(sourceId)) sourceId = to_std_string(value);

  // The password of another conversion goes only to a user the security cache lists for it.
  std::string user = info.m_strLogonUser;
  if (user.empty()) info.GetLogonUser(user);
  if (!extension->IsSecureIdListed(info.m_strUserHash, ToLowerAscii(user), sourceId)) {
    LogPrint("CheckSourceCacheForPassword cacheID %s wasn't found", sourceId.c_str());
    return false;
  }
  std::string password;
  if (!extension->CachedDocumentPassword(sourceId, password)) return false;
  if (!password.empty()) {
    if (password.size() >= kRecordPassword) {
      LogPrint("CheckSourceCacheForPassword has a Password longer than 512");
    } else {
      std::copy(password.begin(), password.end(), request->szPassword);
      request->szPassword[password.size()] = '\0';
    }
  }
  return true;
}

bool CreateAttachmentContext(RequestInfo& request, QuodeckContextRef& context) {
  context = QuodeckContext::Create(&platform::framework::FrameworkSteadyNow);
  if (!context) {
    LogPrint(" CreateAttachmentContext can not allocate memory for QuodeckContext");
    return false;
  }
  if (!CreateGUID(context->queueKey)) {
    context = QuodeckContextRef();
    return false;
  }
  // The request's own share, dropped by FreeRequest.
  context->AddRef();
  request.base.pUserData = context.Get();
  LogPrint(" CreateAttachmentContext Request Attach UserData to request Info");
  return true;
}

bool CheckDownloadCache(CommonInfo& info, const std::string& url, QuodeckContext& context) {
  PipelineServices* extension = info.m_pExtension;
  const std::string path = extension != nullptr ? extension->DownloadedFilePath(context.userName, url) : "";
  if (path.empty()) {
    LogPrint("CheckDownloadCache failed to get URL %s file path", MaskedUrl(url));
  } else {
    context.localFilePath = path;
    LogPrint("CheckDownloadCache found URL in downloaded Cache %s File Path %s", MaskedUrl(url), path.c_str());
  }
  LogPrint("[CheckDownloadCache] Ends. Attachment associated with URL %s is %s downloaded", MaskedUrl(url),
           path.empty() ? " not" : "");
  return !path.empty();
}

bool CheckURLRetrieve(CQDCMDStateView& state, CommonInfo& info, QuodeckContext& context) {
  ci_string value;
  const bool relative = HasRelativePath(info, value);
  if (!relative || (FormatIsZip(info) && info.m_bPDFPage)) {
    if (info.m_nEngineID == kEnginePdf && info.m_bPDFPage) {
      context.localFilePath = info.m_strPDFPath;
      context.pagesConverted = true;
      context.localFileGiven = true;
      context.convertedFolderKey = info.m_strConvertedFolderKey;
    }
    return true;
  }

  std::string path = to_std_string(value);
  bool decoded = Decode64(path) && !path.empty();
  if (!decoded) {
    LogPrint("CheckURLRetrieve failed to Decode64 %s", MaskedBase64(to_std_string(value)));
  } else {
    path = UnescapeURL(path);
    if (FormatIsZip(info) && info.m_bInternetExplorer) ReplaceAll(path, std::string("%20"), std::string(" "));
  }
  std::string remainder;
  if (decoded) {
    std::size_t from = path.find('\\', 1);
    if (from == std::string::npos) from = path.find('/', 1);
    if (from != std::string::npos) remainder = path.substr(from);
  }

  CQDGeneralSettings* settings = RequestSettings(info);
  ci_string temp;
  if (settings == nullptr || !settings->GetSettingFromID(ID_TEMP_PATH, temp, SettingsSetId(context.settingsSetId),
                                                         EngineId(context.engineId))) {
    LogPrint("GetSettingFromID ci_string failed ID %d, SettingID %d, EngineID %d", ID_TEMP_PATH,
             static_cast<int>(context.settingsSetId), static_cast<int>(context.engineId));
    LogPrint("CheckURLRetrieve Can not get ID_TEMP_PATH for Engine %d, Criteria %d",
             static_cast<int>(context.settingsSetId), static_cast<int>(context.engineId));
    state.m_nError = kViewErrorNoTempFolder;
    return false;
  }
  if (!decoded) {
    state.m_nError = kViewErrorNoDescription;
    return false;
  }
  // File names on this system are UTF-8: the name stays as it came (no single-byte code page).
  if (IsValidUTF8(remainder.c_str())) {
    LogPrint("CheckURLRetrieve detect an UTF-8 encoded sequence %s", MaskedUrl(remainder));
  }
  std::replace(remainder.begin(), remainder.end(), '\\', '/');
  std::string local = to_std_string(temp);
  std::replace(local.begin(), local.end(), '\\', '/');
  local += "/" + info.m_strMsgIDHash + remainder;
  if (info.m_bInternetExplorer) local = UnescapeURL(local);

  // Decoded for the last time: the file must be one of the converted folder the security check
  // found for this user, whatever "..", links or control bytes the path carries.
  if (HasControlByte(local) || !ResolvesInside(info.m_strRelativeRoot, local)) {
    LogPrint("CheckURLRetrieve refused a path outside the converted folder %s", MaskedUrl(local));
    state.m_nError = kViewErrorNoDescription;
    return false;
  }
  context.localFilePath = local;
  context.localFileGiven = true;
  LogPrint("CheckURLRetrieve assemble the path to the file %s", MaskedUrl(local));
  return true;
}

bool CreateRetrieveContext(CQDCMDStateView& state, RequestDataPtr& retrieveJob, QuodeckContext& context,
                           const std::string& url, CommonInfo& info) {
  // The view's entry, stage New, which is also its retrieve job: the queueing lists this same
  // object on the retrieve queue.
  RequestDataPtr job(new (std::nothrow) RequestData);
  if (!job) {
    LogPrint(" PreProcessRequest can not allocate memory for RetrieveData %s", MaskedUrl(url));
    return false;
  }
  context.retrieveUrl = url;
  if (!CreateDownloadInfo(state, job->download, info)) {
    LogPrint("DownloadInfo failed to create");
    return false;
  }
  job->context = QuodeckContextRef(&context);
  job->type = context.conversionType;
  job->NameRequest(info.Request());

  // The download runs as the user: the web server's impersonation token of the request. No
  // token, no download (never as the process).
  RequestInfo* request = info.Request();
  EXTENSION_CONTROL_BLOCK* ecb = request != nullptr ? request->base.pECB : nullptr;
  HANDLE token = nullptr;
  // A forward of a trusted front end: the web server's token is the front end's own login, and
  // no token of the forwarded user is held. Its document is never fetched as the front end.
  if (info.m_bProxied) {
    ReportExtensionEvent(EVENTLOG_ERROR_TYPE, kEventTokenRefused, RedactSecretUrl(url).c_str());
    LogPrint(" Get Token from IIS failed HSE_REQ_GET_IMPERSONATION_TOKEN Error %d", static_cast<int>(ERROR_NO_TOKEN));
    state.m_nError = kPipelineErrorNoToken;
    state.m_nSubError = static_cast<std::int32_t>(ERROR_NO_TOKEN);
    return false;
  }
  if (ecb == nullptr || ecb->ServerSupportFunction == nullptr ||
      !ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_IMPERSONATION_TOKEN, &token, nullptr, nullptr) ||
      token == nullptr || token == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == 0) error = ERROR_INVALID_HANDLE;
    ReportExtensionEvent(EVENTLOG_ERROR_TYPE, kEventTokenRefused, RedactSecretUrl(url).c_str());
    LogPrint(" Get Token from IIS failed HSE_REQ_GET_IMPERSONATION_TOKEN Error %d", static_cast<int>(error));
    state.m_nError = kPipelineErrorNoToken;
    state.m_nSubError = static_cast<std::int32_t>(error);
    return false;
  }
  job->token = token;
  retrieveJob = std::move(job);
  return true;
}

bool PreProcessViewAttachment(CQDCMDStateView& state, RequestDataPtr& retrieveJob, CommonInfo& info,
                              bool& downloadCacheHit) {
  PipelineServices* extension = info.m_pExtension;
  RequestInfo* request = info.Request();
  if (extension == nullptr || request == nullptr) {
    LogPrint(" Create Attachment failed for URL %s", MaskedUrl(info.m_strURL));
    if (request != nullptr) ReturnResponse(request, kViewErrorNoContext, info.m_strLanguage.c_str(), 0);
    return false;
  }
  const std::string cacheId = CacheIdOf(*request);
  const std::string language = info.m_strLanguage;
  std::string url;
  info.GetServerVariable("HTTP_URL", url);
  LogPrint("PreProcessViewAttachment  URL: <%s>", MaskedUrl(url));

  // A closed map reserves nothing: the intake goes on and its entry is refused at the end, as
  // any entry of a stopping extension is.
  const CommandReservation reserved = extension->ReserveCommand(cacheId);
  if (reserved == CommandReservation::kTaken) {
    LogPrint("[PreProcessViewAttachment] Already in map, this is a duplicate conversion request.  Unlock critical "
             "section.");
    LogPrint(" PreProcessViewAttachment duplicate command %s CacheID %s Return Response Failed", MaskedUrl(url),
             cacheId.c_str());
    ci_string relative;
    const bool popup = info.m_nEngineID == kEnginePdf && info.m_bPDFPage &&
                       (!HasRelativePath(info, relative) || FormatIsZip(info));
    extension->ReturnResponse2(request, kViewErrorBusy, language, info.m_nSettingID, info.m_nEngineID, url, popup,
                               std::string());
    return false;
  }
  Reservation reservation(*extension, cacheId, reserved == CommandReservation::kReserved);

  CheckSourceCacheForPassword(info);
  LogPrint("[PreProcessViewAttachment] Not in map, this is a new conversion request. %s", cacheId.c_str());
  QuodeckContextRef context;
  if (!CreateAttachmentContext(*request, context)) {
    LogPrint(" Create Attachment failed for URL %s", MaskedUrl(url));
    return AnswerRefusal(*extension, reservation, info, url, kViewErrorNoContext, 0);
  }
  // Filled whole before any other thread can see it (the map, the retrieve job).
  context->userName = info.m_strLogonUser;
  context->language = language;
  context->userHash = info.m_strUserHash;
  context->requestUrl = url;
  context->webApplication = "owa";
  context->conversionType = info.m_nQueueType;
  context->settingsSetId = info.m_nSettingID;
  context->engineId = info.m_nEngineID;
  context->fileName = info.m_strFileName;
  context->languageId = info.m_wResourceLangID;
  context->downloadCache = extension->DownloadFileCache();
  request->nSettingID = info.m_nSettingID;
  request->nEngineID = info.m_nEngineID;

  // A kept web download converts under the content id of its bytes, as a new one does.
  if (CheckDownloadCache(info, url, *context) &&
      (state.m_nDownloadType != kDownloadWeb || TakeWebContentId(*request, context->localFilePath))) {
    downloadCacheHit = true;
    info.m_strCacheID = CacheIdOf(*request);
  } else {
    context->localFilePath.clear();
    if (!CheckURLRetrieve(state, info, *context)) {
      LogPrint(" CheckURLRetrieve found invalid URL %s Err: %d SubErr: %d", MaskedUrl(url), state.m_nError,
               state.m_nSubError);
      LogPrint("Retrieving Queue is not enable");
      return AnswerRefusal(*extension, reservation, info, url,
                           state.m_nError != 0 ? state.m_nError : kViewErrorNoDescription, state.m_nSubError);
    }
    if (context->localFilePath.empty()) {
      // Only a download needs the retrieve queue: a document already on this server is never
      // refused for its room.
      if (!extension->RetrieveQueueHasRoom(context->userName)) {
        return AnswerRefusal(*extension, reservation, info, url, kPipelineErrorRetrieveQueueFull, 0);
      }
      if (!CreateRetrieveContext(state, retrieveJob, *context, url, info)) {
        LogPrint(" CreateRetrieveContext failed to create a retrieve context for URL %s", MaskedUrl(url));
        return AnswerRefusal(*extension, reservation, info, url,
                             state.m_nError != 0 ? state.m_nError : kViewErrorNoRetrieveJob, state.m_nSubError);
      }
    }
  }

  if (!extension->FillCommand(cacheId, context.Get())) {
    LogPrint("Error add to Map of Commands %s pointer %p, element already in map", cacheId.c_str(),
             static_cast<void*>(context.Get()));
    retrieveJob = RequestDataPtr();
    downloadCacheHit = false;
    return AnswerRefusal(*extension, reservation, info, url, kViewErrorBusy, 0);
  }
  reservation.Keep();
  LogPrint(" Add to Map of Commands CacheID %s fir URL %s pointer %p", cacheId.c_str(), MaskedUrl(url),
           static_cast<void*>(context.Get()));
  return true;
}

}  // namespace quodeck::extension
