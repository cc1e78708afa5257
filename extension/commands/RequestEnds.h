// How the extension's requests end, in code rather than prose: the stage of a queued view (its
// allowed moves), the cases in which a view's request ends and who ends it in each, and how each
// command ends. The intake's driver (CommonInfoDriver.cpp), the dispatch
// (CQuodeckExtension::DispatchStencilCall), the queueing and the workers
// (CExtensionRequests, CQuodeckWorkers) and the monitor (CRequestMonitor) read these tables;
// none of them decides an end on its own.
#pragma once

#include <cstdint>

#include "abi/RequestInfo.h"

namespace quodeck::extension {

// ---- How a command ends ----
// What the intake does with a request whose command state accepted it.
enum class CommandEnd : int {
  kQueuedView,      // view: queued (retrieve, fast or slow) and converted by the handler library;
                    // its request ends in one of the ViewEnd cases
  kQueuedHandler,   // print, close: posted to the fast pool; the handler library answers
  kQueuedComplete,  // cancel: answered at intake (the window closes); posted to the fast pool
                    // only to be completed there by the dispatch, without the handler
  kAnsweredHere,    // show, menu, GetFile: answered on the web server's thread, ended there
  kUnknown,         // any other number: answered with 50 (unknown command) on that thread
};

// The end of `command` (a QuodeckCommand number).
constexpr CommandEnd EndOf(std::int32_t command) noexcept {
  switch (command) {
    case kCommandViewAttachment:
      return CommandEnd::kQueuedView;
    case kCommandPrint:
    case kCommandClose:
      return CommandEnd::kQueuedHandler;
    case kCommandCancelAttachment:
      return CommandEnd::kQueuedComplete;
    case kCommandShow:
    case kCommandMenu:
    case kCommandGetFile:
      return CommandEnd::kAnsweredHere;
    default:
      return CommandEnd::kUnknown;
  }
}

// The request goes on to the queues (ProcessRequest) and ends later on a pool thread.
constexpr bool GoesToQueues(CommandEnd end) noexcept {
  return end == CommandEnd::kQueuedView || end == CommandEnd::kQueuedHandler || end == CommandEnd::kQueuedComplete;
}

// ---- The stage of a queued view ----
// Where a view's queue entry (RequestData, which is also its retrieve job) stands. The moves,
// each made by one compare-and-swap (RequestData::Transition), which refuses any other:
//   New              -> RetrieveQueued    the queueing, before it lists the entry on the retrieve queue
//   New              -> ConversionQueued  the queueing, before it lists a document the intake found
//                                         in a cache on a conversion queue
//   New              -> Retrieving        the retrieve job of an entry that was never queued
//   RetrieveQueued   -> Retrieving        the retrieve job took its entry (off the retrieve queue
//                                         when it was still listed)
//   Retrieving       -> ConversionQueued  the retrieve job, before it lists it on a conversion queue
//   ConversionQueued -> Converting        the conversion job took it and runs it (PacketEnd kRun)
//   any but Ended    -> Ended             the request's one end (RequestData::End, with its ViewEnd)
// A refused move is no fault: the request may have ended meanwhile (the monitor's expiry), and
// the status cell (abi/QuodeckContext.h) is what the workers decide on.
enum class ViewStage : int { New, RetrieveQueued, Retrieving, ConversionQueued, Converting, Ended };

constexpr bool IsViewStageMove(ViewStage from, ViewStage to) noexcept {
  switch (to) {
    case ViewStage::New:
      return false;
    case ViewStage::RetrieveQueued:
      return from == ViewStage::New;
    case ViewStage::Retrieving:
      return from == ViewStage::New || from == ViewStage::RetrieveQueued;
    case ViewStage::ConversionQueued:
      return from == ViewStage::New || from == ViewStage::Retrieving;
    case ViewStage::Converting:
      return from == ViewStage::ConversionQueued;
    case ViewStage::Ended:
      return from != ViewStage::Ended;
  }
  return false;
}

// ---- Who ends a view's request ----
// The cases in which a queued view's request ends, each with who ends it (answers it and
// completes it exactly once). Every decision is taken under the entry lock, and the answer and
// the completion follow after it is released; the status moves are the status cell's.
enum class ViewEnd : int {
  kNotEnded,           // not ended yet
  kRefused,            // at queueing, a queue full or refusing or a failed post: the queueing thread
  kRetrieveExpiry,     // expired in the retrieve queue: the monitor; the retrieve job only drops its shares
  kRetrieveStopped,    // canceled, failed, empty or too old around the download: the retrieve job
  kFolderCacheAnswer,  // a web document whose conversion the folder cache holds: the retrieve job
  kConversionRefused,  // after the download, a conversion queue full or refusing or a failed post: the retrieve job
  kConversionExpiry,   // expired in a conversion queue: the pool packet's holder, else the monitor
  kDispatched,         // run (or found canceled) by the dispatch: the framework's end of request
};

constexpr const char* ViewEndName(ViewEnd end) noexcept {
  switch (end) {
    case ViewEnd::kNotEnded:
      return "not ended";
    case ViewEnd::kRefused:
      return "refused at queueing";
    case ViewEnd::kRetrieveExpiry:
      return "expired in the retrieve queue";
    case ViewEnd::kRetrieveStopped:
      return "stopped around the download";
    case ViewEnd::kFolderCacheAnswer:
      return "sent to the folder cache's conversion";
    case ViewEnd::kConversionRefused:
      return "refused by the conversion queues";
    case ViewEnd::kConversionExpiry:
      return "expired in a conversion queue";
    case ViewEnd::kDispatched:
      return "dispatched";
  }
  return "?";
}

}  // namespace quodeck::extension
