// PipelineServices: what the commands may ask of the request pipeline while they run on a
// request's thread: the caches (security, folder, download, mailbox ids), the map of commands
// and the retrieve queue's room, the retrieve engines, and the response page. The pipeline
// implements it (the extension object); the commands see nothing else of it, so they never
// include a pipeline header.
//
// Every call may come from many request threads at once; each implementation keeps its own
// locks (none is held when a call returns).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "abi/IFileCache.h"
#include "abi/QuodeckContext.h"
#include "abi/RequestInfo.h"
#include "platform/win32/Types.h"

namespace quodeck::extension {

class CommonInfo;
class CRetrieve;
struct RetrieveJob;

// What a cancel found under a cache id in the map of commands.
enum class CancelOutcome {
  kNotFound,    // no conversion of that id is in progress
  kOtherUser,   // the conversion belongs to another logon user: left alone
  kNotRunning,  // it is canceled, expired or answered already
  kCanceled,    // this call moved it from Running to Canceled
};

// What a reservation of a cache id in the map of commands found.
enum class CommandReservation {
  kReserved,  // the id is the caller's until it fills or drops it
  kTaken,     // another request reserved or converts the id
  kClosed,    // the map is closed (the extension stops): nothing can be entered
};

class PipelineServices {
 public:
  virtual ~PipelineServices() = default;

  // --- Caches ---
  // Whether the security cache lists the context's cache id for its user and the folder cache
  // holds it with its folder on disk; the record's fields go into the context. Errors 74, 59
  // and 68 stay in the context.
  virtual bool CheckSecurityAndSharedCache(CommonInfo& info) = 0;
  // Answers a view from a cached conversion (the redirect, or the password prompt): `answered`
  // tells whether the view must stop; 0 only when a page it built could not be sent.
  virtual int VerifyCache(bool& answered, CommonInfo& info) = 0;
  // Whether the security cache lists `cacheId` for the user (lower-case "DOMAIN\user") under
  // his hash folder.
  virtual bool IsSecureIdListed(const std::string& userHash, const std::string& user, const std::string& cacheId) = 0;
  // The document password the folder cache keeps with the conversion `cacheId` (empty when it
  // keeps none or the document is not protected). False, logged, when there is no such entry
  // or it cannot be read.
  virtual bool CachedDocumentPassword(const std::string& cacheId, std::string& password) = 0;
  // The file the download cache keeps for the user and URL; empty when none.
  virtual std::string DownloadedFilePath(const std::string& logonUser, const std::string& url) = 0;
  // The download cache as the handler library is handed it through the request's context.
  virtual IFileCache* DownloadFileCache() = 0;
  // Keeps a downloaded file in the download cache (expiry: setting 9 minutes from now).
  virtual HRESULT AddDownloadedFileToCache(const std::string& logonUser, const std::string& url,
                                           const std::string& filePath, std::int32_t engineId,
                                           std::int32_t settingsSetId) = 0;
  // The mailbox GUID of the user or of the owner of someone else's item, cached per user. A
  // negative HRESULT on failure.
  virtual HRESULT GetPrimarySMTPAddress(CommonInfo& info, std::string& mailbox, std::int32_t exchangeVersion) = 0;
  // The framework's page cache, which the close command hands to the handler library.
  virtual IFileCache* PageFileCache() = 0;

  // --- Queues and the map of commands ---
  // Whether the retrieve queue has room for one more request of `user` now: a free place, or
  // one it can make for him (a user below his share in a full queue; CQueueInfo). A refusal is
  // told to the admission: the user asked for a view all the same.
  virtual bool RetrieveQueueHasRoom(const std::string& user) = 0;
  // Reserves `cacheId` in the map of commands for the caller's intake: a placeholder that no
  // cancel finds and no other intake passes, so that the intake's slow steps (the user's token,
  // paths on disk) run under no lock.
  virtual CommandReservation ReserveCommand(const std::string& cacheId) = 0;
  // The caller's reservation becomes the conversion of `context` (a share of its own). False
  // when there is no reservation of the caller's to fill (the map was closed meanwhile).
  virtual bool FillCommand(const std::string& cacheId, QuodeckContext* context) = 0;
  // Drops the caller's own reservation of `cacheId`; an entry holding a context stays.
  virtual void DropCommandReservation(const std::string& cacheId) = 0;
  // Cancels the conversion of `cacheId` when it is `logonUser`'s and running; `status` gets
  // the status as found.
  virtual CancelOutcome CancelCommand(const std::string& cacheId, const std::string& logonUser,
                                      ContextStatus& status) = 0;

  // --- Retrieve engines and answers ---
  // The retrieve engine of a job; null when there is none for its download type. It borrows
  // what the job names for its one call (RetrieveJob, CRetrieve.h).
  virtual std::unique_ptr<CRetrieve> CreateEngine(const RetrieveJob& job) = 0;
  // Sends the response page of `error` with "200 OK" (numbered when the response counter is
  // on). False only for a null request.
  virtual bool ReturnResponse2(RequestInfo* request, std::int32_t error, const std::string& language,
                               std::int32_t settingsSetId, std::int32_t engineId, const std::string& url, bool popup,
                               const std::string& reason) = 0;

 protected:
  PipelineServices() = default;
  PipelineServices(const PipelineServices&) = default;
  PipelineServices& operator=(const PipelineServices&) = default;
};

}  // namespace quodeck::extension
