/*
 * Supplies the default steps of a command state and the helper with which a step answers an error.
 * Three defaults just let the request go on; the other two check the query parameters and turn the
 * request's criterion into a settings set. Results reach later steps through the CommonInfo.
 */
#include "extension/commands/CQDCMDState.h"

#include "common/Log.h"
#include "extension/commands/ResponsePages.h"
#include "extension/settings/CQDGeneralSettings.h"

namespace quodeck::extension {

bool AnswerWithError(CommonInfo& info, std::int32_t error) {
  ReturnResponse(info.Request(), error, info.m_strLanguage.c_str(), 0);
  return false;
}

bool CQDCMDState::PreprocessRequest(CommonInfo&) { return true; }

bool CQDCMDState::ProcessRequest(CommonInfo&) { return true; }

bool CQDCMDState::ValidateRequest(CommonInfo& info) {
  for (const auto& [name, value] : info.m_mapParams) {
    if (value.empty()) {
      LogPrint("CQDCMDState::ValidateRequest got a NULL parameter %s", name.c_str());
      return false;
    }
  }
  return true;
}

bool CQDCMDState::DetectEngine(CommonInfo& info) { return DetectCriteria(info); }

bool CQDCMDState::DetermineCacheID(CommonInfo&) { return true; }

bool CQDCMDState::DetectCriteria(CommonInfo& info) {
  // A request the filter did not mark still asks the links: a link may map criterion -1.
  std::int32_t criterion = -1;
  if (!info.GetRawHeaderInt("ZB_CRITERIA:", criterion)) {
    LogPrint("No criteria header found");
    return false;
  }
  RequestInfo* request = info.Request();
  CQDGeneralSettings* settings = GeneralSettingsOf(request);
  if (settings == nullptr) {
    LogPrint("DetectCriteria has no settings object for criterion %d", criterion);
    return false;
  }
  // The lookup starts from the id already in the context, and the value is written back whether or
  // not a link was found. Callers must go by the returned bool, not by the id.
  SettingsSetId set(info.m_nSettingID);
  const bool linked = settings->GetSettingIDFromCriteria(criterion, set);
  info.m_nSettingID = set.value;
  return linked;
}

}  // namespace quodeck::extension
