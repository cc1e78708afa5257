/*
 * Walks the temporary folder two levels deep and adds each conversion folder that can still be
 * used to the file cache. Control goes from the root to a message folder to a conversion folder,
 * and a false result from the innermost step makes the middle one delete that folder. The cache
 * must be set before the walk: without one every conversion folder is refused, and so deleted. The
 * highest counter is carried across the whole walk.
 */
#include "extension/pipeline/PersistenceCache.h"

#include <limits>
#include <vector>

#include "abi/ConversionMarks.h"
#include "abi/PeerInfo.h"
#include "common/CQDUtil.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "extension/pipeline/CacheTableLine.h"
#include "platform/win32/Errors.h"
#include "platform/win32/FileOps.h"
#include "platform/win32/FileTime.h"
#include "platform/win32/LastError.h"

namespace quodeck::extension {

using platform::win32::EntryKind;
using platform::win32::FolderEntry;

PersistenceCache::~PersistenceCache() { SetFileCache(nullptr); }

// The new reference is taken before the old one is dropped, so setting the same cache again cannot
// release its last reference in between.
void PersistenceCache::SetFileCache(IFileCache* cache) {
  if (cache != nullptr) cache->AddRef();
  if (m_pFileCache != nullptr) m_pFileCache->Release();
  m_pFileCache = cache;
}

bool PersistenceCache::ReadCache(const std::string& root) {
  std::string folder = root;
  // The size test keeps a root of "/" from becoming an empty path.
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::vector<FolderEntry> entries;
  if (platform::win32::ListFolder(folder, entries) != ERROR_SUCCESS) {
    LogPrint("ReadCache Path doesn't exist %s", folder.c_str());
    return false;
  }
  for (const FolderEntry& entry : entries) {
    // The result is ignored on purpose of the walk: one message folder without usable conversions
    // does not fail the scan. Loose files and links at this level are passed over.
    if (entry.kind == EntryKind::Folder) ReadMessageID(folder, entry.name);
  }
  return true;
}

bool PersistenceCache::ReadMessageID(const std::string& root, const std::string& name) {
  const std::string folder = root + "/" + name;
  std::vector<FolderEntry> entries;
  if (platform::win32::ListFolder(folder, entries) != ERROR_SUCCESS) return false;
  bool kept = false;
  for (const FolderEntry& entry : entries) {
    // Loose files neither get removed one by one nor keep the message folder alive; they go with
    // it when no conversion folder is kept.
    if (entry.kind == EntryKind::File || entry.kind == EntryKind::Other) continue;
    const std::string sub = folder + "/" + entry.name;
    if (entry.kind == EntryKind::Folder && ReadConversionFolder(folder, name, entry.name)) {
      kept = true;
      continue;
    }
    // Refused, or a link in a conversion folder's place (removed as a link; its target stays).
    if (!DeleteFolder(sub)) {
      LogPrint("ReadMessageID got an invalid conversion folder and failed to remove it %d %s",
               static_cast<int>(GetLastError()), sub.c_str());
    }
  }
  if (!kept && !DeleteFolder(folder)) {
    LogPrint("ReadMessageID got an invalid MSGID folder and failed to remove it %d %s", static_cast<int>(GetLastError()),
             folder.c_str());
  }
  return kept;
}

bool PersistenceCache::ReadConversionFolder(const std::string& messageFolder, const std::string& messageIdName,
                                            const std::string& folderName) {
  const std::string folder = messageFolder + "/" + folderName;
  std::int64_t counter = 0;
  if (!ConversionCounterOf(folderName, counter)) {
    LogPrint("ReadConversionFolder refused %s: conversion counter out of range", folder.c_str());
    return false;
  }
  // Raised before the checks below, so even a folder refused later has its number counted. The
  // sink hears only increases: counters 5, 3, 8 from a start of 0 report 5 and 8.
  if (counter > m_nHighestCounter) {
    m_nHighestCounter = counter;
    if (m_CounterSink) m_CounterSink(counter);
  }
  // The last mark is the one that splits, so a base may contain "_I" itself: "a_I1_I7" has the
  // base "a_I1". A name without the mark is its own base.
  const std::size_t mark = folderName.rfind("_I");
  const std::string base = mark == std::string::npos ? folderName : folderName.substr(0, mark);
  const std::string cacheId = CQDUtil::Hash((messageIdName + "_" + base).c_str());

  if (FileExists(folder + "/" + kUnfinishedMarkName)) {
    LogPrint("ReadConversionFolder refused %s: its conversion never finished", folder.c_str());
    return false;
  }
  if (FileExists(folder + "/" + kProtectedMarkName)) {
    LogPrint("ReadConversionFolder refused %s: a protected folder without its table line", folder.c_str());
    return false;
  }
  std::vector<FolderEntry> entries;
  if (platform::win32::ListFolder(folder, entries) != ERROR_SUCCESS) {
    LogPrint("ReadConversionFolder refused %s: it cannot be listed", folder.c_str());
    return false;
  }
  // This platform keeps no creation time apart from the last write: both come from it.
  std::uint64_t latest = 0;
  // Sub-folders and links do not count towards the time. With no files `latest` stays 0, the
  // earliest file time, so the expiry is counted from there.
  for (const FolderEntry& entry : entries) {
    if (entry.kind != EntryKind::File) continue;
    std::uint64_t written = 0;
    if (platform::win32::LastWriteTime(folder + "/" + entry.name, written) != ERROR_SUCCESS) {
      LogPrint("ReadConversionFolder refused %s: the times of %s cannot be read", folder.c_str(), entry.name.c_str());
      return false;
    }
    if (written > latest) latest = written;
  }
  // A file time past the largest expiry never expires.
  std::uint64_t expiry = 0;
  if (!ExpiryAfter(latest, m_nLifetime, expiry)) expiry = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The limit itself counts as expired: with a lifetime of 20 minutes and a newest file of 10:05,
  // the folder is refused from 10:25 on.
  if (expiry <= UtcNow(m_Clock)) {
    SYSTEMTIME st{};
    FileTimeToSystemTime(UInt64ToFileTime(expiry), st);
    LogPrint("ReadConversion folder got an expired folder %s ", folder.c_str());
    LogPrint("ReadConversion Expired time dd/mm/yyyy:h:m:s:ms %d/%d/%d:%d:%d:%d", st.wDay, st.wMonth, st.wYear,
             st.wHour, st.wMinute, st.wSecond);
    return false;
  }

  std::int32_t sizeKB = 0;
  if (!GetFolderSizeKB(folder, sizeKB)) {
    LogPrint("ReadConversionFolder refused %s: its size cannot be measured", folder.c_str());
    return false;
  }
  PeerInfo record;
  record.folderSizeKB = static_cast<DWORD>(sizeKB);
  record.messageIdHash = messageIdName;
  record.secureId = cacheId;
  record.folderPath = folder;
  // This path starts with the cache id, not the disk folder: "doc_I7" gives "<cache
  // id>/doc_I7/doc_I7.htm".
  record.pagePath = cacheId + "/" + folderName + "/" + folderName + ".htm";
  record.created = UInt64ToFileTime(latest);
  record.lastAccess = UInt64ToFileTime(latest);
  const FILETIME expiryTime = UInt64ToFileTime(expiry);
  try {
    // A missing cache becomes a failure code, so it takes the same refusal path as a failed add.
    const HRESULT hr = m_pFileCache == nullptr
                           ? E_POINTER
                           : m_pFileCache->AddFile(cacheId.c_str(), folder.c_str(), &expiryTime, &record, nullptr);
    if (FAILED(hr)) {
      LogPrint("ReadConversionFolder failed to add to file Cache 0X%x", static_cast<unsigned>(hr));
      return false;
    }
  } catch (...) {
    // An exception counts as a refusal of this one folder, and the walk goes on with the next.
    LogPrint("ReadConversionFolder got an exception for %s", folder.c_str());
    return false;
  }
  return true;
}

}  // namespace quodeck::extension
