// CCacheTable: "CacheTable.txt", the folder cache kept across a restart. Shut-down writes one
// line per entry of the folder cache (CacheTableLine.h); the next start-up reads the lines back
// into the folder cache and deletes the file.
//
// The reader trusts no line. A line's folder is added to the cache, or deleted, only when it
// resolves (links resolved) to "<temp>/<its message-id hash>/<its name>" and is a folder there;
// a line whose folder does not is skipped and logged, and nothing outside the temporary folder
// is ever touched. A malformed line is skipped and logged. A protected line must carry a
// password proof (IsPasswordProof), and a folder that holds the protected mark
// (kProtectedMarkName) returns only from a protected line: a line failing either is dropped and
// its folder deleted, so a protected conversion never comes back unprotected. A line whose
// folder still holds the unfinished mark (kUnfinishedMarkName: its files were never flushed)
// is dropped and its folder deleted. A line whose page path would send the show outside its
// folder (PagePathStaysInFolder) is skipped and logged, as a line with a bad folder is.
//
// After the lines, every conversion folder of the layout ("<temp>/<message folder>/<folder>",
// real folders only) that no line brought back is deleted, with its message folder when that
// keeps nothing: a folder the table does not name (one whose line was lost with a cut table,
// or a conversion a crash or a stop interrupted) would otherwise stay on disk for ever. Links
// are never followed nor removed there, and a message folder that holds one stays.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "abi/IFileCache.h"
#include "platform/framework/FileCache.h"
#include "platform/win32/Types.h"

namespace quodeck::extension {

class CCacheTable {
 public:
  using UtcClock = platform::framework::CFileCache::UtcClock;
  // Receives the highest conversion counter found (the settings' SetCounter).
  using CounterSink = std::function<void(std::int64_t counter)>;

  CCacheTable() = default;
  virtual ~CCacheTable();
  CCacheTable(const CCacheTable&) = delete;
  CCacheTable& operator=(const CCacheTable&) = delete;

  // The cache ReadCache adds to (a reference is held until the next set or the destructor);
  // its AddFile must copy the PeerInfo record it is given.
  void SetFileCache(IFileCache* cache);
  // Cache minutes (setting 9): a line's expiry is its last access plus this.
  void SetLifetime(std::int32_t minutes) { m_nLifetime = minutes; }
  // The cache WriteCache walks; every entry's peer record is a PeerInfo (or null).
  void SetFolderCache(platform::framework::CFileCache* cache) { m_pFolderCache = cache; }
  void SetClock(UtcClock clock) { m_Clock = std::move(clock); }
  void SetCounterSink(CounterSink sink) { m_CounterSink = std::move(sink); }
  std::int64_t HighestCounter() const { return m_nHighestCounter; }

  // Writes the folder cache's entries to "<folder>/CacheTable.txt", replacing the file whole
  // (mode 0600). An entry without a record, or whose fields hold ";", CR or LF, is left out and
  // logged. Without entries the file is deleted and the folder emptied of files and
  // sub-folders. False with `error` (a Win32 code) when there is no folder cache (13), the
  // file cannot be written, or an old file cannot be deleted; true with `error` 3 when there
  // was nothing to save and no file to delete.
  bool WriteCache(const std::string& folder, DWORD& error);

  // Reads "<folder>/CacheTable.txt" back into the file cache, then deletes it and hands the
  // highest conversion counter found (of the lines and of the conversion folders on disk) to
  // the counter sink. False when the file is missing, or
  // is not a regular file or cannot be opened (it is deleted then). `clean` is false when the
  // deletion of an expired or dropped line's folder failed.
  bool ReadCache(const std::string& folder, bool& clean);

 private:
  void ReadLine(const std::string& line, std::size_t number, const std::string& tempFolder, bool& clean);
  // A folder left on disk without a line (one the table could not hold) keeps its name: the
  // counter passes every conversion folder's, listed or not.
  void RaiseCounterOverFolders(const std::string& tempFolder);
  // Deletes a folder in the layout and then its message folder when no sub-folder is left.
  void DeleteLineFolder(const std::string& folder, bool& clean);
  // Deletes the layout's conversion folders that this read did not add (see the top).
  void RemoveUnnamedFolders(const std::string& tempFolder, bool& clean);

  IFileCache* m_pFileCache = nullptr;
  std::int32_t m_nLifetime = 30;
  platform::framework::CFileCache* m_pFolderCache = nullptr;
  UtcClock m_Clock;
  CounterSink m_CounterSink;
  std::int64_t m_nHighestCounter = 0;
  std::set<std::string> m_setAddedFolders;  // folders added during this read
};

// "<folder>/CacheTable.txt" ("/" added unless the folder ends in "/" or "\").
std::string CacheTablePath(const std::string& folder);

// True when a line's page path (the show's path: "<cache id>/<path>", the path %XX-decoded
// and "\" read as "/" as the show reads it) names a file inside the line's conversion folder
// `folderName`: a plain relative path (no "..", not absolute, no mark file at its end) whose
// first component is the folder's name, with a file name below it. An empty page path names
// no page (the view then redirects nowhere) and passes.
bool PagePathStaysInFolder(std::string_view pagePath, std::string_view folderName);

}  // namespace quodeck::extension
