/*
 * Cancels a running conversion by working out the view's cache id again and looking it up for the
 * requester's logon user. Validation can refuse the request, but once the cache id step is
 * reached, a missing id, an unknown conversion or another user's are only logged and share one
 * answer. An empty cache id is how DetermineCacheID tells ProcessRequest that there is nothing to
 * look up.
 */
#include "extension/commands/CQDCMDStateCancel.h"

#include <string>

#include "abi/ErrorNumbers.h"
#include "common/Log.h"
#include "common/LogRedact.h"

namespace quodeck::extension {

namespace {


}  // namespace

bool CQDCMDStateCancel::ValidateRequest(CommonInfo& info) {
  if (!CQDCMDState::ValidateRequest(info)) return AnswerWithError(info, error_number::kBadRequest);
  if (info.m_strURL.find('.') == std::string::npos) {
    LogPrint("No extension has been found.");
    return AnswerWithError(info, error_number::kBadRequest);
  }
  const std::int32_t error = CheckParameters(info);
  // The specific error goes to the log only; the requester gets the same answer as for the other
  // refusals here.
  if (error != 0) {
    LogPrint("CQDCMDStateCancel::ValidateRequest refused the view's parameters (%d)", error);
    return AnswerWithError(info, error_number::kBadRequest);
  }
  return true;
}

bool CQDCMDStateCancel::DetermineCacheID(CommonInfo& info) {
  if (CheckHighSpeed(*this, info) && CheckCacheIDInURL(*this, info)) return true;
  LogPrint("CQDCMDStateCancel::DetermineCacheID names no conversion (error %d, sub-error %d)", m_nError, m_nSubError);
  // Clearing all three ids keeps a partly computed one from reaching the lookup.
  info.m_strCacheID.clear();
  info.m_strMsgIDHash.clear();
  info.m_strFileNameHash.clear();
  // The failure ends here: with true returned and no error left behind, the driver goes on and
  // ProcessRequest gives the answer.
  m_nError = 0;
  m_nSubError = 0;
  return true;
}

bool CQDCMDStateCancel::PreprocessRequest(CommonInfo&) { return true; }

bool CQDCMDStateCancel::ProcessRequest(CommonInfo& info) {
  std::string url;
  info.GetServerVariable("HTTP_URL", url);
  PipelineServices* extension = info.m_pExtension;
  if (info.m_strCacheID.empty() || extension == nullptr) {
    LogPrint(" Cancel URL %s Conversion is not in the map of commands", MaskedUrl(url));
    return AnswerWithError(info, error_number::kCloseWindow);
  }
  ContextStatus status = ContextStatus::Running;
  // `status` is read back only for kNotRunning, to log it. No outcome returns from inside the
  // switch, so all of them reach the same answer below.
  switch (extension->CancelCommand(info.m_strCacheID, info.m_strLogonUser, status)) {
    case CancelOutcome::kNotFound:
      LogPrint(" Cancel URL %s Conversion is not in the map of commands", MaskedUrl(url));
      break;
    case CancelOutcome::kOtherUser:
      LogPrint(" Cancel URL %s CacheID %s is converted for another user: nothing canceled", MaskedUrl(url),
               info.m_strCacheID.c_str());
      break;
    case CancelOutcome::kNotRunning:
      LogPrint("CQDCMDStateCancel::ProcessRequest found request status %d", static_cast<int>(status));
      break;
    case CancelOutcome::kCanceled:
      LogPrint(" CQDCMDStateCancel::ProcessRequest Conversion %s has been canceled", MaskedUrl(url));
      break;
  }
  return AnswerWithError(info, error_number::kCloseWindow);
}

}  // namespace quodeck::extension
