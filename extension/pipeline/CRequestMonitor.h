// CRequestMonitor: ends the requests that wait too long in a queue. Once a second, on the
// framework's worker thread, it asks the retrieve queue (when setting 57 is on) and the two
// conversion queues (setting 58) for the entries that waited at least the expiry (setting 56)
// and answers each with error 63.
//
// Exactly once: the queue's expiry check moves a running entry to Expired under the queue lock
// (ExpireListed); the monitor then, holding the entry lock only to decide, answers the request
// only when the entry's stage makes the view its own, moves the status Expired -> ExpiredAnswered
// (WinExpiryAnswer) as the one that answers, and answers after releasing the lock. It ends a
// retrieve-queue expiry itself (it takes the request: ViewEnd::kRetrieveExpiry, which the stage
// allows only while the view stands on the retrieve side). A conversion-queue expiry's pool
// packet is always pending while the entry is listed, so the monitor moves the stage to
// ExpiryAnswering (only from ConversionQueued) and answers; then whichever of itself and the
// packet's holder comes last completes (ExpiryAnswered: the holder; CompletionLeft: the monitor;
// CExtensionRequests::TakePacket). An expiry the stage does not give it is left to its holder,
// by its named case (ViewLoss). For a conversion-queue expiry it
// also takes the request's cache id out of the map of commands before the answer and keeps the
// downloaded file in the download cache, holding a share of the context of its own while it
// does.
//
// Ages are read on the queues' clock (the framework's steady clock, which tests move with
// platform::process::AdvanceClock).
#pragma once

#include <atomic>

#include "platform/framework/WorkerThread.h"
#include "platform/win32/Types.h"

namespace quodeck::extension {

class CExtensionRequests;

class CRequestMonitor final : public platform::framework::IWorkerThreadClient {
 public:
  static constexpr DWORD kIntervalMs = 1000;

  explicit CRequestMonitor(CExtensionRequests& requests) : m_Requests(requests) {}
  ~CRequestMonitor();
  CRequestMonitor(const CRequestMonitor&) = delete;
  CRequestMonitor& operator=(const CRequestMonitor&) = delete;

  // Joins `thread` (the extension's worker thread) and adds the 1000 ms timer. The failure's
  // HRESULT, with nothing left joined.
  HRESULT Initialize(platform::framework::CWorkerThread& thread);
  // Removes the timer (waiting for a running tick) and leaves the thread. Safe when not started.
  void Shutdown();

  // One tick: the retrieve queue, then the conversion queues, by their switches.
  HRESULT Execute(DWORD_PTR param, HANDLE handle) override;
  HRESULT CloseHandle(HANDLE handle) override;

  bool MonitorRetrieveQueue();
  bool MonitorConversionQueue();

 private:
  CExtensionRequests& m_Requests;
  platform::framework::CWorkerThread m_WorkerThread;
  std::atomic<HANDLE> m_hTimer{nullptr};
};

}  // namespace quodeck::extension
