// The pool workers of the extension: the retrieve worker (one RetrieveData per key: fetch the
// document as the user, then queue the conversion) and the conversion worker (one request per
// key of the fast or slow pool: take it off its queue and hand it to the handler library).
//
// Who ends a request (answers it and completes it exactly once, through
// CExtensionRequests::Finish). Each decision is taken under the request's entry lock, and the
// answer and the completion follow after it is released; every status move is a Transition of
// the shared cell:
//   - expired in the retrieve queue (status Expired when the retrieve job takes it): the monitor;
//     the job frees only itself;
//   - canceled, failed or expired around the download (TestCancel, the job's own age test moves
//     Running -> ExpiredAnswered and answers 63): the retrieve job;
//   - a web document whose conversion the folder cache already holds (the user's download
//     succeeded, so he is sent to it: CExtensionCaches::AnswerDownloadFromFolderCache): the
//     retrieve job, which deletes the download;
//   - a conversion queue full or refusing, or a failed post: the retrieve job (a posted entry
//     leaves its queue before the answer);
//   - expired in a conversion queue: whoever moves Expired -> ExpiredAnswered answers 63; the
//     thread that holds the request's pool packet (the conversion job, or the poster whose post
//     failed) completes it, the monitor when no packet is pending or when the holder came while
//     the monitor's answer was being written;
//   - dispatched: the framework's end of request (a canceled view is completed by the dispatch
//     without the handler).
#pragma once

#include <cstdint>
#include <string>

#include "abi/RequestFramework.h"
#include "extension/commands/PipelineErrors.h"
#include "extension/commands/RetrieveData.h"
#include "extension/pipeline/ExtensionHost.h"
#include "extension/pipeline/RequestData.h"
#include "platform/win32/Types.h"

namespace quodeck::extension {

// The workers take the extension as the ExtensionHost: the request side and the caches they use,
// the settings, the retrieve engines and the dispatch.
class CQuodeckRetrieveWorker {
 public:
  // One key of the retrieve pool (ExtensionHost::RunRetrieve), within its user's share of the
  // pool (PoolShare): parked, or run here together with the user's jobs parked meanwhile. Each
  // job is run once and freed (a job is owned from here).
  static void RunWithinShare(ExtensionHost& extension, RetrieveData* job);
  // The whole retrieve job on `extension`; owns and frees `job`.
  static void Execute(ExtensionHost& extension, RetrieveData* job);
  // Decides under the entry lock and ends after it: the request when the download failed
  // (afterDownload), it was canceled, or it is older than the expiry (63, " Request expired "
  // before or after the download); leaves it alone when it expired in the queue (the monitor
  // ends it). True when the job must stop (the caller frees it and touches the request no
  // more).
  static bool TestCancel(ExtensionHost& extension, RetrieveData& job, RequestData& entry, bool afterDownload);
  // Lists the entry on the fast queue (type 1; the slow one when the fast is full and
  // `overflowAllowed`) or the slow queue (type 2) and posts the request to that pool. 0 when
  // posted (the request is the conversion job's now); 62 (full or refused; nothing listed) or the
  // post's system error (the entry is off its queue again), with `reason` for the answer.
  static DWORD DispatchToConversionQueues(ExtensionHost& extension, RetrieveData& job, const RequestDataPtr& entry,
                                          std::string& reason, bool overflowAllowed);
};

class CQuodeckExtensionWorker {
 public:
  // One key of the fast or slow pool, within its user's share of the pool (ConversionShare):
  // parked, or run here together with the user's packets parked meanwhile.
  static void Execute(FrameworkRequest* request, ExtensionHost& extension);

 private:
  // Runs one packet: the request leaves its queue; a running (or canceled) one goes to the
  // dispatch, an expired one is ended here (see above).
  static void Run(FrameworkRequest* request, ExtensionHost& extension);
};

// Deletes a downloaded file as the process identity; logs a failure.
void DeleteDownloadedFile(const std::string& path);

}  // namespace quodeck::extension
