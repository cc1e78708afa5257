// CExtensionRequests: the request side of the extension: the map of commands, the three request
// queues (retrieve, fast, slow), the retrieve pool, the expiry monitor and the ending of every
// request the pipeline took over.
//
// Objects. A queued view is carried by its context, its entry (RequestData,
// commands/RequestData.h), the request, the status cell and the map of commands' share of the
// context. A view to be fetched brings its entry from the intake, which is also its retrieve job;
// the retrieve queue lists that entry and the retrieve pool's packet is that same entry, with a
// counted share of its own (kept while the packet is parked in its user's share of the pool,
// adopted by the retrieve worker that runs it). Print, close and cancel have neither entry nor
// status cell: they go straight onto the fast pool.
//
// Ending. Every request the queues, the workers, the monitor or the dispatch end goes through one
// of the four Finish overloads: a view with its entry names its case (ViewEnd,
// commands/RequestEnds.h, which says who ends the request in each and from which stages):
// the entry's Take moves its stage to Ended (one compare-and-swap, refused from a stage that case
// may not come from) and hands the request to exactly one caller, which takes it out of the map
// of commands, answers it (unless the monitor's 63 was written before) and completes it; a
// refused Finish is logged by its case and does nothing. A request no entry tracks (refused
// before it was listed, print, close, cancel, a view dispatched without its entry) and the
// framework road's end have their own overloads. The one split end is a conversion-queue expiry
// whose pool packet is still pending: the monitor answers it and whichever of the monitor and the
// packet's holder comes last completes it, as the stages ExpiryAnswering, ExpiryAnswered and
// CompletionLeft record (see TakePacket).
//
// Locks, in the order they may be taken:
//   an entry lock (RequestData::lock): held only to decide how a request ends (move its status
//     and its stage, take its request); nothing is answered, completed, written to disk or asked
//     of the web server under it;
//   then a queue's lock (CQueueInfo), the map of commands' lock, the caches' locks: leaves, never
//     held while an entry lock is taken.
// The retrieve pool is a member last, so its threads are gone before anything they use. The
// expiry monitor (CRequestMonitor) is the extension's: it ends requests through this class.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "abi/IViewFailing.h"
#include "abi/RequestFramework.h"
#include "abi/RequestInfo.h"
#include "extension/commands/RequestData.h"
#include "extension/pipeline/CCommandMap.h"
#include "extension/pipeline/CQueueInfo.h"
#include "extension/pipeline/Admission.h"
#include "extension/pipeline/ConversionShare.h"
#include "extension/pipeline/ConversionTicket.h"
#include "extension/pipeline/ExtensionHost.h"
#include "extension/pipeline/PoolShare.h"
#include "platform/framework/ThreadPool.h"
#include "platform/framework/WorkerThread.h"

class CQDGeneralSettings;

namespace quodeck::extension {

class CExtensionCaches;

// How an ending request is answered: not at all (it was answered already, or needs none), the
// error page of `error` with `subError`, or the response page of `error` with `reason`.
struct RequestAnswer {
  enum class Page { kNone, kError, kResponse };
  Page page = Page::kNone;
  std::int32_t error = 0;
  std::int32_t subError = 0;  // the error page's
  std::string reason;         // the response page's
  bool popup = false;         // the response page's popup form

  static RequestAnswer None() { return {}; }
  static RequestAnswer ErrorPage(std::int32_t error, std::int32_t subError = 0) {
    return {Page::kError, error, subError, std::string(), false};
  }
  static RequestAnswer ResponsePage(std::int32_t error, std::string reason, bool popup) {
    return {Page::kResponse, error, 0, std::move(reason), popup};
  }
};

class CExtensionRequests {
 public:
  // Read by the start-up settings step; used by the queues and the monitor.
  struct QueueSettings {
    bool monitorRetrieveQueue = true;
    bool monitorConversionQueues = true;
    std::int32_t expirySeconds = 20;
    std::int32_t retrieveQueueMax = 40;
    std::int32_t fastQueueMax = 30;
    std::int32_t slowQueueMax = 10;
    // Setting 86: one user's share of each pool's threads (PoolShare) and of each queue's
    // places (UserPlaces).
    std::int32_t userSharePercent = 50;
  };

  CExtensionRequests(ExtensionHost& extension, CExtensionCaches& caches);
  CExtensionRequests(const CExtensionRequests&) = delete;
  CExtensionRequests& operator=(const CExtensionRequests&) = delete;

  // --- Life (one thread, no request running) ---
  // The settings, the queue settings (the queues' maxima) and the response counter's switch.
  void Configure(CQDGeneralSettings* settings, const QueueSettings& queues, bool responseCounter);
  void SetSettings(CQDGeneralSettings* settings) { m_pSettings = settings; }
  // Each user's share of the fast and slow pools of these sizes (the queue settings' percentage).
  void ConfigureShares(std::int32_t fastThreads, std::int32_t slowThreads);
  // The processors the conversion pools' growth counts with (default: the process's).
  void SetProcessorCountForTesting(int processors) { m_nProcessors = processors; }
  // Starts the retrieve pool with `threads` threads (`fail`: a test's failure) and sizes each
  // user's share of them by the threads it has; false when it cannot start.
  bool StartRetrievePool(int threads, bool fail);
  void OpenCommands() { m_mapCommands.Open(); }
  // Runs the retrieve pool's waiting jobs and ends its threads (each waiting request is ended
  // once).
  void DrainRetrievePool();
  // Empties the map of commands and the queues.
  void Close();

  // --- Queueing ---
  // After the intake accepted a request. A view whose document is to be fetched comes with its
  // entry (stage New, made at intake, which carries the retrieve job): that same entry is listed on
  // the retrieve queue and posted to the retrieve pool (full: 61 " Retrieve queue is full. "; 61
  // too when its user holds his share of the queue's places); without one a view (the context in
  // the record's user data) goes on the fast (type 1; the slow one when setting 30 is 1) or slow
  // queue and pool (62 with the reason when full, refused, or, for a document that takes a place,
  // when its user holds his share of the places), anything else straight onto the fast pool.
  // Non-zero while the request is pending; 0 when it has been ended here. A listed entry leaves
  // its queue before a failed post is answered.
  DWORD ProcessRequest(RequestDataPtr retrieveJob, int queueType, RequestInfo* request,
                       bool downloadCacheHit);
  // Posts a request to the fast (1) or slow (2) pool: ERROR_SUCCESS or the post's error.
  DWORD PostConversion(std::int32_t queue, RequestInfo* request);
  // On a thread of the fast (1) or slow (2) pool whose conversion of `user`'s view gave way (the
  // admission's rule, through the view's ticket): the packet stops holding a place of his share
  // (ConversionShare::GiveWay) and the pool starts one more thread, so that as many threads as
  // before take the next views (at most twice the threads it was configured with and the
  // processor count more; the office helpers' budget bounds the conversions that run at once),
  // and posts that thread a resume (ResumeParkedKey) when a parked packet can run. True when the
  // packet gave way (the caller ends it with Next(user, true)).
  bool GiveWay(std::int32_t queue, const std::string& user);
  // The one owner of who converts next (Admission.h): the pools, the queues and the map of
  // commands ask and tell it; the conversion worker's tickets carry it to the engines.
  Admission& Owner() { return m_Admission; }
  // The tickets of the views the conversion threads run now, by request (the handler asks for
  // its request's, abi/IAdmission.h): Enter when a run starts, Leave when it ends; TicketFor
  // answers a counted ticket, or null.
  void EnterTicket(const RequestInfo* request, ConversionTicket* ticket);
  void LeaveTicket(const RequestInfo* request);
  platform::com::ComPtr<ConversionTicket> TicketFor(const RequestInfo* request) const;
  // Setting 30 of the settings set and engine: a text request may overflow to the slow queue.
  bool OverflowAllowed(std::int32_t settingsSetId, std::int32_t engineId);

  // --- Ending ---
  // The request's own entry of the map of commands leaves it (never a newer request's under the
  // same id; nothing when it holds none). Every end that answers an error calls it before the
  // answer is written: the client may retry the moment it has the answer, and the retry must
  // find the id free, not 43. The free (FreeRequest) then finds nothing to remove.
  void LeaveCommands(RequestInfo* request);
  // Ends the view as `how`: takes its request from the entry (RequestData::Take) and finishes it
  // with `answer`. False, logged (ViewLoss::kEndRefused with `how`), nothing touched, when the
  // view had ended already or stands where `how` may not come from (MayEnd).
  bool Finish(RequestData& entry, ViewEnd how, const RequestAnswer& answer);
  // Finishes the request the caller took from `entry` (under the entry lock, which it no longer
  // holds): its id leaves the map of commands (LeaveCommands), it is answered with `answer`
  // unless the monitor's answer was written before it was taken, and it is completed. Nothing
  // for an empty take.
  void Finish(RequestData& entry, const RequestData::Taken& taken, const RequestAnswer& answer);
  // The end of a request that no queue entry tracks, by its one owner: a request the pipeline
  // refused before it was listed, the cancel command's, a view dispatched without its entry.
  // Answers `answer` (the error and response pages in English, without settings or URL; a view's
  // id leaves the map of commands first) and completes it.
  void Finish(RequestInfo* request, const RequestAnswer& answer);
  // The end of a request the framework road ran on its thread (the handler library's run of a
  // conversion; the intake's own answer on the web server's thread), as the framework ends it
  // (IIsapiExtension::RequestComplete): a status other than 200 takes a view's id out of the map
  // of commands, then gets the framework's page for it when nothing was sent yet; the web server
  // is told the request is done only when it is pending.
  void Finish(RequestInfo* request, DWORD status, DWORD subStatus);

  // By the thread that holds a view's pool packet (the conversion job, or the poster whose post
  // failed) once the entry has left its queue; takes the entry lock itself. kNotEnded: the
  // request is the holder's to run or to end as its own case. kConversionExpiry: expired, and
  // this holder took the view (it stood listed) and won the answer: answered 63 and completed
  // here. kMonitorExpiry: the monitor won the answer: completed here, or left to the monitor while
  // it still writes (CompletionLeft). Either expiry whose take the stage refused is logged
  // (kEndRefused) and touches nothing: the holder stops as for any expiry.
  ViewEnd TakePacket(RequestData& entry);
  // Takes an expired view's cache id out of the map of commands, answers it with 63 (its
  // conversion queue's reason) and keeps its downloaded file in the download cache unless it was
  // given or must not be kept; the caller has won Expired -> ExpiredAnswered and holds no entry
  // lock.
  void AnswerConversionExpiry(RequestData& entry, RequestInfo* request);
  // Erases `cacheId` from the map of commands when `context` (the caller's own) holds it: true
  // when erased, false (logged) when the id is absent or a newer request holds it.
  bool RemoveURLFromProcessingCommands(const std::string& cacheId, const QuodeckContext* context);

  // --- Response page ---
  // Sends the response page (commands/ResponsePage.h) of `error` with "200 OK"; with the
  // response counter on (setting 59) the busy text carries the next page number. False only for
  // a null request.
  bool ReturnResponse2(RequestInfo* request, std::int32_t error, const std::string& language, std::int32_t settingsSetId,
                       std::int32_t engineId, const std::string& url, bool popup, const std::string& reason);

  const QueueSettings& Queues() const { return m_Queues; }
  bool ResponseCounter() const { return m_bResponseCounter; }
  CCommandMap& Commands() { return m_mapCommands; }
  // The three request queues (maxima: settings 53, 55, 54).
  CQueueInfo& RetrieveQueue() { return m_obRetrieveQueue; }
  CQueueInfo& FastQueue() { return m_obFCQueue; }
  CQueueInfo& SlowQueue() { return m_obSCQueue; }
  // The users' shares of the fast (1) and slow (2) pools; null for another queue.
  ConversionShare* Share(std::int32_t queue) {
    return queue == 1 ? &m_FastShare : (queue == 2 ? &m_SlowShare : nullptr);
  }
  // The users' shares of the retrieve pool: a download may hold its thread for the download's
  // time-outs, so one user's many downloads must leave threads to the others. Its packets are
  // entries, each carrying one share of its entry while it is parked (see QueueRetrieve).
  PoolShare<RequestData*>& RetrieveShare() { return m_RetrieveShare; }
  platform::framework::CThreadPool<RetrievePoolWorker>& RetrievePool() { return m_ThreadPoolRetrieve; }

 private:
  // ProcessRequest's two roads.
  // Lists `entry` (the view's, which carries its retrieve job) on the retrieve queue and posts it
  // to the retrieve pool with a share of its own, which the worker that runs it adopts (a failed
  // post drops it here).
  DWORD QueueRetrieve(RequestDataPtr entry, RequestInfo* request);
  // `user`'s packet has just been posted to a pool (PoolShare::Posted): when he holds no thread
  // of it and no thread is free for it (every one runs a packet or has one before it in the
  // port; a conversion pool's kept thread is not free for a user who is not quiet), the pool
  // starts one more thread, up to twice the threads it started with. The
  // retrieve pool's threads mostly wait on the network (a server that drips its answer holds a
  // thread up to the low-speed time), and a conversion pool has fewer threads than the users a
  // crowd brings (at least one each): so a user who holds none never waits for the others'
  // work. The conversions that run at once stay near the processor count: the conversion pools
  // grow only while their threads together are fewer than the processors and a quarter (or than
  // they were configured with, when that is more).
  void GrowRetrievePoolFor(const std::string& user);
  void GrowConversionPoolFor(std::int32_t queue, const std::string& user);
  DWORD QueueConversion(int queueType, RequestInfo* request, bool downloadCacheHit);
  // Sends `answer` (not kNone) to `request` with the entry's language, ids, URL.
  void Send(const RequestData& entry, RequestInfo* request, const RequestAnswer& answer);
  // Sends `answer` (not kNone) to `request` with this language, ids and URL.
  void Send(const std::string& language, std::int32_t settingsSetId, std::int32_t engineId, const std::string& url,
            RequestInfo* request, const RequestAnswer& answer);
  // How a request ends once answered: the handler named by the record lets go of it, the request
  // statistics count it, the record is freed through the request's IIsapiExtension (FreeRequest:
  // the map of commands and the context share go), and the web server is told the request is
  // done (with `status`): always (`endSession`), or only when the request is pending. Every
  // Finish ends here; nothing else does.
  enum class EndSession { kAlways, kWhenPending };
  void CompleteQueuedRequest(FrameworkRequest* request, DWORD status, DWORD subStatus, EndSession endSession);

  ExtensionHost& m_Extension;
  CExtensionCaches& m_Caches;
  CQDGeneralSettings* m_pSettings = nullptr;
  QueueSettings m_Queues;
  bool m_bResponseCounter = false;
  // The response pages' numbers (ReturnResponse2).
  std::atomic<std::int64_t> m_nPageCounter{0};
  // The one owner; first, so it outlives everything that asks it.
  Admission m_Admission;
  mutable std::mutex m_TicketsLock;  // a leaf; guards m_Tickets
  std::map<const RequestInfo*, platform::com::ComPtr<ConversionTicket>> m_Tickets;
  ConversionShare m_FastShare;
  ConversionShare m_SlowShare;
  PoolShare<RequestData*> m_RetrieveShare;
  // The map of commands; its lock is a leaf.
  CCommandMap m_mapCommands;
  CQueueInfo m_obRetrieveQueue{40};
  CQueueInfo m_obFCQueue{30};
  CQueueInfo m_obSCQueue{10};
  // The retrieve pool (its worker parameter is the extension's ExtensionHost). Last, so its
  // threads are gone before anything they use.
  bool m_bRetrievePoolRunning = false;
  // The retrieve pool's threads as started; it grows to twice that at most (GrowRetrievePoolFor).
  int m_nRetrieveThreads = 0;
  // The conversion pools' threads as configured; each grows to twice that at most.
  int m_nFastThreads = 0;
  int m_nSlowThreads = 0;
  int m_nProcessors = platform::framework::ProcessorCount();
  std::mutex m_PoolGrowth;  // one growth of any pool at a time; taken alone
  platform::framework::CThreadPool<RetrievePoolWorker> m_ThreadPoolRetrieve;
};

// The notice a handler gives before it answers a view with its own error page
// (abi/IViewFailing.h): the view's id leaves the map of commands then (LeaveCommands). Not
// counted: it lives as long as the requests it serves.
class ViewFailingNotice final : public IViewFailing {
 public:
  explicit ViewFailingNotice(CExtensionRequests& requests) : m_Requests(requests) {}
  HRESULT QueryInterface(const platform::com::Guid& iid, void** object) override;
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT ViewFailing(RequestInfo* request) override;

 private:
  CExtensionRequests& m_Requests;
};

// The extension's admission service (abi/IAdmission.h): the ticket of the view a request runs
// now. Not counted: it lives as long as the requests it serves.
class ConversionAdmission final : public IConversionAdmission {
 public:
  explicit ConversionAdmission(CExtensionRequests& requests) : m_Requests(requests) {}
  HRESULT QueryInterface(const platform::com::Guid& iid, void** object) override;
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT TicketFor(RequestInfo* request, IAdmissionTicket** ticket) override;

 private:
  CExtensionRequests& m_Requests;
};

}  // namespace quodeck::extension
