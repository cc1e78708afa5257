/*
 * Lets go of what a view's retrieval held and hands its request to a single ender. Facts are
 * copied from the context first, so later answers outlive its share. Take relies on atomics alone,
 * without locking here.
 */
#include "extension/commands/RequestData.h"

#include "common/Log.h"
#include "extension/commands/PipelineServices.h"

namespace quodeck::extension {

const std::string& RequestData::Url() const {
  // Static, because a reference is returned; the other one points into the context and must not
  // outlast it.
  static const std::string none;
  return context ? context->requestUrl : none;
}

std::int32_t RequestData::ReleaseContext() {
  // Detaching empties the member first, so a second call returns 0 instead of releasing twice.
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

RequestData::Taken RequestData::Take(ViewEnd how) noexcept {
  ViewStage from = stage_.load();
  // From ExpiryAnswered, kMonitorExpiry succeeds with answered true, while kDispatched is refused
  // without a write.
  while (MayEnd(how, from)) {
    // A failed exchange reloads `from`: the end is asked again of the stage now found.
    if (stage_.compare_exchange_weak(from, ViewStage::Ended)) {
      // Stored after the stage move, so another thread may briefly read Ended with kNotEnded.
      endedAs_.store(how);
      return {request_.exchange(nullptr), AnsweredBefore(from), from};
    }
  }
  return {nullptr, false, from};
}

void RequestData::Leave(const char* road, ViewLoss loss, ViewEnd refused) const {
  if (refused != ViewEnd::kNotEnded) {
    // Stage and end are read afresh, possibly later than the refusal.
    LogPrint("%s leaves the view %p: %s (%s; stage %s, ended as %s)", road, static_cast<const void*>(this),
             ViewLossName(loss), ViewEndName(refused), ViewStageName(Stage()), ViewEndName(EndedAs()));
  } else {
    LogPrint("%s leaves the view %p: %s (stage %s, ended as %s)", road, static_cast<const void*>(this),
             ViewLossName(loss), ViewStageName(Stage()), ViewEndName(EndedAs()));
  }
}

}  // namespace quodeck::extension
