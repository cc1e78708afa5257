// The command-state driver: the fixed order in which the intake runs a request's command state.
#include <cstring>
#include <memory>
#include <string>

#include "abi/ErrorNumbers.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "extension/commands/CQDCMDState.h"
#include "extension/commands/CommonInfo.h"
#include "extension/commands/RequestEnds.h"
#include "extension/commands/ResponsePages.h"
#include "extension/settings/CQDGeneralSettings.h"

namespace quodeck::extension {

namespace {


// Copies an id into its record field when it has 1 to 255 characters; a longer or empty id is
// not copied and the field keeps what the intake cleared it to.
template <std::size_t N>
bool CopyId(const std::string& id, char (&field)[N]) {
  if (id.empty() || id.size() >= N) return false;
  std::memcpy(field, id.data(), id.size());
  field[id.size()] = '\0';
  return true;
}

// The error a failed step left in its state; 32 (bad request) when it left none, so a failure
// never goes out as "no error".
std::int32_t StateError(const CQDCMDState& state) {
  return state.m_nError != 0 ? state.m_nError : error_number::kBadRequest;
}

}  // namespace

bool CommonInfo::ProcessCommandState(RequestDataPtr& retrieveJob, bool& downloadCacheHit) {
  RequestInfo* const request = m_pRequest;
  const auto answer = [&](std::int32_t error) { ReturnResponse(request, error, m_strLanguage.c_str(), 0); };
  const std::int32_t command = request != nullptr ? request->nCommand : 0;

  const std::unique_ptr<CQDCMDState> state = CurrentCMDStateFactory()(*this);
  if (!state) {
    LogPrint(" PreProcessRequest failed to get command");
    answer(error_number::kNotSupported);
    return false;
  }

  m_bDownloadCacheHit = downloadCacheHit;

  if (!state->ValidateRequest(*this)) return false;
  if (!state->DetectEngine(*this)) {
    answer(error_number::kNoSettingsSet);
    return false;
  }

  CQDGeneralSettings* const settings = GeneralSettingsOf(request);
  // Without a settings object nothing can be checked: refused like a banned extension.
  if (settings == nullptr ||
      !settings->CheckBanned(m_strFileExtension, SettingsSetId(m_nSettingID), EngineId(m_nEngineID))) {
    LogPrint("CheckBanned abbed the extension %s, FileName: %s", m_strFileExtension.c_str(), MaskedUrl(m_strURL));
    answer(error_number::kBanned);
    return false;
  }

  if (!state->DetermineCacheID(*this)) {
    answer(StateError(*state));
    return false;
  }
  if (request != nullptr) {
    CopyId(m_strCacheID, request->szCacheID);
    if (!CopyId(m_strMsgIDHash, request->szMsgIDHash) && command == kCommandViewAttachment) {
      answer(StateError(*state));
      return false;
    }
    CopyId(m_strFileNameHash, request->szFileNameHash);
  }

  if (!state->PreprocessRequest(*this)) return false;
  // The job goes in only for the step that may make one, so a refusal before it leaves the
  // caller's job where it was.
  m_pRetrieveJob = std::move(retrieveJob);
  const bool processed = state->ProcessRequest(*this);
  downloadCacheHit = m_bDownloadCacheHit;
  retrieveJob = std::move(m_pRetrieveJob);
  if (!processed) return false;

  // How the command ends is RequestEnds.h's table, not this driver's.
  const CommandEnd end = EndOf(command);
  if (end == CommandEnd::kUnknown) {
    LogPrint(" PreProcessRequest failed to get command");
    answer(error_number::kNotSupported);
    return false;
  }
  if (end == CommandEnd::kQueuedView || end == CommandEnd::kQueuedComplete) {
    LogPrint(" PreProcessViewAttachment %s", "succeeded");
  }
  return GoesToQueues(end);
}

}  // namespace quodeck::extension
