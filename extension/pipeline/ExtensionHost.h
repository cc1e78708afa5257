// ExtensionHost: what the request side of the extension (CExtensionRequests) and its pool
// workers (CQuodeckWorkers.h) need of the extension object, and nothing more. The extension
// (CQuodeckExtension) implements it; the request side and the workers see only this, so neither
// includes the extension's header.
//
//   the request side: the fast and slow pools (PostToPool), the framework's end of a request
//     (EndFrameworkRequest), and the retrieve pool's jobs run on the extension (RunRetrieve,
//     through RetrievePoolWorker);
//   the workers: the request side and the caches, the commands' services, the settings, the
//     retrieve engines and the dispatch of a conversion to the handler library.
//
// Every call may come from many pool threads at once.
#pragma once

#include <cstdint>
#include <memory>

#include "abi/RequestFramework.h"
#include "extension/commands/RequestData.h"
#include "platform/win32/Types.h"

class CQDGeneralSettings;

namespace quodeck::extension {

class CExtensionCaches;
class CExtensionRequests;
class PipelineServices;
class CRetrieve;
struct RetrieveJob;

class ExtensionHost {
 public:
  // --- The request side's ---
  // Queues `request` on the slow pool (2) or the fast pool (anything else): ERROR_SUCCESS or the
  // post's error.
  virtual DWORD PostToPool(std::int32_t queue, FrameworkRequest* request) = 0;
  // The threads of the slow pool (2) or the fast pool (anything else) now, and a size to grow
  // that pool to (CThreadPool::GetSize, SetSize).
  virtual HRESULT PoolSize(std::int32_t queue, int* size) = 0;
  virtual HRESULT SetPoolSize(std::int32_t queue, int size) = 0;
  // The framework's end of a request (CIsapiExtension::EndRequest): the record is freed and the
  // web server is told the request is done (with `status`) when `endSession`.
  virtual void EndFrameworkRequest(FrameworkRequest* request, DWORD status, DWORD subStatus, bool endSession) = 0;
  // A retrieve pool packet on this extension, within its user's share of the pool
  // (CQuodeckRetrieveWorker::RunWithinShare): `entry` (the view's entry, which is its retrieve
  // job) carries one share of its own, which the callee adopts.
  virtual void RunRetrieve(RequestData* entry) = 0;

  // --- The workers' ---
  virtual CExtensionRequests& Requests() = 0;
  virtual CExtensionCaches& Caches() = 0;
  // The extension as the commands' code sees it (a retrieve job keeps its download through it).
  virtual PipelineServices& Services() = 0;
  // Null before the start-up settings step and after the stop.
  virtual CQDGeneralSettings* Settings() const = 0;
  // The retrieve engine of a job (CreateEngRetrieve, or a test's); it borrows what the job
  // names for its one call (RetrieveJob, CRetrieve.h).
  virtual std::unique_ptr<CRetrieve> CreateEngine(const RetrieveJob& job) = 0;
  // On a conversion thread: runs the request through the handler library, or completes a
  // canceled one. `entry`: the view's, which the dispatch ends (ViewEnd::kDispatched) before it
  // hands the request on; null for a request without one (print, close, cancel) or whose entry
  // was not listed.
  virtual BOOL DispatchQueued(FrameworkRequest* request, RequestData* entry) = 0;

  virtual ~ExtensionHost() = default;

 protected:
  ExtensionHost() = default;
  ExtensionHost(const ExtensionHost&) = default;
  ExtensionHost& operator=(const ExtensionHost&) = default;
};

// The retrieve pool's worker (platform/framework/ThreadPool.h): each job goes to the extension
// the pool was started with, its worker parameter (an ExtensionHost*).
class RetrievePoolWorker {
 public:
  // A posted entry carries one share (CExtensionRequests::QueueRetrieve), handed on as it is.
  using RequestType = RequestData*;
  BOOL Initialize(void*) { return TRUE; }
  void Execute(RequestData* entry, void* host) { static_cast<ExtensionHost*>(host)->RunRetrieve(entry); }
  void Terminate(void*) {}
};

}  // namespace quodeck::extension
