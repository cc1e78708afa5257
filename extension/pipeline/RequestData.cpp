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

}  // namespace quodeck::extension
