#include "extension/pipeline/CFileCacheAttach.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <type_traits>

#include "abi/ConversionMarks.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "platform/win32/Errors.h"

namespace quodeck::extension {

namespace {

// The cache's copy of an entry's record, with what is learnt of its folder once. The record is
// the first member of a standard-layout struct, so the two share their address: the entry's
// peer record pointer is a PeerInfo pointer to every reader, in this module and the handler's.
struct HeldRecord {
  ::PeerInfo record;
  // The enciphered mark: -1 not looked at yet, else 0 or 1.
  std::atomic<int> enciphered{-1};
};
static_assert(std::is_standard_layout_v<HeldRecord>);

HeldRecord* Held(void* peerInfo) { return reinterpret_cast<HeldRecord*>(static_cast<::PeerInfo*>(peerInfo)); }

}  // namespace

CFileCacheAttach::CFileCacheAttach(UtcClock clock) : CPeerFileCache(std::move(clock)) {}

// Stop here, not in the base: the base destructor cannot reach OnDestroyEntry.
CFileCacheAttach::~CFileCacheAttach() { Stop(); }

void CFileCacheAttach::SetTempFolder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(tempLock_);
  tempFolder_ = folder;
}

bool CFileCacheAttach::Confined(const std::string& path) const {
  std::string root;
  {
    std::lock_guard<std::mutex> guard(tempLock_);
    root = tempFolder_;
  }
  if (root.empty()) return true;
  // Lexical: ".." is folded away here, and the deletion itself refuses a path through a link.
  const std::filesystem::path base = std::filesystem::path(root).lexically_normal();
  const std::filesystem::path inner = std::filesystem::path(path).lexically_normal();
  const std::filesystem::path relative = inner.lexically_relative(base);
  if (!inner.is_absolute() || relative.empty() || relative == ".") return false;
  const std::string first = relative.begin()->string();
  return first != ".." && first != ".";
}

HRESULT CFileCacheAttach::GetEntrySize(const Entry& entry, std::uint64_t* size) {
  std::int32_t sizeKB = 0;
  // A folder that cannot be measured counts what could be: the add is not refused for it.
  GetFolderSizeKB(entry.fileName, sizeKB);
  *size = static_cast<std::uint64_t>(sizeKB);
  return S_OK;
}

void CFileCacheAttach::OnDestroyEntry(const Entry& entry) {
  // A live entry naming the same folder (an expired one replaced) keeps the folder.
  if (deleteFolders_.load() && !entry.fileInUse) {
    SYSTEMTIME now{};
    FILETIME nowTime;
    GetSystemTimeAsFileTime(nowTime);
    FileTimeToSystemTime(nowTime, now);
    SYSTEMTIME expiry{};
    FileTimeToSystemTime(UInt64ToFileTime(entry.expiry), expiry);
    LogPrint("Folder %s removed at time dd/mm/yyyy:h:m:s:ms %d/%d/%d:%d:%d:%d:%d, Exp Time %d:%d:%d:%d",
             entry.fileName.empty() ? "NULL folder" : entry.fileName.c_str(), now.wDay, now.wMonth, now.wYear,
             now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, expiry.wHour, expiry.wMinute, expiry.wSecond,
             expiry.wMilliseconds);
    if (!Confined(entry.fileName)) {
      LogPrint("RemoveFolder refuses folder %s outside the temporary folder", entry.fileName.c_str());
    } else if (!entry.fileName.empty() && FileExists(entry.fileName)) {
      if (DeleteFolder(entry.fileName)) {
        LogPrint(" OnDestroyEntry removed folder %s", entry.fileName.c_str());
        const std::string parent = std::filesystem::path(entry.fileName).lexically_normal().parent_path().string();
        if (Confined(parent)) RemoveEmptyParentFolder(entry.fileName);
      } else {
        LogPrint("RemoveFolder can not delete folder %s., Error %d.", entry.fileName.c_str(), errno);
      }
    }
  }
  delete Held(entry.peerInfo);
}

void* CFileCacheAttach::CopyPeerInfo(const void* peerInfo) {
  auto* held = new (std::nothrow) HeldRecord{*static_cast<const ::PeerInfo*>(peerInfo)};
  return held == nullptr ? nullptr : &held->record;
}

namespace {

// Whether the held record's folder carries the enciphered mark, looked at once per record. The
// caller's handle keeps the record alive, and its folder path is never changed after the add.
bool EncipheredFolder(HeldRecord& held) {
  int known = held.enciphered.load(std::memory_order_acquire);
  if (known < 0) {
    known = !held.record.folderPath.empty() && FileExists(held.record.folderPath + "/" + kEncipheredMarkName) ? 1 : 0;
    held.enciphered.store(known, std::memory_order_release);
  }
  return known == 1;
}

}  // namespace

bool CFileCacheAttach::FolderEnciphered(HCACHEITEM item) {
  void* peer = nullptr;
  if (FAILED(GetFile(item, nullptr, &peer)) || peer == nullptr) return false;
  return EncipheredFolder(*Held(peer));
}

HRESULT CFileCacheAttach::LookupAndTouch(LPCSTR key, const FILETIME& when, const FILETIME& expiry, Visit& visit,
                                         PeerInfo& out, bool& enciphered, bool& touched) {
  visit = Visit{};
  touched = false;
  HeldRecord* held = nullptr;
  int known = -1;
  const HRESULT hr = VisitFile(
      key, FileTimeToUInt64(expiry),
      [&](void* peer) {
        if (peer == nullptr) return false;
        held = Held(peer);
        out = held->record;
        held->record.lastAccess = when;
        known = held->enciphered.load(std::memory_order_acquire);
        // The mark not looked at yet: the record must live on outside the lock for that.
        return known < 0;
      },
      &visit.item, &visit.serial);
  if (FAILED(hr) || held == nullptr) return hr;
  enciphered = known < 0 ? EncipheredFolder(*held) : known == 1;
  touched = true;
  return S_OK;
}

void CFileCacheAttach::RemoveVisited(LPCSTR key, const Visit& visit) {
  if (visit.item != nullptr) {
    RemoveFile(visit.item);
  } else {
    RemoveFileIfSame(key, visit.serial);
  }
}

void CFileCacheAttach::EndVisit(const Visit& visit) {
  if (visit.item != nullptr) ReleaseFile(visit.item);
}

HRESULT CFileCacheAttach::WithRecord(HCACHEITEM item, const std::function<void(PeerInfo&)>& change) {
  bool had = false;
  const HRESULT hr = WithPeerInfo(item, [&](void* peer) {
    if (peer == nullptr) return;
    had = true;
    change(*static_cast<PeerInfo*>(peer));
  });
  if (FAILED(hr)) return hr;
  return had ? S_OK : E_POINTER;
}

HRESULT CFileCacheAttach::ReadPeerInfo(HCACHEITEM item, PeerInfo& out) {
  return WithRecord(item, [&](PeerInfo& record) { out = record; });
}

HRESULT CFileCacheAttach::SetLastAccess(HCACHEITEM item, const FILETIME& when) {
  return WithRecord(item, [&](PeerInfo& record) { record.lastAccess = when; });
}

HRESULT CFileCacheAttach::SetPassword(HCACHEITEM item, const std::string& password) {
  return WithRecord(item, [&](PeerInfo& record) { record.password = password; });
}

HRESULT CFileCacheAttach::MoveExpiry(HCACHEITEM item, const FILETIME& expiry) {
  return SetExpiry(item, FileTimeToUInt64(expiry));
}

}  // namespace quodeck::extension
