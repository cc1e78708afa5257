/*
 * Saves the folder cache to a text table and restores it at a later start, checking the table
 * against what is on disk. WriteCache turns the cache's entries into lines and replaces the file
 * in one go. ReadCache splits the file into lines and gives them to ReadLine, which adds a folder
 * to the file cache, drops it from disk or skips the line. Folders added are noted in
 * m_setAddedFolders, which then decides what RemoveUnnamedFolders may delete, so the sweep has to
 * follow the last line. The setters for the caches, lifetime, clock and counter sink take effect
 * only for calls made after them.
 */
#include "extension/pipeline/CCacheTable.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "abi/ConversionMarks.h"
#include "abi/PeerInfo.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "extension/commands/ShowFile.h"
#include "extension/pipeline/CacheTableLine.h"
#include "platform/win32/Errors.h"
#include "platform/win32/FileOps.h"
#include "platform/win32/FileTime.h"
#include "platform/win32/LastError.h"
#include "platform/win32/WholeFile.h"

namespace quodeck::extension {

namespace fs = std::filesystem;
using platform::win32::EntryKind;

namespace {

// Used for the two log lines of ReadLine only; expiry itself is decided on the 64-bit times, so a
// conversion that fails here costs no more than odd figures in the log.
SYSTEMTIME Calendar(std::uint64_t time) {
  SYSTEMTIME st{};
  FileTimeToSystemTime(UInt64ToFileTime(time), st);
  return st;
}

// A path whose kind cannot be found out counts as not being of the wanted kind, so a missing
// folder and an unreadable one are treated alike.
bool IsKind(const std::string& path, EntryKind wanted) {
  EntryKind kind = EntryKind::Other;
  return platform::win32::EntryKindOf(path, kind) == ERROR_SUCCESS && kind == wanted;
}

// The folder `path` names, links and ".." resolved, when that is "<temp>/<messageId>/<name>"
// with <name> the path's own last component; empty otherwise. `temp` is resolved already.
std::string FolderInLayout(const std::string& path, const fs::path& temp, const std::string& messageId) {
  const fs::path given(path);
  if (!given.is_absolute()) return {};
  // A path ending in "/" has an empty last component: "/t/m1/c7/" gives "" here and "c7" from its
  // parent path.
  fs::path name = given.filename();
  if (name.empty()) name = given.parent_path().filename();
  const std::string text = name.string();
  if (text.empty() || text == "." || text == ".." || messageId.empty()) return {};
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(given, error);
  if (error) return {};
  // The expected path is built from the line's own parts and compared with what the disk resolves
  // to. With temp "/t", hash "m1" and path "/t/m1/c7", a real folder matches; if c7 is a link to
  // "/other/c7", the resolved path differs and the line gets no folder.
  const fs::path expected = temp / messageId / name;
  if (resolved != expected) return {};
  return expected.string();
}

}  // namespace

std::string CacheTablePath(const std::string& folder) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + kCacheTableFileName;
}

bool PagePathStaysInFolder(std::string_view pagePath, std::string_view folderName) {
  if (pagePath.empty()) return true;
  if (folderName.empty()) return false;
  std::string cacheId;
  std::string rest;
  if (!SplitCachePath(pagePath, cacheId, rest) || cacheId.empty()) return false;
  // The tests run on the path in the form in which it is served, not on the raw text of the line,
  // since the two can differ and the served form is the one that picks the file.
  const std::string relative = ServedRelativePath(rest);
  if (!IsServableRelativePath(relative)) return false;
  std::string below;
  // Both sides get a leading "/" so that they compare as paths from one root. For folder "c7",
  // "c7/page.htm" leaves "page.htm" below it; the folder alone leaves nothing and is refused, as
  // it names no page.
  return PathBelowFolder("/" + relative, "/" + std::string(folderName), below) && !below.empty();
}

CCacheTable::~CCacheTable() { SetFileCache(nullptr); }

void CCacheTable::SetFileCache(IFileCache* cache) {
  // The new reference is taken before the old one is released: setting the same cache again could
  // otherwise drop its last reference and leave a dead pointer.
  if (cache != nullptr) cache->AddRef();
  if (m_pFileCache != nullptr) m_pFileCache->Release();
  m_pFileCache = cache;
}

bool CCacheTable::WriteCache(const std::string& folder, DWORD& error) {
  error = ERROR_SUCCESS;
  const std::string path = CacheTablePath(folder);
  if (m_pFolderCache == nullptr) {
    error = ERROR_INVALID_DATA;
    LogPrint("WriteCache NULL folder cache object");
    return false;
  }
  // The lines are taken under the cache's lock, so the table is one moment's state.
  std::string table;
  // Entries seen and lines saved are counted apart. A cache whose entries were all left out still
  // counts as filled: it gets an empty table, and the folder is not emptied as it is for a cache
  // without entries.
  std::size_t entries = 0;
  std::size_t saved = 0;
  m_pFolderCache->ForEachEntry([&](const platform::framework::CFileCache::Entry& entry) {
    ++entries;
    if (entry.peerInfo == nullptr) {
      LogPrint("WriteCache left out %s: no record", entry.viewName.c_str());
      return;
    }
    // Works on a copy, so the cache's own record stays as it is. The name and folder are taken
    // from the entry, which makes the line agree with the cache's key even where the record holds
    // other values.
    PeerInfo record = *static_cast<const PeerInfo*>(entry.peerInfo);
    record.secureId = entry.viewName;
    record.folderPath = entry.fileName;
    std::string line;
    if (!FormatCacheTableLine(record, line)) {
      LogPrint("WriteCache left out %s: a field holds \";\", a control byte or is too long", entry.viewName.c_str());
      return;
    }
    table += line;
    ++saved;
  });

  if (entries == 0) {
    LogPrint("WriteCache no cache item in memory to be saved.");
    bool result = true;
    if (FileExists(path)) {
      if (!DeleteFileIfExists(path)) {
        error = GetLastError();
        // A false result has to carry an error code, so a failed deletion that left no last error
        // is reported as access denied.
        if (error == ERROR_SUCCESS) error = ERROR_ACCESS_DENIED;
        LogPrint("WriteCache couldn't delete file %s. Error: %d", path.c_str(), static_cast<int>(error));
        result = false;
      }
    } else {
      // Not a failure: the result stays true, and the code only tells the caller that there was
      // nothing to save and nothing to delete.
      error = ERROR_PATH_NOT_FOUND;
      LogPrint("WriteCache couldn't find path file %s. ", path.c_str());
    }
    // With no cached entry nothing in the folder is worth keeping.
    DeleteFolderContents(folder, true);
    return result;
  }

  // The table is written after the walk has ended, so the cache's lock is not held during the disk
  // write.
  const DWORD written = platform::win32::ReplaceFileWhole(path, table, 0600);
  if (written != ERROR_SUCCESS) {
    error = written;
    LogPrint("WriteCache failed to create file %s HR 0x%x", path.c_str(),
             static_cast<unsigned>(HRESULT_FROM_WIN32(written)));
    return false;
  }
  LogPrint("WriteCache save %d cached items from memory", static_cast<int>(saved));
  return true;
}

bool CCacheTable::ReadCache(const std::string& folder, bool& clean) {
  clean = true;
  // The set belongs to one read; folders left from an earlier one would pass for duplicates and be
  // spared by the sweep. The highest counter is not reset and only grows.
  m_setAddedFolders.clear();
  const std::string path = CacheTablePath(folder);
  EntryKind kind = EntryKind::Other;
  if (platform::win32::EntryKindOf(path, kind) != ERROR_SUCCESS) {
    LogPrint("ReadCache didn't find file %s", path.c_str());
    return false;
  }
  // A link, a FIFO or a device under the table's name is never read (a FIFO would block).
  std::ifstream file;
  if (kind == EntryKind::File) file.open(path, std::ios::binary);
  if (!file.is_open()) {
    LogPrintError(kind == EntryKind::File ? ERROR_ACCESS_DENIED : ERROR_CANT_ACCESS_FILE,
                  "ReadCache could open the CacheTable file %s", path.c_str());
    DeleteFileIfExists(path);
    return false;
  }

  std::error_code resolveError;
  // The temporary folder is resolved as the lines' folders are. If it were itself reached through
  // a link, say "/tmp/q" to "/data/q", no resolved folder would match the unresolved text and each
  // line would be refused.
  fs::path temp = fs::weakly_canonical(fs::path(folder), resolveError);
  if (resolveError) temp = fs::path(folder).lexically_normal();
  // Drops a trailing "/", so that paths joined to this text later have one spelling.
  if (!temp.has_filename()) temp = temp.parent_path();
  const std::string tempText = temp.string();

  // Lines are read whole, up to their line feed; a line longer than any the writer makes is
  // skipped whole, never cut into pieces that would be read as lines of their own.
  std::string line;
  bool overlong = false;
  std::size_t number = 0;
  char buffer[4096];
  auto finish = [&] {
    // Overlong lines are counted too, so the numbers in the log match the lines of the file.
    ++number;
    if (overlong) {
      LogPrint("ReadCache skipped line %zu: line too long", number);
    } else {
      ReadLine(line, number, tempText, clean);
    }
    line.clear();
    overlong = false;
  };
  // The last block is usually short, which makes read() fail although bytes arrived; gcount()
  // keeps those from being lost. A line cut by the end of a block stays in `line` and goes on with
  // the next block.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    const std::size_t got = static_cast<std::size_t>(file.gcount());
    std::size_t start = 0;
    for (std::size_t i = 0; i < got; ++i) {
      if (buffer[i] != '\n') continue;
      if (!overlong) line.append(buffer + start, i - start);
      if (line.size() > kCacheTableMaxLine) overlong = true;
      finish();
      start = i + 1;
    }
    if (!overlong) line.append(buffer + start, got - start);
    // Dropping the text at once bounds the memory to the limit plus one block, however long the
    // line is. The flag stays set until the line feed, so the rest of the line is passed over.
    if (line.size() > kCacheTableMaxLine) {
      overlong = true;
      line.clear();
    }
  }
  // Handles a last line that has no line feed at its end.
  if (!line.empty() || overlong) finish();
  file.close();

  // The counter is raised before the sweep, because the sweep deletes folders whose names it has
  // to read. The table is deleted last: a start interrupted before that finds it again next time.
  RaiseCounterOverFolders(tempText);
  if (m_nHighestCounter > 0 && m_CounterSink) m_CounterSink(m_nHighestCounter);
  RemoveUnnamedFolders(tempText, clean);
  if (!DeleteFileIfExists(path)) LogPrint("Can not delete CacheTable file %s", path.c_str());
  return true;
}

// Brings one line back or refuses it. A skipped line only returns, but as its folder is not added,
// the sweep after the last line deletes the folder if it lies in the layout and no other line
// brought it back.
void CCacheTable::ReadLine(const std::string& text, std::size_t number, const std::string& tempFolder, bool& clean) {
  CacheTableLine parsed;
  std::string problem;
  if (!ParseCacheTableLine(text, parsed, problem)) {
    LogPrint("ReadCache skipped line %zu: %s", number, problem.c_str());
    return;
  }
  PeerInfo& record = parsed.record;
  std::uint64_t expiry = 0;
  if (!ExpiryAfter(parsed.lastAccess, m_nLifetime, expiry)) {
    LogPrint("ReadCache skipped line %zu: expiry out of range", number);
    return;
  }
  const std::string folder = FolderInLayout(record.folderPath, fs::path(tempFolder), record.messageIdHash);
  std::int64_t counter = 0;
  if (!ConversionCounterOf(fs::path(record.folderPath).filename().string(), counter)) {
    LogPrint("ReadCache skipped line %zu: conversion counter out of range", number);
    return;
  }
  if (!folder.empty() && !PagePathStaysInFolder(record.pagePath, fs::path(folder).filename().string())) {
    LogPrint("ReadCache skipped line %zu: its page path leaves its folder %s", number, folder.c_str());
    return;
  }
  const std::uint64_t now = UtcNow(m_Clock);
  const SYSTEMTIME at = Calendar(expiry);
  LogPrint("%d Expire %d.%d.%d  %d:%d:%d %s", 0, at.wDay, at.wMonth, at.wYear, at.wHour, at.wMinute, at.wSecond,
           record.folderPath.c_str());
  const SYSTEMTIME current = Calendar(now);
  LogPrint("%d Current %d.%d.%d  %d:%d:%d ", 0, current.wDay, current.wMonth, current.wYear, current.wHour,
           current.wMinute, current.wSecond);

  const bool present = !folder.empty() && IsKind(folder, EntryKind::Folder);
  // The moment of expiry counts as expired: with a lifetime of 30 minutes, a folder last used at
  // 12:00 is gone at 12:30 exactly.
  if (expiry <= now) {
    LogPrint("ReadCache folder got an expired folder %s ", record.folderPath.c_str());
    if (!present) {
      if (folder.empty()) LogPrint("ReadCache left alone a folder outside the cache layout %s", record.folderPath.c_str());
      return;
    }
    // A live line may have named the same folder before.
    if (m_setAddedFolders.count(folder) == 0) DeleteLineFolder(folder, clean);
    return;
  }
  if (!present) {
    if (folder.empty() && !record.folderPath.empty() && FileExists(record.folderPath)) {
      LogPrint("ReadCache left alone a folder outside the cache layout %s", record.folderPath.c_str());
    } else {
      LogPrint("ReadCache folder got an non existing path %s ", record.folderPath.c_str());
    }
    return;
  }
  // The first line for a folder wins. This test has to stay ahead of the checks below, which
  // delete the folder: a later bad line could otherwise remove files that the cache already
  // serves.
  if (m_setAddedFolders.count(folder) != 0) {
    LogPrint("ReadCache skipped line %zu: its folder is cached already %s", number, folder.c_str());
    return;
  }
  if (record.passwordFlag != 0 && !IsPasswordProof(record.passwordHash)) {
    LogPrint("ReadCache dropped line %zu: a protected folder without a password proof %s", number, folder.c_str());
    DeleteLineFolder(folder, clean);
    return;
  }
  if (FileExists(folder + "/" + kUnfinishedMarkName)) {
    LogPrint("ReadCache dropped line %zu: a folder whose files were never flushed %s", number, folder.c_str());
    DeleteLineFolder(folder, clean);
    return;
  }
  if (record.passwordFlag == 0 && FileExists(folder + "/" + kProtectedMarkName)) {
    LogPrint("ReadCache dropped line %zu: a protected folder on an unprotected line %s", number, folder.c_str());
    DeleteLineFolder(folder, clean);
    return;
  }

  // Taken only once the line has passed its checks; RaiseCounterOverFolders later covers the
  // folders still on disk.
  if (counter > m_nHighestCounter) m_nHighestCounter = counter;
  record.folderPath = folder;
  const FILETIME expiryTime = UInt64ToFileTime(expiry);
  // Stands when no file cache was set: the line then fails like a refused AddFile, and its folder
  // is deleted.
  HRESULT hr = E_POINTER;
  // An exception is turned into a failed result, so one bad entry does not end the reading of the
  // remaining lines.
  try {
    if (m_pFileCache != nullptr) hr = m_pFileCache->AddFile(record.secureId.c_str(), folder.c_str(), &expiryTime, &record, nullptr);
  } catch (...) {
    hr = E_UNEXPECTED;
  }
  if (FAILED(hr)) {
    LogPrint("ReadCache AddFile failed %s 0x%x", folder.c_str(), static_cast<unsigned>(hr));
    // `clean` is left alone here. The folder is not in the set, so the sweep tries it again and
    // reports a second failure there.
    if (!DeleteFolder(folder)) LogPrint("ReadCache failed to remove %s", folder.c_str());
    return;
  }
  // The sweep looks folders up by this exact text, so both places must build it alike, as temp,
  // message folder and name.
  m_setAddedFolders.insert(folder);
}

// Folders that cannot be listed are passed over, and names without a valid counter are ignored.
// With the lines at 7 and a folder on disk at 12, the result is 12.
void CCacheTable::RaiseCounterOverFolders(const std::string& tempFolder) {
  std::vector<platform::win32::FolderEntry> messages;
  if (platform::win32::ListFolder(tempFolder, messages) != ERROR_SUCCESS) return;
  for (const auto& message : messages) {
    if (message.kind != EntryKind::Folder) continue;
    std::vector<platform::win32::FolderEntry> conversions;
    if (platform::win32::ListFolder(tempFolder + "/" + message.name, conversions) != ERROR_SUCCESS) continue;
    for (const auto& conversion : conversions) {
      std::int64_t counter = 0;
      if (conversion.kind == EntryKind::Folder && ConversionCounterOf(conversion.name, counter) &&
          counter > m_nHighestCounter) {
        m_nHighestCounter = counter;
      }
    }
  }
}

void CCacheTable::RemoveUnnamedFolders(const std::string& tempFolder, bool& clean) {
  const fs::path temp(tempFolder);
  // A root or relative path is never a cache's temporary folder: nothing is swept there.
  if (!temp.is_absolute() || temp == temp.root_path()) return;
  std::vector<platform::win32::FolderEntry> messages;
  if (platform::win32::ListFolder(tempFolder, messages) != ERROR_SUCCESS) return;
  for (const auto& message : messages) {
    // Files and links here are the start's to clean; a link is never entered.
    if (message.kind != EntryKind::Folder) continue;
    const std::string messageFolder = (temp / message.name).string();
    std::vector<platform::win32::FolderEntry> conversions;
    // What the folder holds is unknown, so it is kept and the read is reported as not clean.
    if (platform::win32::ListFolder(messageFolder, conversions) != ERROR_SUCCESS) {
      clean = false;
      LogPrint("ReadCache could not list folder %s", messageFolder.c_str());
      continue;
    }
    bool keep = false;
    for (const auto& conversion : conversions) {
      if (conversion.kind == EntryKind::Link) {
        keep = true;  // not a folder of the layout: left alone, and its message folder with it
        continue;
      }
      // Plain files do not set `keep`: they are deleted along with the message folder when nothing
      // else holds it.
      if (conversion.kind != EntryKind::Folder) continue;
      const std::string folder = (temp / message.name / conversion.name).string();
      if (m_setAddedFolders.count(folder) != 0) {
        keep = true;
        continue;
      }
      if (DeleteFolder(folder)) {
        LogPrint("ReadCache removed folder %s: no line of the table names it", folder.c_str());
      } else {
        keep = true;
        clean = false;
        LogPrint("ReadCache failed to remove folder %s Err: %d", folder.c_str(), static_cast<int>(GetLastError()));
      }
    }
    if (keep) continue;
    if (DeleteFolder(messageFolder)) {
      LogPrint("ReadCache removed upper folder %s ", messageFolder.c_str());
    } else {
      clean = false;
      LogPrint("ReadCache failed to remove upper folder %s Err: %d", messageFolder.c_str(),
               static_cast<int>(GetLastError()));
    }
  }
}

// A folder that could not be deleted is tried again by the sweep, but `clean` stays false for this
// read even if that succeeds.
void CCacheTable::DeleteLineFolder(const std::string& folder, bool& clean) {
  if (!DeleteFolder(folder)) {
    clean = false;
    LogPrintError(GetLastError(), "ReadCache failed to remove folder %s Err: %d", folder.c_str(),
                  static_cast<int>(GetLastError()));
    return;
  }
  LogPrint("ReadCache removed folder %s ", folder.c_str());
  if (RemoveEmptyParentFolder(folder)) {
    LogPrint("ReadCache removed upper folder %s ", folder.c_str());
  } else {
    clean = false;
    LogPrint("ReadCache failed to remove upper folder %s Err: %d", folder.c_str(), static_cast<int>(GetLastError()));
  }
}

}  // namespace quodeck::extension
