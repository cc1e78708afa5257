// RetrieveData: the retrieve job of a view request whose document has to be fetched before it
// is converted. The view makes it on the request's thread and hands it (a std::unique_ptr) to
// ProcessRequest, which queues the request and posts the job to the retrieve pool; from then on
// the retrieve worker that takes it owns it and frees it on every road.
//
// Shares. The job holds one share of the request's context of its own, dropped once when the
// job is freed (or earlier by ReleaseContext); it is never handed to anyone: the request and
// the map of commands hold their own.
//
// The token is the user's (the request's impersonation token, or the single-sign-on or S4U
// token the view took): the job does not own it, the request does, and the request lives at
// least until the retrieve worker has used it (only that worker can complete a request whose
// job has not yet looked at its status).
#pragma once

#include <cstdint>
#include <string>

#include "abi/QuodeckContext.h"
#include "abi/RequestInfo.h"
#include "extension/commands/DownloadInformation.h"
#include "platform/win32/Types.h"

namespace quodeck::extension {

class PipelineServices;

struct RetrieveData {
  DownloadInfoHandle download;      // the description; its type picks the engine
  HANDLE token = nullptr;           // the user's token; not owned
  QuodeckContextRef context;        // the job's own share of the request's context
  std::int32_t type = 1;            // 1 text (fast queue), 2 rich (slow queue)
  RequestInfo* request = nullptr;   // the request; not touched once another party may end it

  // The request URL (the context's): the download cache's key and the answers' URL. Empty
  // without a context.
  const std::string& Url() const;
  // Drops the job's share of the context now; the count before it (0 when the job held none).
  std::int32_t ReleaseContext();
  // Keeps the downloaded `path` in the pipeline's download cache under the context's user and
  // the job's URL, with the context's engine and settings-set ids.
  void CacheDownloadedFile(PipelineServices& pipeline, const std::string& path);
};

}  // namespace quodeck::extension
