/*
 * Checks a print request in stages and fills the record a conversion thread prints from. The order
 * matters: the cache id that DetermineCacheID cuts out of path is the one PreprocessRequest has
 * checked, and ProcessRequest copies the folder and ids the context holds by then.
 */
#include "extension/commands/CQDCMDStatePrint.h"

#include <cstring>
#include <string>

#include "abi/ErrorNumbers.h"
#include "common/Log.h"
#include "common/TextHelpers.h"

namespace quodeck::extension {

namespace {


}  // namespace

bool CQDCMDStatePrint::ValidateRequest(CommonInfo& info) {
  if (!CQDCMDState::ValidateRequest(info)) return AnswerWithError(info, error_number::kBadRequest);
  ci_string path;
  if (!info.GetParam("path", path) || path.empty()) {
    LogPrint("CQDCMDStatePrint::ValidateRequest No Print PATH are present");
    return AnswerWithError(info, error_number::kBadRequest);
  }
  // The number is read straight into the context, from where ProcessRequest copies it to the
  // record.
  if (!info.GetParamInt("Eng", info.m_nEngineID)) {
    LogPrint(" CQDCMDStatePrint::ValidateRequest no engine Info in QueryString");
    return AnswerWithError(info, error_number::kBadRequest);
  }
  return true;
}

bool CQDCMDStatePrint::DetermineCacheID(CommonInfo& info) {
  ci_string path;
  if (!info.GetParam("path", path)) return false;
  // For example "x/cmd/show/file/ab12/page.htm" gives "ab12".
  const ci_string id = GetNextToken(path, "/cmd/show/file/", "/", 0);
  info.m_strCacheID = to_std_string(id);
  if (id.empty()) LogPrint("CQDCMDStatePrint::DetermineCacheID no CacheID in %s", path.c_str());
  return !id.empty();
}

bool CQDCMDStatePrint::PreprocessRequest(CommonInfo& info) {
  RequestInfo* request = info.Request();
  PipelineServices* extension = info.m_pExtension;
  if (extension == nullptr || !extension->CheckSecurityAndSharedCache(info)) {
    if (request != nullptr) request->base.pFileCache = nullptr;
    LogPrint("CQDCMDStatePrint::PreprocessRequest failed to pass SecurityCache for CMD=%d", kCommandPrint);
    return AnswerWithError(info, error_number::kNotCached);
  }
  // The password proof comes after the cache check, so a requester the cache does not list gets 59
  // whether or not the document is protected.
  if (info.m_bPassword && !info.VerifySessionPasswordHash()) {
    LogPrint("CQDCMDStatePrint::PreprocessRequest failed to pass SecurityCache for CMD=%d %s", kCommandPrint,
             info.m_strCacheID.c_str());
    return AnswerWithError(info, error_number::kCacheEntryRefused);
  }
  return true;
}

bool CQDCMDStatePrint::ProcessRequest(CommonInfo& info) {
  RequestInfo* request = info.Request();
  if (request == nullptr) return false;
  const std::string& folder = info.m_strFolderPath;
  // The test is >= because the terminating zero needs a byte too: of 1024 bytes, 1023 characters
  // fit and 1024 are refused.
  if (folder.size() >= sizeof request->szPrintPath) {
    LogPrint("CQDCMDStatePrint::ProcessRequest print path of %d characters does not fit", static_cast<int>(folder.size()));
    return AnswerWithError(info, error_number::kNotCached);
  }
  std::memcpy(request->szPrintPath, folder.c_str(), folder.size() + 1);
  request->nSettingID = info.m_nSettingID;
  request->nEngineID = info.m_nEngineID;
  return true;
}

}  // namespace quodeck::extension
