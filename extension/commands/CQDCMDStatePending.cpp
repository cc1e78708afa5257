/*
 * Stops a command at its validation step: the number is logged, error 50 is answered and false is
 * returned. A null request is logged as command 0.
 */
#include "extension/commands/CQDCMDStatePending.h"

#include "common/Log.h"
#include "extension/pipeline/ResponsePages.h"

namespace quodeck::extension {

namespace {
constexpr std::int32_t kErrorUnknownCommand = 50;
}  // namespace

bool CQDCMDStatePending::ValidateRequest(CommonInfo& info) {
  RequestInfo* request = info.Request();
  LogPrint("Command %d is not served yet", request != nullptr ? static_cast<int>(request->nCommand) : 0);
  ReturnResponse(request, kErrorUnknownCommand, info.m_strLanguage.c_str(), 0);
  return false;
}

}  // namespace quodeck::extension
