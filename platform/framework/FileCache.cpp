/*
 * Keeps named entries for disk files in a map and hands out numbered handles that keep an entry
 * alive after it has left the map. Adding, removing, sweeping, releasing and stopping share one
 * pattern: under the lock, entries that are both out of the cache and unheld are collected in a
 * local list, and after the lock is dropped that list is passed to the owner's destroy hook. An
 * entry reaches such a list once, either when it is taken out unheld or when its last handle is
 * released. Every lookup or add draws a new use number, and these numbers give the order in which
 * entries make room.
 */
#include "platform/framework/FileCache.h"

#include <algorithm>
#include <utility>

#include "platform/win32/Errors.h"

namespace platform::framework {

namespace {

std::uint64_t SystemUtcNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(now);
  return FileTimeToUInt64(now);
}

// A handle is a number in a pointer's type and is never dereferenced, so a stale or null one
// simply misses the handle map. Numbering starts at 1, which leaves null unused.
std::uint64_t HandleId(HCACHEITEM item) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(item)); }

}  // namespace

CFileCache::CFileCache(UtcClock clock) : clock_(clock ? std::move(clock) : UtcClock(SystemUtcNow)) {}

CFileCache::~CFileCache() = default;

HRESULT CFileCache::QueryInterface(const platform::com::Guid& iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == platform::com::IID_IUnknown || iid == IFileCache::IID) {
    *object = static_cast<IFileCache*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CFileCache::AddRef() { return ++refs_; }

// A call at a count of zero returns 0 instead of wrapping to a huge value.
ULONG CFileCache::Release() { return refs_ > 0 ? --refs_ : 0; }

void* CFileCache::CopyPeerInfo(const void*) { return nullptr; }

// With this default every entry weighs nothing, so the total stays 0 and only the limit on the
// number of entries can take effect.
HRESULT CFileCache::GetEntrySize(const Entry&, std::uint64_t* size) {
  *size = 0;
  return S_OK;
}

void CFileCache::OnDestroyEntry(const Entry&) {}

std::uint64_t CFileCache::Now() const { return clock_(); }

// Every call makes a new handle, even for an entry already held: two lookups of one name give two
// handles, and both must be released before the entry can be destroyed.
HCACHEITEM CFileCache::NewHandleLocked(const NodePtr& node) {
  const std::uint64_t id = nextHandle_++;
  handles_.emplace(id, node);
  ++node->handles;
  return reinterpret_cast<HCACHEITEM>(static_cast<std::uintptr_t>(id));
}

CFileCache::NodePtr CFileCache::FindHandleLocked(HCACHEITEM item) const {
  const auto it = handles_.find(HandleId(item));
  return it == handles_.end() ? nullptr : it->second;
}

// Callers pass their own copy of the pointer, not a reference into the entry map, because the
// erase below destroys the map's copy while the node is still in use.
void CFileCache::TakeOutLocked(const NodePtr& node, std::vector<NodePtr>& dead) {
  // Makes a repeated removal harmless: without it the file-name count and the total size would be
  // reduced twice, and the node could be listed for destruction twice.
  if (!node->inCache) return;
  node->inCache = false;
  entries_.erase(node->entry.viewName);
  // Several view names may share one file. With two such entries, taking out the first lowers the
  // count to 1, and the file still counts as in use; taking out the second erases the name.
  if (const auto named = fileNames_.find(node->entry.fileName); named != fileNames_.end() && --named->second == 0) {
    fileNames_.erase(named);
  }
  totalSize_ -= node->entry.size;
  // A held node is not listed here; ReleaseFile lists it when the last handle goes.
  if (node->handles == 0) dead.push_back(node);
}

CFileCache::NodePtr CFileCache::LiveEntryLocked(const std::string& name, std::uint64_t now, std::vector<NodePtr>& dead) {
  const auto it = entries_.find(name);
  if (it == entries_.end()) return nullptr;
  NodePtr node = it->second;
  // An expiry equal to the current time has passed: 1000 is live at 999 and expired at 1000.
  if (node->entry.expiry == 0 || node->entry.expiry > now) return node;
  TakeOutLocked(node, dead);
  return nullptr;
}

// Plans on copies of the count and size first and changes the cache only when the plan succeeds.
// With a size limit of 100, a total of 90 and 20 more wanted, unheld entries of 5 and 10, oldest
// first, are both chosen: 85 + 20 is too much, 75 + 20 fits.
bool CFileCache::MakeRoomLocked(std::uint64_t extraEntries, std::uint64_t extraSize, std::vector<NodePtr>& dead) {
  const auto fits = [&](std::uint64_t count, std::uint64_t size) {
    return (maxEntries_ == 0 || count + extraEntries <= maxEntries_) && (maxSize_ == 0 || size + extraSize <= maxSize_);
  };
  std::uint64_t count = entries_.size();
  std::uint64_t size = totalSize_;
  if (fits(count, size)) return true;
  std::vector<NodePtr> unheld;
  for (const auto& [name, node] : entries_) {
    // Held entries are passed over: taking one out would not free its files or record until its
    // holder lets go.
    if (node->handles == 0) unheld.push_back(node);
  }
  std::sort(unheld.begin(), unheld.end(), [](const NodePtr& a, const NodePtr& b) { return a->lastUse < b->lastUse; });
  std::size_t taken = 0;
  while (!fits(count, size) && taken < unheld.size()) {
    --count;
    size -= unheld[taken]->entry.size;
    ++taken;
  }
  if (!fits(count, size)) return false;
  for (std::size_t i = 0; i < taken; ++i) TakeOutLocked(unheld[i], dead);
  return true;
}

void CFileCache::Destroy(std::vector<NodePtr>& dead) {
  for (const NodePtr& node : dead) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Worked out at destruction, not at removal: when an add replaces an expired entry for the
      // same file, the new entry is already counted by now, so the hook sees the file as in use.
      // The lock guards the file-name map; the node itself can no longer be reached by other
      // threads.
      node->entry.fileInUse = fileNames_.count(node->entry.fileName) != 0;
    }
    OnDestroyEntry(node->entry);
  }
  dead.clear();
}

HRESULT CFileCache::AddFile(LPCSTR viewName, LPCSTR fileName, const FILETIME* expiry, void* peerInfo, HCACHEITEM* item) {
  if (item) *item = nullptr;
  if (viewName == nullptr || *viewName == '\0' || fileName == nullptr || *fileName == '\0') return E_INVALIDARG;
  auto node = std::make_shared<Node>();
  node->entry.viewName = viewName;
  node->entry.fileName = fileName;
  node->entry.expiry = expiry ? FileTimeToUInt64(*expiry) : 0;
  const std::uint64_t now = Now();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_) return E_UNEXPECTED;
    // An early check that saves measuring the size for a name that is already live. It decides
    // nothing for good, as another thread may add the name before the lock is taken again.
    const auto it = entries_.find(node->entry.viewName);
    if (it != entries_.end() && (it->second->entry.expiry == 0 || it->second->entry.expiry > now)) {
      return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    }
  }
  // The size is read without the lock (it may walk a folder); the checks are made again below.
  std::uint64_t size = 0;
  const HRESULT sized = GetEntrySize(node->entry, &size);
  if (FAILED(sized)) return sized;
  node->entry.size = size;

  std::vector<NodePtr> dead;
  HRESULT hr = S_OK;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_) {
      hr = E_UNEXPECTED;
    } else if (LiveEntryLocked(node->entry.viewName, now, dead)) {
      hr = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    } else if (!MakeRoomLocked(1, size, dead)) {
      hr = E_OUTOFMEMORY;
    } else {
      // Copied only once the entry is sure to go in: a refused add leaves nothing to free.
      if (peerInfo) node->entry.peerInfo = CopyPeerInfo(peerInfo);
      node->lastUse = ++useCounter_;
      node->serial = ++serials_;
      entries_.emplace(node->entry.viewName, node);
      ++fileNames_[node->entry.fileName];
      totalSize_ += size;
      // An adder that passes no out pointer gets no handle, so its entry is unheld from the start
      // and may be taken out to make room.
      if (item) *item = NewHandleLocked(node);
    }
  }
  Destroy(dead);
  return hr;
}

HRESULT CFileCache::LookupFile(LPCSTR viewName, HCACHEITEM* item) {
  if (item == nullptr) return E_POINTER;
  *item = nullptr;
  if (viewName == nullptr) return E_INVALIDARG;
  const std::uint64_t now = Now();
  std::lock_guard<std::mutex> guard(lock_);
  const NodePtr node = LookupLocked(viewName, now);
  if (!node) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  *item = NewHandleLocked(node);
  return S_OK;
}

HRESULT CFileCache::VisitFile(LPCSTR viewName, std::uint64_t expiry, const std::function<bool(void*)>& change,
                              HCACHEITEM* item, std::uint64_t* serial) {
  if (item == nullptr || serial == nullptr) return E_POINTER;
  *item = nullptr;
  if (viewName == nullptr) return E_INVALIDARG;
  const std::uint64_t now = Now();
  std::lock_guard<std::mutex> guard(lock_);
  const NodePtr node = LookupLocked(viewName, now);
  if (!node) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  // The callback runs before the handle is made, because its answer decides whether one is needed.
  // Without a handle the caller has nothing to release and can name the entry later only by its
  // serial.
  const bool wantsHandle = change(node->entry.peerInfo);
  node->entry.expiry = expiry;  // found: in the cache
  *serial = node->serial;
  if (wantsHandle) *item = NewHandleLocked(node);
  return S_OK;
}

HRESULT CFileCache::RemoveFileIfSame(LPCSTR viewName, std::uint64_t serial) {
  if (viewName == nullptr) return E_INVALIDARG;
  std::vector<NodePtr> dead;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = entries_.find(viewName);
    // The serial tells apart entries that had the same name at different times: if the caller saw
    // serial 5 and the name now belongs to serial 9, the newer entry stays. Expiry is not looked
    // at, so an expired entry not yet swept still matches.
    if (it == entries_.end() || it->second->serial != serial) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    const NodePtr node = it->second;  // TakeOutLocked erases the map's copy
    TakeOutLocked(node, dead);
  }
  Destroy(dead);
  return S_OK;
}

CFileCache::NodePtr CFileCache::LookupLocked(const char* viewName, std::uint64_t now) {
  const auto it = entries_.find(viewName);
  if (it == entries_.end()) return nullptr;
  const NodePtr& node = it->second;
  // An expired entry is not found even before the sweep takes it out.
  if (node->entry.expiry != 0 && node->entry.expiry <= now) return nullptr;
  node->lastUse = ++useCounter_;
  return node;
}

// Searches the handles, not the names, so it also works for an entry already taken out. The
// pointers it gives belong to the cache and are valid only while the handle is held. Reading does
// not count as a use for the order of making room.
HRESULT CFileCache::GetFile(HCACHEITEM item, LPSTR* fileName, void** peerInfo) {
  std::lock_guard<std::mutex> guard(lock_);
  const NodePtr node = FindHandleLocked(item);
  if (!node) return E_HANDLE;
  // The entry's strings do not change while a handle holds it.
  if (fileName) *fileName = node->entry.fileName.data();
  if (peerInfo) *peerInfo = node->entry.peerInfo;
  return S_OK;
}

HRESULT CFileCache::WithPeerInfo(HCACHEITEM item, const std::function<void(void*)>& change) {
  std::lock_guard<std::mutex> guard(lock_);
  const NodePtr node = FindHandleLocked(item);
  if (!node) return E_HANDLE;
  change(node->entry.peerInfo);
  return S_OK;
}

HRESULT CFileCache::SetExpiry(HCACHEITEM item, std::uint64_t expiry) {
  std::lock_guard<std::mutex> guard(lock_);
  const NodePtr node = FindHandleLocked(item);
  if (!node) return E_HANDLE;
  if (!node->inCache) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  node->entry.expiry = expiry;
  return S_OK;
}

HRESULT CFileCache::ReleaseFile(HCACHEITEM item) {
  std::vector<NodePtr> dead;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = handles_.find(HandleId(item));
    if (it == handles_.end()) return E_HANDLE;
    // This copy keeps the node alive once the handle map's own copy is erased on the next line. As
    // numbers are not reused, releasing the same handle again gives E_HANDLE.
    const NodePtr node = it->second;
    handles_.erase(it);
    if (--node->handles == 0 && !node->inCache) dead.push_back(node);
  }
  Destroy(dead);
  return S_OK;
}

HRESULT CFileCache::RemoveFile(HCACHEITEM item) {
  std::vector<NodePtr> dead;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const NodePtr node = FindHandleLocked(item);
    if (!node) return E_HANDLE;
    // The handle stays valid and must still be released. Removing the same entry again does
    // nothing and returns S_OK.
    TakeOutLocked(node, dead);  // held by `item`: destroyed at the last release
  }
  Destroy(dead);
  return S_OK;
}

void CFileCache::SetMaxEntries(std::uint64_t maxEntries) {
  std::lock_guard<std::mutex> guard(lock_);
  maxEntries_ = maxEntries;
}

void CFileCache::SetMaxSize(std::uint64_t maxSize) {
  std::lock_guard<std::mutex> guard(lock_);
  maxSize_ = maxSize;
}

void CFileCache::Sweep() {
  const std::uint64_t now = Now();
  std::vector<NodePtr> dead;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Collected first, because taking an entry out erases it from the map this loop walks.
    std::vector<NodePtr> expired;
    for (const auto& [name, node] : entries_) {
      if (node->entry.expiry != 0 && node->entry.expiry <= now) expired.push_back(node);
    }
    for (const NodePtr& node : expired) TakeOutLocked(node, dead);
    // Over a lowered limit: as much as the unheld entries allow.
    if (!MakeRoomLocked(0, 0, dead)) {
      // MakeRoomLocked takes nothing when it cannot reach the limit, so all unheld entries are
      // taken here. With a limit of 2 and 5 entries, 3 of them held, the 2 unheld ones go and 3
      // remain until a later sweep.
      std::vector<NodePtr> unheld;
      for (const auto& [name, node] : entries_) {
        if (node->handles == 0) unheld.push_back(node);
      }
      for (const NodePtr& node : unheld) TakeOutLocked(node, dead);
    }
  }
  Destroy(dead);
}

void CFileCache::Stop() {
  std::vector<NodePtr> dead;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set in the same locked section that empties the cache: an add that is measuring its size
    // meanwhile finds the flag at its second check and cannot put an entry into the stopped cache.
    stopped_ = true;
    std::vector<NodePtr> all;
    for (const auto& [name, node] : entries_) all.push_back(node);
    for (const NodePtr& node : all) TakeOutLocked(node, dead);
  }
  Destroy(dead);
}

// Only the flag changes. Limits, outstanding handles and the running numbers carry on, so serials
// and handles from before the stop are not given out again.
void CFileCache::Start() {
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = false;
}

std::uint64_t CFileCache::EntryCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

// Expired entries count until they are taken out; an entry taken out but still held no longer
// counts.
std::uint64_t CFileCache::TotalSize() const {
  std::lock_guard<std::mutex> guard(lock_);
  return totalSize_;
}

void CFileCache::ForEachEntry(const std::function<void(const Entry& entry)>& visit) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [name, node] : entries_) visit(node->entry);
}

}  // namespace platform::framework
