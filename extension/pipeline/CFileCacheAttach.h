// CFileCacheAttach: the folder cache of converted folders. Key: the conversion's secure id (its
// cache id); file: the converted folder; peer record: CAttachFileCachePeer::PeerInfo (the
// PeerInfo of abi/PeerInfo.h), of which the cache keeps its own copy from the add until the
// entry is destroyed. The handler library adds entries through IFileCache after a conversion;
// the cache table reads and refills it across restarts; the show and view checks look entries
// up, read them, stamp their last access, store a document password and move their expiry.
//
// Folders on disk: an entry destroyed while the delete flag is set (the extension runs) takes
// its folder with it, and then the folder's parent (the message folder) when no sub-folder is
// left there. With the flag clear (before start-up, and from the start of shut-down) folders
// stay for the next start. Deletion never follows a link: a link inside the folder goes as a
// link, and a folder path that runs through a link is refused (common/FileSystem.h).
//
// Confinement: with a temporary folder set (the start-up sets the settings' one, where every
// conversion is made), only a folder strictly below it is deleted, and a parent only when it is
// strictly below it too: the temporary folder itself is never removed, whatever an entry names.
//
// Size: an entry counts its folder's size in KB against SetMaxSize (the start-up gives it
// setting 61, a count of KB).
//
// Lock order: the cache's own lock is a leaf (platform/framework/FileCache.h); OnDestroyEntry
// runs without it, on the thread that dropped the entry (often the worker thread's sweep).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "abi/PeerInfo.h"
#include "extension/pipeline/CPeerFileCache.h"

namespace quodeck::extension {

// The peer class: its record is the entry's PeerInfo.
struct CAttachFileCachePeer {
  using PeerInfo = ::PeerInfo;
};

class CFileCacheAttach : public CPeerFileCache<::PeerInfo> {
 public:
  explicit CFileCacheAttach(UtcClock clock = nullptr);
  ~CFileCacheAttach() override;

  // The delete flag: false when constructed.
  void SetDeleteFolders(bool deleteFolders) { deleteFolders_.store(deleteFolders); }
  bool DeleteFolders() const { return deleteFolders_.load(); }

  // The folder that confines deletions (see above); empty: none. Set before entries go.
  void SetTempFolder(const std::string& folder);

  // The framework's page cache, kept for the commands that point a request at it; not a share.
  void SetPageCache(IFileCache* pageCache) { pageCache_.store(pageCache); }
  IFileCache* PageCache() const { return pageCache_.load(); }

  // What the show and view checks do with a held entry (a handle from LookupFile). Each gives
  // E_HANDLE for an unknown handle and E_POINTER for an entry without a record.
  // A copy of the entry's record (its secrets too: the caller keeps them out of logs).
  HRESULT ReadPeerInfo(HCACHEITEM item, PeerInfo& out);
  HRESULT SetLastAccess(HCACHEITEM item, const FILETIME& when);
  HRESULT SetPassword(HCACHEITEM item, const std::string& password);
  // Moves the entry's expiry (SetExpiry of the base takes a count; this one a FILETIME).
  HRESULT MoveExpiry(HCACHEITEM item, const FILETIME& expiry);
  // Whether the held entry's folder carries the enciphered mark (abi/ConversionMarks.h). The
  // folder is looked at once per entry, at the first ask, and the answer kept with the entry:
  // the conversion writes the mark before it registers the folder, so it cannot change while
  // the entry lives. False for an unknown handle or an entry without a record.
  bool FolderEnciphered(HCACHEITEM item);
  // An entry as LookupAndTouch found it: its serial, and a handle only when the visit needed
  // the entry beyond the cache's lock.
  struct Visit {
    HCACHEITEM item = nullptr;
    std::uint64_t serial = 0;
  };
  // The show's and view's visit of an entry, found and touched in one pass of the cache's lock
  // (VisitFile): LookupFile of `key`; then a copy of the record as ReadPeerInfo gives it, its
  // last access set to `when` (SetLastAccess), its expiry moved to `expiry` (MoveExpiry), and
  // whether its folder is enciphered (FolderEnciphered: the folder is looked at outside the lock,
  // at the first ask only; only then does the visit hold a handle). The lookup's HRESULT; on
  // success `touched` says whether the entry had a record (false: `out` and `enciphered`
  // untouched). A successful visit ends with EndVisit.
  HRESULT LookupAndTouch(LPCSTR key, const FILETIME& when, const FILETIME& expiry, Visit& visit, PeerInfo& out,
                         bool& enciphered, bool& touched);
  // Takes the visited entry `key` out of the cache (RemoveFile; without a handle, only while it is
  // still the entry visited).
  void RemoveVisited(LPCSTR key, const Visit& visit);
  // Releases the visit's handle, if it holds one.
  void EndVisit(const Visit& visit);

 protected:
  HRESULT GetEntrySize(const Entry& entry, std::uint64_t* size) override;
  void OnDestroyEntry(const Entry& entry) override;
  // The entry's record is kept in a HeldRecord (CFileCacheAttach.cpp), whose first member is
  // the PeerInfo every reader of the entry's peer record sees.
  void* CopyPeerInfo(const void* peerInfo) override;

 private:
  HRESULT WithRecord(HCACHEITEM item, const std::function<void(PeerInfo&)>& change);

  // Whether `path` lies strictly below the temporary folder (true when none is set).
  bool Confined(const std::string& path) const;

  std::atomic<bool> deleteFolders_{false};
  mutable std::mutex tempLock_;  // guards tempFolder_; a leaf
  std::string tempFolder_;
  std::atomic<IFileCache*> pageCache_{nullptr};
};

}  // namespace quodeck::extension
