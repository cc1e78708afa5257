// CFileCacheDownload: the download cache. It keeps downloaded documents for a while so that a
// retried or canceled view does not download again. An entry's file is the downloaded file;
// its peer record CDownloadFileCachePeer::PeerInfo (DownloadPeerInfo, abi/DownloadPeerInfo.h)
// says whether the file goes with the entry.
//
// Keys: the extension's own entries are keyed by the user and the URL together (DownloadKey),
// so that one user never gets the document another user downloaded from the same URL. The
// handler library adds files it could not delete under a GUID of its own through IFileCache.
//
// Files: an entry destroyed with its delete flag set deletes its file (as a file: a link is
// removed as a link); an entry whose add failed never owned the file, which stays. Refresh moves
// an entry's expiry and keeps the entry, its file and its flag.
#pragma once

#include <string>

#include "abi/DownloadPeerInfo.h"
#include "extension/pipeline/CPeerFileCache.h"

namespace quodeck::extension {

// The peer class: its record is the entry's PeerInfo.
struct CDownloadFileCachePeer {
  using PeerInfo = ::DownloadPeerInfo;
};

class CFileCacheDownload : public CPeerFileCache<::DownloadPeerInfo> {
 public:
  explicit CFileCacheDownload(UtcClock clock = nullptr);
  ~CFileCacheDownload() override;

  // The key of `url` downloaded for `logonUser`: the user's canonical form (lower-case
  // "domain\user", the directory caches' key), a line feed, the URL. Empty (no key) for an empty
  // URL or a user or URL holding a line feed or NUL.
  static std::string DownloadKey(const std::string& logonUser, const std::string& url);

  // Keeps `filePath` under (user, URL) until `expiry` (UTC FILETIME count), deleted with its
  // entry. The add's HRESULT (E_INVALIDARG without a key); on failure the file stays.
  HRESULT Add(const std::string& logonUser, const std::string& url, const std::string& filePath, std::uint64_t expiry);
  // Moves the entry's expiry to `expiry`; its file stays. ERROR_NOT_FOUND as an HRESULT when
  // there is no live entry.
  HRESULT Refresh(const std::string& logonUser, const std::string& url, std::uint64_t expiry);
  // Takes the entry out; its file goes with it (unless a live entry names the same file). The
  // lookup's HRESULT when there is none.
  HRESULT Remove(const std::string& logonUser, const std::string& url);
  // Takes the entry out and hands its file to the caller: the file stays on disk and is the
  // caller's to delete. Used when a conversion starts on a cached download; until then the entry
  // keeps its delete flag, so a view that never got queued leaves no file behind. The lookup's
  // HRESULT when there is none.
  HRESULT Take(const std::string& logonUser, const std::string& url);
  // The file of the live entry, or empty.
  std::string FilePath(const std::string& logonUser, const std::string& url);

 protected:
  void OnDestroyEntry(const Entry& entry) override;

 private:
  // Remove (the file goes with the entry) or Take (`keepFile`: the file stays).
  HRESULT TakeOut(const std::string& logonUser, const std::string& url, bool keepFile);
};

}  // namespace quodeck::extension
