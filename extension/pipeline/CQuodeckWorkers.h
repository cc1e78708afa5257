// The pool workers of the extension: the retrieve worker (one view's entry per key, the same
// RequestData the retrieve queue lists, which carries the retrieve job: fetch the document as
// the user, then move the entry on to a conversion queue) and the conversion worker (one request
// per key of the fast or slow pool: take it off its queue and hand it to the handler library).
//
// Who ends a request in each case is ViewEnd's table (commands/RequestEnds.h): every end goes
// through CExtensionRequests::Finish naming its case, and the entry's stage (ViewStage) says who
// holds the request on the way; a worker whose stage move or take is refused leaves the view
// alone by its named case (ViewLoss).
#pragma once

#include <cstdint>
#include <string>

#include "abi/RequestFramework.h"
#include "extension/commands/PipelineErrors.h"
#include "extension/commands/RequestData.h"
#include "extension/pipeline/ExtensionHost.h"
#include "platform/win32/Types.h"

namespace quodeck::extension {

// The workers take the extension as the ExtensionHost: the request side and the caches they use,
// the settings, the retrieve engines and the dispatch.
class CQuodeckRetrieveWorker {
 public:
  // One key of the retrieve pool (ExtensionHost::RunRetrieve), within its user's share of the
  // pool (PoolShare): parked, or run here, followed by the parked entries of the users in turn.
  // `entry` carries one share of its own (posted by CExtensionRequests::QueueRetrieve): kept
  // while parked, adopted by the Execute that runs it. Each entry is run once.
  static void RunWithinShare(ExtensionHost& extension, RequestData* entry);
  // The whole retrieve job of `entry` on `extension`: takes the entry off the retrieve queue (an
  // entry found there no more, or never queued, is still this job's alone), fetches, and moves
  // it on. Drops the entry's share of the context before it returns, on every road.
  static void Execute(ExtensionHost& extension, RequestDataPtr entry);
  // Decides under the entry lock, taking the request for the cases this job ends, and ends it
  // after the lock: kRetrieveStopped when the download failed (afterDownload), kRetrieveCanceled,
  // kRetrieveTooOld when it is older than the expiry (63, " Request expired " before or after the
  // download); kRetrieveExpiry, leaving it alone, when it expired in the queue (the monitor ends
  // it). True when the job must stop (the caller touches the request no more), also when the
  // stage refused the job's end (logged as ViewLoss::kEndRefused; nothing of the view touched).
  static bool TestCancel(ExtensionHost& extension, RequestData& entry, bool afterDownload);
  // How DispatchToConversionQueues left the view.
  enum class Dispatched {
    kPosted,      // listed and posted: the request and its context are the conversion job's now
    kLost,        // the view had ended meanwhile (its stage move refused): nothing listed or
                  // written, the view is not this job's (ViewLoss::kLeftRetrieving)
    kRefused,     // no room, or the queue refused it (`code` 62); nothing listed
    kPostFailed,  // the post failed with the system error `code`; the entry is off its queue again
  };
  // Lists the entry on the fast queue (type 1; the slow one when the fast is full and
  // `overflowAllowed`) or the slow queue (type 2) and posts the request to that pool. The
  // context's queue fields and the entry's type are written only once the view is this job's
  // to queue (its stage moved to ConversionQueued). On kRefused and kPostFailed, `code` and
  // `reason` are for the answer, which is the caller's; else `code` is 0.
  static Dispatched DispatchToConversionQueues(ExtensionHost& extension, const RequestDataPtr& entry,
                                               RequestInfo* request, std::string& reason, bool overflowAllowed,
                                               DWORD& code);
};

class CQuodeckExtensionWorker {
 public:
  // One key of the fast or slow pool, within its user's share of the pool (ConversionShare):
  // parked, or run here, followed by the parked packets of the users in turn.
  static void Execute(FrameworkRequest* request, ExtensionHost& extension);

 private:
  // Runs one packet: the entry leaves its queue and the packet's holder takes it
  // (CExtensionRequests::TakePacket); a running (or canceled) one moves to Converting and goes to
  // the dispatch with its entry, an expired one is ended there (kConversionExpiry,
  // kMonitorExpiry).
  static void Run(FrameworkRequest* request, ExtensionHost& extension);
};

// Deletes a downloaded file as the process identity; logs a failure.
void DeleteDownloadedFile(const std::string& path);

}  // namespace quodeck::extension
