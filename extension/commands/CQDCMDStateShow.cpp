/*
 * Serves a file of a finished conversion once a chain of checks has passed. ValidateRequest
 * settles the content type, DetermineCacheID takes the cache id off the front of the path,
 * PreprocessRequest checks access, and ProcessRequest hands the path to ProcessShow. The steps
 * read cp2lta3 from the request again and share the content type, cache id and engine id through
 * the context.
 */
#include "extension/commands/CQDCMDStateShow.h"

#include <string>
#include <string_view>

#include "abi/ErrorNumbers.h"
#include "common/Log.h"
#include "extension/commands/ShowFile.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/text/ci_string.h"

namespace quodeck::extension {

namespace {

constexpr std::string_view kPrintPage = "Print_Page.htm";

// An absent parameter and an empty one both come back as an empty string, so use GetParam directly
// where the difference matters.
std::string Param(const CommonInfo& info, const char* name) {
  ci_string value;
  return info.GetParam(name, value) ? to_std_string(value) : std::string();
}

bool Contains(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

// The name of the file the request is served, as ProcessShow will open it.
std::string ServedFileName(const std::string& cachePath) {
  std::string cacheId;
  std::string rest;
  if (!SplitCachePath(CutMediaKey(cachePath), cacheId, rest)) return {};
  const std::string relative = ServedRelativePath(rest);
  // "out/Print_Page.htm" gives "Print_Page.htm"; a path without a slash is already the name.
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

}  // namespace

bool ValidateExtensionFile(CommonInfo& info) {
  const std::string path = Param(info, "cp2lta3");
  const std::string extension = FileExtensionOf(path);
  std::string& mime = info.m_strMimeType;
  // mime refers to the context's own field, so IdentifyContentType stores its result there
  // directly. Clearing it first keeps an earlier type from surviving when the lookup is skipped.
  mime.clear();
  bool allowed = !extension.empty() && IdentifyContentType(path, mime) && !mime.empty() &&
                 !Contains(mime, "application/");
  if (allowed) {
    // "video/mp4" passes with CMC245 "1" and fails without it, and "text/html" the other way
    // round. A CMC245 other than "1" is treated here as if it were absent.
    allowed = Param(info, "CMC245") == "1" ? Contains(mime, "audio/") || Contains(mime, "video/")
                                           : Contains(mime, "text/") || Contains(mime, "image/");
  }
  LogPrint("ValidateExtensionFile %s %s %s Allow: %s", path.c_str(), extension.c_str(), mime.c_str(),
           allowed ? "true" : "false");
  return allowed;
}

bool CQDCMDStateShow::ValidateRequest(CommonInfo& info) {
  if (!CQDCMDState::ValidateRequest(info)) return AnswerWithError(info, error_number::kBadRequest);
  ci_string path;
  if (!info.GetParam("cp2lta3", path) || path.empty()) {
    LogPrint("CQDCMDStateShow::ValidateRequest FilePath not found or empty");
    return AnswerWithError(info, error_number::kBadRequest);
  }
  const RequestInfo* request = info.Request();
  const CQDGeneralSettings* settings = GeneralSettingsOf(request);
  // Without general settings the reserved names cannot be judged, so the request is refused.
  if (settings == nullptr || !settings->CheckReservedNames(path)) {
    LogPrint("FilePath %s is not in a canonical format", path.c_str());
    return AnswerWithError(info, error_number::kBadRequest);
  }
  if (!ValidateExtensionFile(info)) return AnswerWithError(info, error_number::kBadRequest);
  return true;
}

bool CQDCMDStateShow::DetermineCacheID(CommonInfo& info) {
  const std::string path = Param(info, "cp2lta3");
  const std::size_t slash = path.find('/');
  // "ab12/out/page.htm" gives the id "ab12"; a slash in first place would give an empty id.
  if (slash == std::string::npos || slash == 0) {
    LogPrint("CQDCMDStateShow::DetermineCacheID no CacheID %s", path.c_str());
    // The code is left for the driver to answer with; answering here as well would send two
    // answers.
    m_nError = error_number::kBadRequest;
    return false;
  }
  info.m_strCacheID = path.substr(0, slash);
  return true;
}

bool CQDCMDStateShow::PreprocessRequest(CommonInfo& info) {
  const RequestInfo* request = info.Request();
  const std::int32_t command = request != nullptr ? request->nCommand : 0;
  // The folder check looks at the file to serve (the look LoadFile would make) instead of at
  // the folder and then at the file.
  info.m_pFolderWitness = &WitnessShowFolder;
  const bool cached = info.m_pExtension != nullptr && info.m_pExtension->CheckSecurityAndSharedCache(info);
  // The witness is meant for this one check, so it is taken off before the result is examined, on
  // success and on refusal.
  info.m_pFolderWitness = nullptr;
  if (!cached) {
    LogPrint(" PreProcessRequest failed to pass SecurityCache for CMD=%d", static_cast<int>(command));
    return AnswerWithError(info, error_number::kNotCached);
  }
  if (info.m_bPassword && !info.m_strDocumentPassword.empty()) {
    const std::string path = Param(info, "cp2lta3");
    const std::string name = ServedFileName(path);
    // Comparing as ci_string ignores case. The name test stands first, so the session proof is
    // worked out just for the print page.
    if (ci_string(name.c_str(), name.size()) == ci_string(kPrintPage.data(), kPrintPage.size()) &&
        !info.VerifySessionPasswordHash()) {
      LogPrint(" PreProcessRequest failed to pass SecurityCache for CMD=%d %s", static_cast<int>(command), path.c_str());
      return AnswerWithError(info, error_number::kCacheEntryRefused);
    }
  }
  return true;
}

bool CQDCMDStateShow::ProcessRequest(CommonInfo& info) {
  const std::string media = Param(info, "CMC245");
  // Any CMC245 that is not empty selects the media engine, while only "1" switches ProcessShow to
  // media handling.
  if (!media.empty()) info.m_nEngineID = kEngineMedia;
  const bool served = ProcessShow(info, Param(info, "cp2lta3"), media == "1");
  LogPrint(" ProcessShowFile %s", served ? "succeded" : "failed");
  return served;
}

}  // namespace quodeck::extension
