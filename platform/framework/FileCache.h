// CFileCache: the file cache of the request framework (IFileCache, abi/IFileCache.h). An entry
// names a file or folder on disk; the owner derives from CFileCache to supply the peer record's
// copy, the entry size and what happens to the files when an entry is destroyed.
//
// Life of an entry: added (AddFile), found (LookupFile), then taken out of the cache by
// RemoveFile, by expiry (Sweep), to make room (the size limit) or by Stop. Taken out, it is no
// longer found; it is destroyed - OnDestroyEntry, exactly once - as soon as no handle holds it,
// so a holder's file name and peer record never vanish under it.
//
// Size limit: at most SetMaxEntries entries and SetMaxSize in the units of GetEntrySize (0: no
// limit). An add beyond a limit first takes out the least recently used (added or looked up)
// entries that no handle holds; when even that cannot make room the add is refused and nothing is
// taken out.
//
// Lock order: the cache's lock is a leaf. The owner may hold its own locks when it calls the
// cache; the cache calls GetEntrySize and OnDestroyEntry without its lock held, so they may walk
// the disk and call the cache again. CopyPeerInfo and the function given to WithPeerInfo run under
// the lock: they only copy or change the record and never call the cache or take a lock.
//
// Trap: OnDestroyEntry is virtual, and a base destructor cannot reach the derived class. The
// owner calls Stop() before its cache is destroyed (a derived destructor does it); entries left
// at the base destructor are freed without OnDestroyEntry (their files stay, their peer copies
// leak).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "abi/IFileCache.h"

namespace platform::framework {

class CFileCache : public IFileCache {
 public:
  // The current UTC time as a FILETIME count (tests give their own).
  using UtcClock = std::function<std::uint64_t()>;

  // What OnDestroyEntry sees of an entry; the peer record is the copy CopyPeerInfo made.
  struct Entry {
    std::string viewName;
    std::string fileName;
    std::uint64_t expiry = 0;  // UTC FILETIME count; 0: never
    void* peerInfo = nullptr;
    std::uint64_t size = 0;
    // At destruction: a live entry names the same file (an expired entry replaced by a new one
    // for the same file); the owner leaves the file alone then.
    bool fileInUse = false;
  };

  // `clock` null: the system's UTC time.
  explicit CFileCache(UtcClock clock = nullptr);
  ~CFileCache() override;
  CFileCache(const CFileCache&) = delete;
  CFileCache& operator=(const CFileCache&) = delete;

  // IUnknown. The cache's life is its owner's (a member or a global): AddRef and Release count
  // but never delete it.
  HRESULT QueryInterface(const platform::com::Guid& iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IFileCache (contracts in abi/IFileCache.h).
  HRESULT AddFile(LPCSTR viewName, LPCSTR fileName, const FILETIME* expiry, void* peerInfo, HCACHEITEM* item) override;
  HRESULT RemoveFile(HCACHEITEM item) override;
  HRESULT GetFile(HCACHEITEM item, LPSTR* fileName, void** peerInfo) override;
  HRESULT ReleaseFile(HCACHEITEM item) override;
  HRESULT LookupFile(LPCSTR viewName, HCACHEITEM* item) override;

  // Runs `change` on the entry's peer record under the cache's lock, so that two holders who
  // change the record do not race. E_HANDLE for an unknown handle.
  HRESULT WithPeerInfo(HCACHEITEM item, const std::function<void(void* peerInfo)>& change);

  // Moves the held entry's expiry to `expiry` (UTC FILETIME count; 0: never). E_HANDLE for an
  // unknown handle; HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the entry has left the cache (an
  // entry taken out stays out).
  HRESULT SetExpiry(HCACHEITEM item, std::uint64_t expiry);

  // LookupFile, WithPeerInfo and SetExpiry in one pass of the lock, with a handle only when the
  // caller needs one: the lookup's HRESULT. On success `change` ran on the entry's record (it
  // returns whether the caller wants a handle), the expiry moved to `expiry`, `*serial` names the
  // entry for RemoveFileIfSame, and `*item` holds a handle (released with ReleaseFile) when
  // `change` asked for one, else null. Nothing runs when nothing is found.
  HRESULT VisitFile(LPCSTR viewName, std::uint64_t expiry, const std::function<bool(void* peerInfo)>& change,
                    HCACHEITEM* item, std::uint64_t* serial);
  // RemoveFile without a handle: takes out the entry `viewName` while it is still the one
  // `serial` named (VisitFile); a later entry of the same name stays. S_OK, or
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when that entry is no longer in the cache.
  HRESULT RemoveFileIfSame(LPCSTR viewName, std::uint64_t serial);

  // The limits (0: none). A lower limit takes effect at the next add or Sweep.
  void SetMaxEntries(std::uint64_t maxEntries);
  void SetMaxSize(std::uint64_t maxSize);

  // The periodic flush the worker thread's timer calls: takes out every expired entry (expiry at
  // or before now), then what is beyond the limits.
  void Sweep();

  // Takes out every entry (each is destroyed now or at its last release) and refuses adds from
  // then on; lookups find nothing. Safe to call more than once.
  void Stop();
  // Accepts adds again after Stop (an owner started again).
  void Start();

  // The cache's clock: the current UTC time as a FILETIME count (expiries are set against it).
  std::uint64_t Now() const;

  // Live entries and the sum of their sizes.
  std::uint64_t EntryCount() const;
  std::uint64_t TotalSize() const;

  // Shows every entry still in the cache (expired ones too, until a sweep takes them out) to
  // `visit`, in the order of their names, under the cache's lock: the set cannot change while
  // the walk runs. `visit` only reads the entry (its peer record is the cache's copy) and never
  // calls the cache or takes a lock.
  void ForEachEntry(const std::function<void(const Entry& entry)>& visit) const;

 protected:
  // The cache's own copy of the adder's peer record (`peerInfo` non-null), which OnDestroyEntry
  // frees. Made only when the add succeeds, under the cache's lock. Default: no record (null).
  virtual void* CopyPeerInfo(const void* peerInfo);
  // The size of the entry against the size limit (in the units of SetMaxSize), read before the
  // entry goes in: its peer record is not copied yet (null). A failure refuses the add with it.
  // Default 0.
  virtual HRESULT GetEntrySize(const Entry& entry, std::uint64_t* size);
  // The entry has left the cache and no handle holds it: delete its files as the owner wishes
  // (never while `entry.fileInUse`) and free its peer record. Runs without the cache's lock, on the thread that dropped the entry.
  virtual void OnDestroyEntry(const Entry& entry);

 private:
  struct Node {
    Entry entry;
    std::uint64_t lastUse = 0;  // order of the last add or lookup
    std::uint64_t handles = 0;  // handles held
    std::uint64_t serial = 0;   // the add's number: never reused (RemoveFileIfSame)
    bool inCache = true;        // false once taken out
  };
  using NodePtr = std::shared_ptr<Node>;

  HCACHEITEM NewHandleLocked(const NodePtr& node);
  NodePtr FindHandleLocked(HCACHEITEM item) const;
  // The live entry `viewName` (expired at `now`: none), its last use now; null when there is none.
  NodePtr LookupLocked(const char* viewName, std::uint64_t now);
  // Takes `node` out of the map; when unheld, moves it to `dead`.
  void TakeOutLocked(const NodePtr& node, std::vector<NodePtr>& dead);
  // The live entry of `name`, taking out an expired one; null when there is none.
  NodePtr LiveEntryLocked(const std::string& name, std::uint64_t now, std::vector<NodePtr>& dead);
  // Takes out the least recently used unheld entries until `extraEntries` and `extraSize` more
  // fit; false (nothing taken out) when they cannot.
  bool MakeRoomLocked(std::uint64_t extraEntries, std::uint64_t extraSize, std::vector<NodePtr>& dead);
  void Destroy(std::vector<NodePtr>& dead);

  UtcClock clock_;
  mutable std::mutex lock_;
  std::map<std::string, NodePtr> entries_;
  std::unordered_map<std::string, std::uint64_t> fileNames_;  // live entries per file name
  std::unordered_map<std::uint64_t, NodePtr> handles_;
  std::uint64_t nextHandle_ = 1;
  std::uint64_t serials_ = 0;  // entries added so far
  std::uint64_t useCounter_ = 0;
  std::uint64_t totalSize_ = 0;
  std::uint64_t maxEntries_ = 0;
  std::uint64_t maxSize_ = 0;
  bool stopped_ = false;
  std::atomic<ULONG> refs_{0};
};

}  // namespace platform::framework
