/*
 * Gives a retrieve job its URL, lets it drop its context share early and files its download in the
 * cache.
 */
#include "extension/commands/RetrieveData.h"

#include "extension/commands/PipelineServices.h"

namespace quodeck::extension {

const std::string& RetrieveData::Url() const {
  // Static, because the caller gets a reference that must outlive this call.
  static const std::string none;
  return context ? context->requestUrl : none;
}

std::int32_t RetrieveData::ReleaseContext() {
  // Detach empties the handle first, so freeing the job cannot release the share twice.
  QuodeckContext* share = context.Detach();
  return share != nullptr ? share->Release() : 0;
}

void RetrieveData::CacheDownloadedFile(PipelineServices& pipeline, const std::string& path) {
  if (!context || path.empty()) return;
  pipeline.AddDownloadedFileToCache(context->userName, context->requestUrl, path, context->engineId, context->settingsSetId);
}

}  // namespace quodeck::extension
