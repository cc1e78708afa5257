/*
 * Copies a context's values into the request's own record and moves its view to the Ended stage.
 */
#include "extension/pipeline/RequestData.h"

namespace quodeck::extension {

void RequestData::CopyFromContext(const QuodeckContext& context) {
  counted.store(true);
  createTime = context.createTime;
  language = context.language;
  status = context.status;
  url = context.requestUrl;
  engineId = context.engineId;
  settingsSetId = context.settingsSetId;
  key = context.queueKey;
  user = context.userName;
}

bool RequestData::End(ViewEnd how) noexcept {
  // When Transition fails the stage is read again; once it is Ended, endedAs_ is left alone.
  for (ViewStage from = stage_.load(); from != ViewStage::Ended; from = stage_.load()) {
    if (Transition(from, ViewStage::Ended)) {
      endedAs_.store(how);
      return true;
    }
  }
  return false;
}

}  // namespace quodeck::extension
