// RequestData: a queued view request's entry, which is also its retrieve job. The intake makes
// it (stage New) on the request's thread when the document has to be fetched, filling the
// retrieval fields below and naming the request; the queueing (CExtensionRequests::ProcessRequest)
// copies the view's facts from the context once (CopyFromContext), lists this same entry on the
// retrieve queue and posts it to the retrieve pool; the retrieve worker fetches the document and
// moves the entry on to a conversion queue. The retrieve engine reads the facts here, not from a
// copy of its own: its job (RetrieveJob, commands/CRetrieve.h) borrows this entry for its call. A view whose document the intake found (the download
// cache, a converted folder) gets its entry only at queueing, without retrieval fields.
//
// A queued view is carried by five objects: the context (abi/QuodeckContext.h, the view's facts,
// read by the handler library too), this entry, the request, the status cell (shared by the
// context and this entry) and the map of commands' share of the context (CCommandMap). The entry
// carries its stage (ViewStage, whose moves, and the status cell's, are written at their
// declarations in commands/RequestEnds.h), how it ended (ViewEnd), and what the monitor and the
// workers need to answer the request without its context: the URL, the language, the ids, the
// popup flag and the status cell.
//
// Held through CSmartPtrCOM<RequestData>; every queue that lists an entry holds one share, and so
// does the retrieve pool's packet (posted with a share of its own, adopted by the worker that
// runs it, kept while the packet is parked in its user's share of the pool).
//
// The request. Named once before the entry is listed (NameRequest); from then on the stage says
// who holds it: the retrieve job while Retrieving, the conversion job as it takes its packet, the
// monitor while it answers an expiry. Its end is Take: one compare-and-swap to Ended, only from a
// stage its end may come from (MayEnd), which hands the request to exactly one caller; every
// other Take gets none and touches nothing, and its caller leaves by a named case (Leave).
//
// Locks and fields. `lock` is the entry lock: a worker and the monitor hold it only while they
// decide how the request ends (a status move together with the stage move or the take that
// follows from it); the answer and the completion come after it is released
// (CExtensionRequests::Finish), so no page is written and no host call is made under it.
// `counted` is read and changed only under the lock of the queue that lists the entry. The
// retrieval fields are written at intake before the entry is queued and then touched only by the
// one retrieve worker that holds the pool packet. The other fields are written by whoever builds
// the entry, before it is queued, and only read afterwards. Lock order: a queue lock is never
// taken while an entry lock is held by the same thread, and no entry lock is taken under a queue
// lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "abi/QuodeckContext.h"
#include "abi/RequestInfo.h"
#include "common/CCritSec.h"
#include "common/CSmartPtrCOM.h"
#include "extension/commands/DownloadInformation.h"
#include "extension/commands/RequestEnds.h"
#include "platform/win32/Types.h"

namespace quodeck::extension {

class PipelineServices;

class RequestData : public CCountedRecord {
 public:
  using Clock = std::chrono::steady_clock;

  RequestData() = default;
  RequestData(const RequestData&) = delete;
  RequestData& operator=(const RequestData&) = delete;
  ~RequestData() = default;

  // Fills the entry's facts from a request's context, once, before the entry is listed: counted,
  // create time, language, status cell (one more holder of it), URL, engine id, settings-set id,
  // key (the context's queue key) and user. Everything after reads them here, the retrieve
  // engine included.
  void CopyFromContext(const QuodeckContext& context);

  // ---- The retrieval (the retrieve job) ----
  // Written at intake before the entry is queued; then read and changed only by the one retrieve
  // worker that holds the entry's pool packet. Empty for an entry without a download.
  DownloadInfoHandle download;  // the description; its type picks the engine, which reads it here
  // The user's token (the request's impersonation token, or the single-sign-on or S4U token the
  // view took): not owned; the request owns it and lives at least until the retrieve worker has
  // used it (only that worker can complete a request whose entry it has not yet looked at).
  HANDLE token = nullptr;
  // The job's own share of the request's context, dropped once: by the retrieve worker when it
  // is done with the entry (EndRetrieval, on every road, even when the entry lives on in a
  // conversion queue), by the queueing when it did not post the entry, or with the entry when it
  // never reached the queueing. Never handed to anyone: the request and the map of commands hold
  // their own. The entry never keeps the context alive past its retrieval.
  QuodeckContextRef context;

  // The request URL (the context's): the download cache's key and the answers' URL. Empty
  // without a context.
  const std::string& Url() const;
  // Drops the entry's share of the context now; the count before it (0 when it held none).
  std::int32_t ReleaseContext();
  // The end of the retrieval: drops the context share (ReleaseContext), the download description
  // (what the download sends on the user's behalf) and the token, none of which is read
  // afterwards (the engine that borrowed them through its job is gone by then), so that an entry
  // living on in a queue or in the monitor's hands holds none of them. By the retrieve worker when it is done with the entry, or by the queueing when it did
  // not post it (RetrievalEnd). Once more: nothing.
  void EndRetrieval();
  // Keeps the downloaded `path` in the pipeline's download cache under the context's user and
  // URL, with the context's engine and settings-set ids.
  void CacheDownloadedFile(PipelineServices& pipeline, const std::string& path);

  // ---- The stage and the request ----
  ViewStage Stage() const noexcept { return stage_.load(); }
  // Moves the stage from `from` to `to` when it stands at `from` and the move is one of
  // IsViewStageMove's; false, nothing changed, otherwise. Of several threads trying one move
  // exactly one wins; the losers leave the view to the winner.
  bool Transition(ViewStage from, ViewStage to) noexcept {
    return IsViewStageMove(from, to) && stage_.compare_exchange_strong(from, to);
  }
  // Names the request the entry carries, before the entry is listed or posted (the intake, the
  // queueing); read afterwards by whoever the stage says holds it.
  void NameRequest(RequestInfo* request) noexcept { request_.store(request); }
  // The request the entry names; null once it has been taken.
  RequestInfo* Request() const noexcept { return request_.load(); }
  // What Take handed over: the request (null when the take was refused: the caller touches
  // nothing), whether the monitor's 63 was written before (the end then answers nothing), and the
  // stage the take found (the one it ended the view from, or the one that refused it).
  struct Taken {
    RequestInfo* request = nullptr;
    bool answered = false;
    ViewStage from = ViewStage::Ended;
    explicit operator bool() const noexcept { return request != nullptr; }
  };
  // The request's one end: the stage it finds -> Ended, when `how` may come from that stage
  // (MayEnd), recording `how`, and the request handed to this caller, who answers and completes
  // it. Exactly one caller gets it; a take from a stage `how` may not come from (Ended among
  // them) changes nothing and hands over nothing.
  Taken Take(ViewEnd how) noexcept;
  // How it ended; kNotEnded before. Read after the end (the winner writes it after its move).
  ViewEnd EndedAs() const noexcept { return endedAs_.load(); }
  // The road `road` (a function's name) leaves this view, which it lost as `loss`: logs the case
  // with the stage and how the view ended (`refused`: the end whose take was refused), nothing
  // of the request. The caller touches the request no more.
  void Leave(const char* road, ViewLoss loss, ViewEnd refused = ViewEnd::kNotEnded) const;

  // The status as the cell holds it; Running when the entry has no cell. Its moves are
  // RequestEnds.h's.
  ContextStatus Status() const { return status ? status->Load() : ContextStatus::Running; }

  std::string url;              // the request URL, for logs and the expiry answer
  std::string language = "en";  // the request's language name
  // The request's status cell; empty for an entry built without a context (it never expires).
  std::shared_ptr<ContextStatusCell> status;
  std::int32_t type = 1;           // 1 text (fast queue), 2 rich (slow queue)
  // When the request's context was made; every age and wait is measured from it.
  Clock::time_point createTime{};
  // The entry counts toward the maximum of the queue that lists it. Set by CQueueInfo::Add to
  // what it counted; cleared when the entry expires (it frees its place then).
  std::atomic<bool> counted{true};
  // Set by the queue that made room with it for a user below his share (CQueueInfo), before it
  // moved the status to Expired: whoever answers that expiry answers busy instead.
  std::atomic<bool> crowdedOut{false};
  std::int32_t settingsSetId = 0;
  std::int32_t engineId = 0;
  bool popup = false;  // an error page for this request takes its popup form
  std::string key;  // the context GUID the entry is queued under
  // The logon user ("DOMAIN\user"): a counted entry holds one of his places (UserPlaces) in the
  // queue that lists it. Empty: nobody's.
  std::string user;
  CCritSec lock;    // the entry lock (see above)

 private:
  std::atomic<ViewStage> stage_{ViewStage::New};
  std::atomic<ViewEnd> endedAs_{ViewEnd::kNotEnded};
  std::atomic<RequestInfo*> request_{nullptr};
};

// The end of an entry's retrieval on every road out of a scope (EndRetrieval when it goes),
// unless the retrieval was handed over to the retrieve worker (HandOver).
class RetrievalEnd {
 public:
  explicit RetrievalEnd(RequestData* entry) noexcept : entry_(entry) {}
  ~RetrievalEnd() {
    if (entry_ != nullptr) entry_->EndRetrieval();
  }
  RetrievalEnd(const RetrievalEnd&) = delete;
  RetrievalEnd& operator=(const RetrievalEnd&) = delete;
  void HandOver() noexcept { entry_ = nullptr; }

 private:
  RequestData* entry_;
};

using RequestDataPtr = CSmartPtrCOM<RequestData>;

}  // namespace quodeck::extension
