/*
 * Stores downloaded files in the peer cache under a key built from user and URL, and decides on
 * destruction whether the file goes too. Each public call builds the key first and gives up on an
 * empty one; those that work on an existing entry then look it up, use the handle and release it.
 * The deleteFile flag in the peer record links the calls: Add sets it, Take clears it, and
 * OnDestroyEntry reads it.
 */
#include "extension/pipeline/CFileCacheDownload.h"


#include "common/FileSystem.h"
#include "common/Log.h"
#include "directory/DirectoryCacheKey.h"
#include "platform/win32/Errors.h"

namespace quodeck::extension {

namespace {

// The length 2 is needed: built from the literal alone, the set would end at its NUL and only line
// feeds would be found.
bool HasBreak(const std::string& text) { return text.find_first_of(std::string("\n\0", 2)) != std::string::npos; }

}  // namespace

CFileCacheDownload::CFileCacheDownload(UtcClock clock) : CPeerFileCache(std::move(clock)) {}

// Stop here, not in the base: the base destructor cannot reach OnDestroyEntry.
CFileCacheDownload::~CFileCacheDownload() { Stop(); }

std::string CFileCacheDownload::DownloadKey(const std::string& logonUser, const std::string& url) {
  if (url.empty() || HasBreak(url) || HasBreak(logonUser)) return {};
  // Neither part can hold a line feed here, so a key splits in one way only and two different
  // pairs of user and URL cannot run together into the same key.
  return quodeck::directory::DirectoryCacheKey(logonUser) + '\n' + url;
}

void CFileCacheDownload::OnDestroyEntry(const Entry& entry) {
  const auto* peer = static_cast<const DownloadPeerInfo*>(entry.peerInfo);
  // DeleteFileIfExists comes last in the condition, so it runs only when the flag is set and no
  // live entry names the file. A failed deletion is only logged; the entry still goes.
  if (peer != nullptr && peer->deleteFile != 0 && !entry.fileInUse && !DeleteFileIfExists(entry.fileName)) {
    LogPrint("Download File Cache can not delete file %s", entry.fileName.c_str());
  }
  FreePeer(entry);
}

HRESULT CFileCacheDownload::Add(const std::string& logonUser, const std::string& url, const std::string& filePath,
                                std::uint64_t expiry) {
  const std::string key = DownloadKey(logonUser, url);
  if (key.empty()) return E_INVALIDARG;
  DownloadPeerInfo peer{filePath, 1};
  const FILETIME when = UInt64ToFileTime(expiry);
  return AddFile(key.c_str(), filePath.c_str(), &when, &peer, nullptr);
}

HRESULT CFileCacheDownload::Refresh(const std::string& logonUser, const std::string& url, std::uint64_t expiry) {
  const std::string key = DownloadKey(logonUser, url);
  if (key.empty()) return E_INVALIDARG;
  HCACHEITEM item = nullptr;
  const HRESULT found = LookupFile(key.c_str(), &item);
  if (FAILED(found)) return found;
  const HRESULT moved = SetExpiry(item, expiry);
  // The handle goes back whether or not the expiry could be moved, and the result is kept first.
  ReleaseFile(item);
  return moved;
}

HRESULT CFileCacheDownload::Remove(const std::string& logonUser, const std::string& url) {
  return TakeOut(logonUser, url, false);
}

HRESULT CFileCacheDownload::Take(const std::string& logonUser, const std::string& url) {
  return TakeOut(logonUser, url, true);
}

HRESULT CFileCacheDownload::TakeOut(const std::string& logonUser, const std::string& url, bool keepFile) {
  const std::string key = DownloadKey(logonUser, url);
  if (key.empty()) return E_INVALIDARG;
  HCACHEITEM item = nullptr;
  const HRESULT found = LookupFile(key.c_str(), &item);
  if (FAILED(found)) return found;
  if (keepFile) {
    // The flag must be cleared before RemoveFile, since OnDestroyEntry reads it when the entry
    // goes and would delete the file the caller is about to own.
    WithPeerInfo(item, [](void* peer) {
      if (peer != nullptr) static_cast<::DownloadPeerInfo*>(peer)->deleteFile = 0;
    });
  }
  const HRESULT removed = RemoveFile(item);
  ReleaseFile(item);
  return removed;
}

std::string CFileCacheDownload::FilePath(const std::string& logonUser, const std::string& url) {
  const std::string key = DownloadKey(logonUser, url);
  HCACHEITEM item = nullptr;
  if (key.empty() || FAILED(LookupFile(key.c_str(), &item))) return {};
  LPSTR file = nullptr;
  std::string path;
  // The path is copied while the handle is still held, because the pointer refers to the entry's
  // own text.
  if (SUCCEEDED(GetFile(item, &file, nullptr)) && file != nullptr) path = file;
  ReleaseFile(item);
  return path;
}

}  // namespace quodeck::extension
