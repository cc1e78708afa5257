// How the extension's requests end, in code rather than prose: the stage of a queued view (its
// allowed moves), the moves of its status cell, the cases in which a view's request ends and who
// ends it in each, and how each command ends. The intake's driver (CommonInfoDriver.cpp), the dispatch
// (CQuodeckExtension::DispatchStencilCall), the queueing and the workers
// (CExtensionRequests, CQuodeckWorkers) and the monitor (CRequestMonitor) read these tables;
// none of them decides an end on its own.
#pragma once

#include <cstdint>

#include "abi/QuodeckContext.h"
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
// Where a view's queue entry (RequestData, which is also its retrieve job) stands, and so who holds
// its request: the stage decides. The moves, each made by one compare-and-swap
// (RequestData::Transition), which refuses any other:
//   New              -> RetrieveQueued    the queueing, as it names the request, before it lists the
//                                         entry on the retrieve queue
//   New              -> ConversionQueued  the queueing, likewise, for a document the intake found in a
//                                         cache, before it lists the entry on a conversion queue
//   New              -> Retrieving        the retrieve job of an entry that was never queued
//   RetrieveQueued   -> Retrieving        the retrieve job took its entry (off the retrieve queue
//                                         when it was still listed)
//   Retrieving       -> ConversionQueued  the retrieve job, before it lists it on a conversion queue
//   ConversionQueued -> Converting        the conversion job took it and hands it to the dispatch
//   ConversionQueued -> ExpiryAnswering   the monitor, for an expired entry whose pool packet is
//                                         pending, before it wins the status's Expired ->
//                                         ExpiredAnswered under the entry lock
//   ExpiryAnswering  -> ExpiryAnswered    the monitor, its 63 written: the packet's holder completes
//   ExpiryAnswering  -> CompletionLeft    the packet's holder, come while the monitor still writes:
//                                         the monitor completes once it has written
// Ended is no move of this table: only the request's one end reaches it (RequestData::Take, with
// its ViewEnd), and only from a stage that end may come from (MayEnd); the caller whose take
// succeeds holds the request.
// A refused move or take means another thread holds the view now (it ended, or the monitor
// answers it): the road that lost leaves by its named case (ViewLoss) and touches the request no
// more.
enum class ViewStage : int {
  New,
  RetrieveQueued,
  Retrieving,
  ConversionQueued,
  Converting,
  ExpiryAnswering,
  ExpiryAnswered,
  CompletionLeft,
  Ended,
};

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
    case ViewStage::ExpiryAnswering:
      return from == ViewStage::ConversionQueued;
    case ViewStage::ExpiryAnswered:
    case ViewStage::CompletionLeft:
      return from == ViewStage::ExpiryAnswering;
    case ViewStage::Ended:
      return false;  // Take's, for an end MayEnd allows
  }
  return false;
}

constexpr const char* ViewStageName(ViewStage stage) noexcept {
  switch (stage) {
    case ViewStage::New:
      return "New";
    case ViewStage::RetrieveQueued:
      return "RetrieveQueued";
    case ViewStage::Retrieving:
      return "Retrieving";
    case ViewStage::ConversionQueued:
      return "ConversionQueued";
    case ViewStage::Converting:
      return "Converting";
    case ViewStage::ExpiryAnswering:
      return "ExpiryAnswering";
    case ViewStage::ExpiryAnswered:
      return "ExpiryAnswered";
    case ViewStage::CompletionLeft:
      return "CompletionLeft";
    case ViewStage::Ended:
      return "Ended";
  }
  return "?";
}

// The monitor's 63 was written before the request ended from `from`: its end answers nothing.
constexpr bool AnsweredBefore(ViewStage from) noexcept {
  return from == ViewStage::ExpiryAnswered || from == ViewStage::CompletionLeft;
}

// ---- The status cell's moves ----
// The request's status cell (abi/QuodeckContext.h: 0 Running, 1 Canceled, 2 Expired,
// 3 ExpiredAnswered), shared by the context and the view's entry, says why a view stops; the
// stage says who holds it. Each move is one compare-and-swap, true only for the one caller that
// made it, and is made only here: these four functions are the only ones the cell lets move it
// (its Transition is private to them), each called by the thread and under the lock its line
// names. Lock order: an entry lock (RequestData::lock) is taken before nothing else; a queue's
// lock and the map of commands' lock are leaves, never held while an entry lock is taken.
//   Running -> Canceled         the cancel command, under the map of commands' lock (CCommandMap)
inline bool CancelRunning(ContextStatusCell& cell) noexcept {
  return cell.Transition(ContextStatus::Running, ContextStatus::Canceled);
}
//   Running -> Expired          the queue's expiry check, under the queue's lock, for an entry it
//                               lists (CQueueInfo::CheckExpiration), or the queue making room for
//                               another user (CQueueInfo::Add, the entry marked crowded out); the
//                               monitor then ends it
inline bool ExpireListed(ContextStatusCell& cell) noexcept {
  return cell.Transition(ContextStatus::Running, ContextStatus::Expired);
}
//   Expired -> ExpiredAnswered  the holder of the view's pool packet, or the monitor once the stage
//                               made the view its own (its take of a retrieve-queue expiry, its
//                               move to ExpiryAnswering), under the entry lock: the winner answers
//                               63. Every move from Expired is made under that lock, so a caller
//                               that read Expired under it wins.
inline bool WinExpiryAnswer(ContextStatusCell& cell) noexcept {
  return cell.Transition(ContextStatus::Expired, ContextStatus::ExpiredAnswered);
}
//   Running -> ExpiredAnswered  the retrieve job, under the entry lock, for a view older than the
//                               expiry around its download: it answers 63
inline bool ExpireAroundDownload(ContextStatusCell& cell) noexcept {
  return cell.Transition(ContextStatus::Running, ContextStatus::ExpiredAnswered);
}

// ---- Who ends a view's request ----
// The cases in which a queued view's request ends, each with who ends it (answers it and
// completes it exactly once). The one that ends it takes the request from its entry
// (RequestData::Take, which moves the stage to Ended when MayEnd allows that end from the stage
// it finds); the answer and the completion follow after the entry lock. A decision that ends
// nothing yet is kNotEnded.
enum class ViewEnd : int {
  kNotEnded,           // not ended: the deciding thread goes on with it
  kRefused,            // at queueing, a queue full or refusing or a failed post: the queueing thread
  kRetrieveExpiry,     // expired in the retrieve queue: the monitor; the retrieve job only drops its shares
  kRetrieveStopped,    // the download failed or was empty: the retrieve job
  kRetrieveTooOld,     // older than the expiry before or after the download: the retrieve job (63)
  kRetrieveCanceled,   // canceled around the download: the retrieve job
  kFolderCacheAnswer,  // a web document whose conversion the folder cache holds: the retrieve job
  kConversionRefused,  // after the download, a conversion queue full or refusing or a failed post: the retrieve job
  kConversionExpiry,   // expired in a conversion queue, found first by the pool packet's holder: it answers 63
  kMonitorExpiry,      // expired in a conversion queue, answered 63 by the monitor: completed by the packet's
                       // holder, or by the monitor when the holder came while it wrote (CompletionLeft)
  kDispatched,         // handed to the dispatch by the conversion job: the handler library's run and the
                       // framework's end of request, or the dispatch's end of a canceled view
  kDispatchedUnlisted,  // a view packet whose conversion queue lists no entry under its key when the
                        // conversion job runs it (no road posts one: every view is listed before its
                        // post and leaves its queue only by its packet's holder; or its context names no
                        // queue): dispatched as it stands, ended by the dispatch as kDispatched is, with
                        // no entry to take it from (only the log records it)
};

// The stages each end may come from: Take refuses an end from any other, so that the stage, not
// the status cell, decides who ends a view. Each case's sources are the roads that end it.
constexpr bool MayEnd(ViewEnd end, ViewStage from) noexcept {
  using S = ViewStage;
  switch (end) {
    case ViewEnd::kNotEnded:            // no end
    case ViewEnd::kDispatchedUnlisted:  // no entry to take it from
      return false;
    case ViewEnd::kRefused:
      // The queueing: before it moved a view that no conversion queue has room for (New), or after
      // it moved it, when the room, the add or the post failed (RetrieveQueued, ConversionQueued).
      return from == S::New || from == S::RetrieveQueued || from == S::ConversionQueued;
    case ViewEnd::kRetrieveExpiry:
      // The monitor: the entry still listed (RetrieveQueued), or taken off by its retrieve job,
      // which leaves an expired view to the monitor (Retrieving).
      return from == S::RetrieveQueued || from == S::Retrieving;
    case ViewEnd::kRetrieveStopped:
    case ViewEnd::kRetrieveTooOld:
    case ViewEnd::kRetrieveCanceled:
    case ViewEnd::kFolderCacheAnswer:
      // The retrieve job, holding its view.
      return from == S::Retrieving;
    case ViewEnd::kConversionRefused:
      // The retrieve job: no conversion queue had room for it (Retrieving), or after its move the
      // add or the post failed (ConversionQueued).
      return from == S::Retrieving || from == S::ConversionQueued;
    case ViewEnd::kConversionExpiry:
      // The packet's holder, for an expired entry it took off its queue while the entry stood
      // listed (the monitor had not moved it on to answer it).
      return from == S::ConversionQueued;
    case ViewEnd::kMonitorExpiry:
      // The packet's holder after the monitor's answer (ExpiryAnswered), or the monitor once it has
      // written, the holder having come meanwhile (CompletionLeft).
      return from == S::ExpiryAnswered || from == S::CompletionLeft;
    case ViewEnd::kDispatched:
      // The dispatch, given the entry the conversion job moved on.
      return from == S::Converting;
  }
  return false;
}

constexpr const char* ViewEndName(ViewEnd end) noexcept {
  switch (end) {
    case ViewEnd::kNotEnded:
      return "not ended";
    case ViewEnd::kRefused:
      return "refused at queueing";
    case ViewEnd::kRetrieveExpiry:
      return "expired in the retrieve queue";
    case ViewEnd::kRetrieveStopped:
      return "stopped by its download";
    case ViewEnd::kRetrieveTooOld:
      return "too old around the download";
    case ViewEnd::kRetrieveCanceled:
      return "canceled around the download";
    case ViewEnd::kFolderCacheAnswer:
      return "sent to the folder cache's conversion";
    case ViewEnd::kConversionRefused:
      return "refused by the conversion queues";
    case ViewEnd::kConversionExpiry:
      return "expired in a conversion queue";
    case ViewEnd::kMonitorExpiry:
      return "expired in a conversion queue, answered by the monitor";
    case ViewEnd::kDispatched:
      return "dispatched";
    case ViewEnd::kDispatchedUnlisted:
      return "dispatched without its entry";
  }
  return "?";
}

// ---- How a road leaves a view it does not hold ----
// A refused move or take means another thread holds the view: the road that made it leaves by
// its case below, logs the case with the stage it found and how the view ended (never the
// request's address, ids or user), and touches the request no more. Each case says whose the
// view is then.
enum class ViewLoss : int {
  kQueuedBefore,          // the queueing, given an entry that stands past New (listed or ended
                          // before: a fault of its maker): the entry stays its holder's; the request,
                          // still this thread's, is answered 32 without it
  kEndedBeforeRetrieval,  // the retrieve job, whose view ended before it took the view or its
                          // request: the monitor's (kRetrieveExpiry); the job drops its shares only
  kLeftRetrieving,        // the retrieve job, whose view no longer stood in Retrieving when it was to
                          // list it on a conversion queue: its ender's; nothing is listed or answered
  kNotListedConversion,   // the conversion job, whose entry did not stand listed (ConversionQueued)
                          // once it held the packet: the entry's holder's; nothing is dispatched
  kNotRetrieveExpiry,     // the monitor, whose retrieve-queue expiry had ended or stood past the
                          // retrieve side: its holder's
  kNotConversionExpiry,   // the monitor, whose conversion-queue expiry the packet's holder answered
                          // first (kConversionExpiry), or that names no request or stood elsewhere
                          // than listed: the packet's holder's
  kEndRefused,            // a road whose take of its end was refused (the view had ended, or stood
                          // where that end may not come from): its holder's; logged with that end
};

constexpr const char* ViewLossName(ViewLoss loss) noexcept {
  switch (loss) {
    case ViewLoss::kQueuedBefore:
      return "its entry was queued before";
    case ViewLoss::kEndedBeforeRetrieval:
      return "it ended before its retrieval";
    case ViewLoss::kLeftRetrieving:
      return "it left its retrieval before its conversion queue";
    case ViewLoss::kNotListedConversion:
      return "it is not a listed conversion";
    case ViewLoss::kNotRetrieveExpiry:
      return "it is not the monitor's retrieve-queue expiry";
    case ViewLoss::kNotConversionExpiry:
      return "it is not the monitor's conversion-queue expiry";
    case ViewLoss::kEndRefused:
      return "its end was refused";
  }
  return "?";
}

}  // namespace quodeck::extension
