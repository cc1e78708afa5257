/*
 * Turns a close request into a record ready for queueing: path is required, becomes the cache id,
 * and the record is then given the page cache. No settings set is consulted on the way.
 */
#include "extension/commands/CQDCMDStateClose.h"

#include <cstring>
#include <string>

#include "abi/ErrorNumbers.h"
#include "common/Log.h"

namespace quodeck::extension {

bool CQDCMDStateClose::ValidateRequest(CommonInfo& info) {
  ci_string path;
  if (CQDCMDState::ValidateRequest(info) && info.GetParam("path", path) && !path.empty()) return true;
  LogPrint("CQDCMDStateClose::ValidateRequest SZ_PARAM_PATH file param not found");
  return AnswerWithError(info, error_number::kBadRequest);
}

bool CQDCMDStateClose::DetectEngine(CommonInfo&) { return true; }

bool CQDCMDStateClose::DetermineCacheID(CommonInfo& info) {
  ci_string path;
  if (!info.GetParam("path", path)) {
    LogPrint("DetermineCacheID Close command ERROR no CacheID");
    return false;
  }
  // strnlen stops at the first zero byte, so a path that begins with one gives an empty id and
  // false here, although ValidateRequest found it not empty.
  info.m_strCacheID.assign(path.c_str(), ::strnlen(path.c_str(), path.size()));
  if (info.m_strCacheID.empty()) LogPrint("DetermineCacheID Close command ERROR no CacheID");
  return !info.m_strCacheID.empty();
}

bool CQDCMDStateClose::ProcessRequest(CommonInfo& info) {
  RequestInfo* request = info.Request();
  if (request == nullptr) return false;
  request->base.pFileCache = info.m_pExtension != nullptr ? info.m_pExtension->PageFileCache() : nullptr;
  return true;
}

}  // namespace quodeck::extension
