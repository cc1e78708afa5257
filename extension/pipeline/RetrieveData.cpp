/*
 * Gives up the job's context and hands a downloaded file to the extension's cache.
 */
#include "extension/pipeline/RetrieveData.h"

#include "extension/pipeline/CQuodeckExtension.h"

namespace quodeck::extension {

std::int32_t RetrieveData::ReleaseContext() {
  // Once detached, `context` no longer releases the share, so it is released here.
  QuodeckContext* share = context.Detach();
  return share != nullptr ? share->Release() : 0;
}

void RetrieveData::CacheDownloadedFile(CQuodeckExtension& extension, const std::string& path) {
  if (!context || path.empty()) return;
  extension.AddDownloadedFileToCache(context->userName, url, path, context->engineId, context->settingsSetId);
}

}  // namespace quodeck::extension
