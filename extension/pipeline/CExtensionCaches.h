// CExtensionCaches: the extension's four caches and the checks a request makes against them.
//
//   folder cache    the converted folders by cache id (CFileCacheAttach), offered to the handler
//                   library as IFileCache; swept on the framework's worker thread
//   download cache  downloaded documents by user and URL (CFileCacheDownload); swept likewise
//   security cache  the cache ids each user may open (CSecurityCache)
//   mailbox ids     each user's mailbox GUID, read once from the directory
//
// Gate (who may be served or sent to a cached conversion): a user the security cache lists for
// the id, or a user whose own access to the source was just checked as that user
// (CommonInfo::m_bSourceCheckedAsUser). Everyone else's request is converted, and never learns
// anything of the cached entry.
//
// Life: StartFolderCache, StartDownloadCache and ReloadFolderCache while the extension starts
// (one thread, no request running); KeepFoldersFromNowOn, StopDownloadCache, SaveFolderCache,
// StopFolderCache and ClearSecurity while it stops. Every other call may come from any request
// or pool thread at once.
//
// Locks: each cache has its own (leaves); the mailbox ids' lock is a leaf too: no directory
// read and no other lock is taken while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "extension/commands/CommonInfo.h"
#include "extension/commands/PipelineServices.h"
#include "extension/commands/RequestData.h"
#include "extension/pipeline/CFileCacheAttach.h"
#include "extension/pipeline/CFileCacheDownload.h"
#include "extension/pipeline/CIsapiExtension.h"
#include "extension/pipeline/CSecurityCache.h"
#include "platform/framework/WorkerThread.h"

class CQDGeneralSettings;

namespace quodeck::extension {

class CExtensionCaches {
 public:
  // `folderCacheClock`: the folder cache's UTC clock (null: the system's). `services`: what a
  // context made here (AnswerDownloadFromFolderCache) is given as its pipeline.
  CExtensionCaches(CFileCacheAttach::UtcClock folderCacheClock, PipelineServices& services);
  CExtensionCaches(const CExtensionCaches&) = delete;
  CExtensionCaches& operator=(const CExtensionCaches&) = delete;

  // The settings the expiries, the password proofs and the directory reads use; null while
  // the extension is stopped.
  void SetSettings(CQDGeneralSettings* settings) { m_pSettings = settings; }

  // --- Life ---
  // Starts the folder cache and adds its sweep timer to `worker`; `fail` (a test's) makes the
  // timer step fail. From then on an entry that leaves takes its folder with it, never one
  // outside the temporary folder; the size limit is setting 5 (KB). False when it cannot start.
  bool StartFolderCache(platform::framework::CWorkerThread& worker, bool fail);
  // Starts the download cache and its sweep timer; false when it cannot.
  bool StartDownloadCache(platform::framework::CWorkerThread& worker, bool fail);
  // The folder cache comes back from "CacheTable.txt" (or the folder scan) and the temporary
  // folder is cleaned; false when the temporary folder holds the install tree.
  bool ReloadFolderCache();
  // Entries dropped from now on keep their folders: they come back at the next start.
  void KeepFoldersFromNowOn() { m_FileCache.SetDeleteFolders(false); }
  // Removes the timer; the entries go, and their files with them.
  void StopDownloadCache(platform::framework::CWorkerThread& worker);
  // Cleans the temporary folder of loose files and writes "CacheTable.txt", only when the
  // start reloaded the folder cache (a cache never loaded is neither written nor cleaned).
  void SaveFolderCache();
  void StopFolderCache(platform::framework::CWorkerThread& worker);
  void ClearSecurity() { m_SecurityCache.Clear(); }

  // --- The download cache, keyed by the user and the URL ---
  // The expiry is setting 9 minutes (of the settings set and engine; 30 when it cannot be read)
  // from now. Add: a failed add leaves the file where it is. Refresh: a new expiry, the file
  // stays. Remove: false when there is no entry; the file goes with the entry. Take: the
  // queued conversion takes the cached download: the entry goes, its file stays (the
  // conversion's now); false, logged, when there was no entry.
  HRESULT AddDownloadedFileToCache(const std::string& logonUser, const std::string& url, const std::string& filePath,
                                   std::int32_t engineId, std::int32_t settingsSetId);
  void RefeshTimeoutDownloadedFileToCache(const std::string& logonUser, const std::string& url, std::int32_t engineId,
                                          std::int32_t settingsSetId);
  bool RemoveDownloadedFileToCache(const std::string& logonUser, const std::string& url);
  bool TakeDownloadedFileFromCache(const std::string& logonUser, const std::string& url);

  // --- Checks against the caches ---
  // Whether the security cache lists the context's cache id for its user (logon user and user
  // hash); errors 74 and 59 stay in the context.
  bool CheckSecurityCache(CommonInfo& info);
  // Whether the folder cache holds the context's cache id with its folder on disk; on a hit the
  // record's fields go into the context (and the record's message-id hash and password into
  // the request record), the entry's last access becomes now and its expiry now plus setting 9
  // minutes. Errors 59 and 68 stay in the context.
  bool CheckSharedCache(CommonInfo& info, bool& isProtected, std::string& passwordHash);
  // CheckSecurityCache, then CheckSharedCache; a listed id whose folder is gone is taken off the
  // user's list. The second form also gives what CheckSharedCache gives.
  bool CheckSecurityAndSharedCache(CommonInfo& info);
  bool CheckSecurityAndSharedCache(CommonInfo& info, bool& isProtected, std::string& passwordHash);
  // Stores a document password with the cached conversion and in the context.
  bool PutPasswordInCache(CommonInfo& info, const std::string& password);
  // Answers a view request from a cached conversion: the redirect, or the password prompt.
  // `answered` tells the view whether it must stop; the result is 0 only when a page it built
  // could not be sent. Only a user the security cache lists, or one whose own access to the
  // source was just checked (CommonInfo::m_bSourceCheckedAsUser), is ever redirected or
  // prompted; anyone else's request is converted (result 1, not answered).
  int VerifyCache(bool& answered, CommonInfo& info);
  // Once the user's own download of a web document succeeded (his access to it checked as him):
  // when the folder cache holds a conversion of the request's cache id, VerifyCache answers the
  // request from it, so that no second folder is made for the same conversion. True when the
  // request was answered (the caller completes it and deletes the download); false, answering
  // nothing, when there is no such conversion or VerifyCache leaves it to be converted.
  // `entry` is the view's (its context and download); `request` is its request, which the
  // caller (the retrieve worker) holds.
  bool AnswerDownloadFromFolderCache(const RequestData& entry, RequestInfo* request);
  // The mailbox GUID of the user (or of the owner of someone else's item; "_A": the archive),
  // lower case and without braces, cached per user. A negative HRESULT on failure.
  HRESULT GetPrimarySMTPAddress(CommonInfo& info, std::string& mailbox, std::int32_t exchangeVersion);
  // Whether the security cache lists `cacheId` for `user` under `userHash`.
  bool IsSecureIdListed(const std::string& userHash, const std::string& user, const std::string& cacheId);
  // The password the folder cache keeps with `cacheId` (empty when none or not protected);
  // false, logged, when there is no entry or it cannot be read.
  bool CachedDocumentPassword(const std::string& cacheId, std::string& password);

  CFileCacheAttach& FolderCache() { return m_FileCache; }
  CFileCacheDownload& DownloadCache() { return m_DownloadFileCache; }
  CSecurityCache& SecurityCache() { return m_SecurityCache; }

 private:
  // Setting 9 of the settings set and engine: the minutes a cache entry lives (30 unread).
  std::int32_t CacheMinutes(std::int32_t engineId, std::int32_t settingsSetId);

  PipelineServices& m_Services;
  CQDGeneralSettings* m_pSettings = nullptr;
  CFileCacheAttach m_FileCache;
  CFileCacheDownload m_DownloadFileCache;
  CIsapiExtension::SweepClient<CFileCacheAttach> m_FileCacheSweep{m_FileCache};
  CIsapiExtension::SweepClient<CFileCacheDownload> m_DownloadCacheSweep{m_DownloadFileCache};
  HANDLE m_hFileCacheTimer = nullptr;
  HANDLE m_hDownloadCacheTimer = nullptr;
  // Set once the start reloaded the folder cache: only then does the stop write it.
  bool m_bFolderCacheLoaded = false;
  CSecurityCache m_SecurityCache;
  // Mailbox ids by user key (lower-case "domain\user", "_A" appended for the archive); its
  // lock is a leaf.
  std::mutex m_csMailboxIds;
  std::map<std::string, std::string> m_mapMailboxIds;
};

}  // namespace quodeck::extension
