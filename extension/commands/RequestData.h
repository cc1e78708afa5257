// RequestData: a queued view request's entry, which is also its retrieve job. The intake makes
// it (stage New) on the request's thread when the document has to be fetched, filling the
// retrieval fields below; the queueing (CExtensionRequests::ProcessRequest) fills the rest from
// the context, lists this same entry on the retrieve queue and posts it to the retrieve pool; the
// retrieve worker fetches the document and moves the entry on to a conversion queue. A view whose
// document the intake found (the download cache, a converted folder) gets its entry only at
// queueing, without retrieval fields. Per view there are thus three objects: the context
// (abi/QuodeckContext.h, the view's facts, read by the handler library too), this entry and the
// request. The entry carries its stage (ViewStage, whose moves are written at its declaration in
// commands/RequestEnds.h), how it ended (ViewEnd), and what the monitor and the workers need to
// answer the request without its context: the URL, the language, the ids, the popup flag and the
// request's status cell (shared with its QuodeckContext).
//
// Held through CSmartPtrCOM<RequestData>; every queue that lists an entry holds one share, and so
// does the retrieve pool's packet (posted with a share of its own, adopted by the worker that
// runs it, kept while the packet is parked in its user's share of the pool).
//
// Locks and fields. `lock` is the entry lock: a worker and the monitor hold it only while they
// decide how the request ends (move the status, take `request`, which is read and emptied only
// under it once the entry is listed); the answer and the completion come after it is released
// (CExtensionRequests::Finish), so no page is written and no host call is made under it.
// `counted` is read and changed only under the lock of the queue that lists the entry. `posted`
// changes atomically. The retrieval fields are written at intake before the entry is queued and
// then touched only by the one retrieve worker that holds the pool packet. The other fields are
// written by whoever builds the entry, before it is queued, and only read afterwards. Lock order:
// a queue lock is never taken while an entry lock is held by the same thread, and no entry lock
// is taken under a queue lock.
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

  // Fills the entry from a request's context: counted, create time, language, status cell (one
  // more holder of it), URL, engine id, settings-set id, key (the context's queue key) and user.
  void CopyFromContext(const QuodeckContext& context);

  // ---- The retrieval (the retrieve job) ----
  // Written at intake before the entry is queued; then read and changed only by the one retrieve
  // worker that holds the entry's pool packet. Empty for an entry without a download.
  DownloadInfoHandle download;  // the description; its type picks the engine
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
  // afterwards, so that an entry living on in a queue or in the monitor's hands holds none of
  // them. By the retrieve worker when it is done with the entry, or by the queueing when it did
  // not post it. Once more: nothing.
  void EndRetrieval();
  // Keeps the downloaded `path` in the pipeline's download cache under the context's user and
  // URL, with the context's engine and settings-set ids.
  void CacheDownloadedFile(PipelineServices& pipeline, const std::string& path);

  // ---- The stage ----
  ViewStage Stage() const noexcept { return stage_.load(); }
  // Moves the stage from `from` to `to` when it stands at `from` and the move is one of
  // IsViewStageMove's; false, nothing changed, otherwise. Of several threads trying one move
  // exactly one wins.
  bool Transition(ViewStage from, ViewStage to) noexcept {
    return IsViewStageMove(from, to) && stage_.compare_exchange_strong(from, to);
  }
  // The request's one end: any stage but Ended -> Ended, recording `how`. True only for the one
  // caller that ended it; false (nothing changed) once it has ended.
  bool End(ViewEnd how) noexcept;
  // How it ended; kNotEnded before. Read after the end (the winner writes it after its move).
  ViewEnd EndedAs() const noexcept { return endedAs_.load(); }

  // The status as the cell holds it; Running when the entry has no cell.
  ContextStatus Status() const { return status ? status->Load() : ContextStatus::Running; }

  std::string url;              // the request URL, for logs and the expiry answer
  std::string language = "en";  // the request's language name
  // The request's status cell; empty for an entry built without a context (it never expires).
  std::shared_ptr<ContextStatusCell> status;
  std::int32_t type = 1;           // 1 text (fast queue), 2 rich (slow queue)
  // The request: set at intake (with the retrieval fields) or at queueing; once the entry is
  // listed, read and emptied under `lock`, by whoever takes the request to end or run it.
  RequestInfo* request = nullptr;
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
  // Completion packets of this request still pending in a pool's port.
  std::atomic<std::int32_t> posted{1};
  std::string key;  // the context GUID the entry is queued under
  // The logon user ("DOMAIN\user"): a counted entry holds one of his places (UserPlaces) in the
  // queue that lists it. Empty: nobody's.
  std::string user;
  CCritSec lock;    // the entry lock (see above)

  // `answered` is set by the one answer the request gets (CExtensionRequests::AnswerOnce); the
  // completion is the stage's end (End).
  std::atomic<bool> answered{false};
  // Under `lock`: the monitor is answering a conversion-queue expiry outside the lock while a
  // pool packet is pending (`answering`), and the packet's holder came meanwhile and left the
  // completion to it (`packetEnded`).
  bool answering = false;
  bool packetEnded = false;

 private:
  std::atomic<ViewStage> stage_{ViewStage::New};
  std::atomic<ViewEnd> endedAs_{ViewEnd::kNotEnded};
};

using RequestDataPtr = CSmartPtrCOM<RequestData>;

}  // namespace quodeck::extension
