#include "extension/commands/RequestData.h"

#include "extension/commands/PipelineServices.h"

namespace quodeck::extension {

const std::string& RequestData::Url() const {
  static const std::string none;
  return context ? context->requestUrl : none;
}

std::int32_t RequestData::ReleaseContext() {
  QuodeckContext* share = context.Detach();
  return share != nullptr ? share->Release() : 0;
}

void RequestData::EndRetrieval() {
  ReleaseContext();
  download.reset();
  token = nullptr;
}

void RequestData::CacheDownloadedFile(PipelineServices& pipeline, const std::string& path) {
  if (!context || path.empty()) return;
  pipeline.AddDownloadedFileToCache(context->userName, context->requestUrl, path, context->engineId, context->settingsSetId);
}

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

ViewStage RequestData::EndFrom(ViewEnd how) noexcept {
  for (ViewStage from = stage_.load(); from != ViewStage::Ended; from = stage_.load()) {
    if (Transition(from, ViewStage::Ended)) {
      endedAs_.store(how);
      return from;
    }
  }
  return ViewStage::Ended;
}

RequestData::Taken RequestData::Take(ViewEnd how) noexcept {
  const ViewStage from = EndFrom(how);
  if (from == ViewStage::Ended) return {};
  return {request_.exchange(nullptr), AnsweredBefore(from)};
}

}  // namespace quodeck::extension
