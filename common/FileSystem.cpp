/*
 * Wraps the platform's entry lookup, listing, copy and removal calls in helpers that mostly answer
 * true or false. The usual path is to look up the entry's kind without acting on it, refuse kinds
 * the operation does not handle, then call the platform; where a platform status reports a failed
 * change, it is left in the thread's last error. The module-path resolver is the only shared state
 * and is guarded by its own mutex.
 */
#include "common/FileSystem.h"

#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/win32/Errors.h"
#include "platform/win32/FileOps.h"
#include "platform/win32/LastError.h"
#include "platform/win32/ModulePath.h"

namespace fs = std::filesystem;
using platform::win32::EntryKind;
using platform::win32::FolderEntry;

namespace {

// Cuts at the last slash: "/a/b" gives "/a", "/a" gives "/", and a bare name gives an empty
// string. A trailing slash is not skipped, so "/a/b/" gives "/a/b".
std::string ParentOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string Join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool HasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

// "*" any run, "?" one character; exact otherwise (as the shell's patterns on a name).
bool WildcardMatch(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*') {
    // Tries the star as an empty run first, then one character longer on each pass. The end of the
    // name is tried too before giving up, which is why "a*" matches "a".
    for (const char* n = name;; ++n) {
      if (WildcardMatch(pattern + 1, n)) return true;
      if (*n == '\0') return false;
    }
  }
  // Pattern characters are left but the name is used up; a remaining star was already handled
  // above.
  if (*name == '\0') return false;
  if (*pattern == '?' || *pattern == *name) return WildcardMatch(pattern + 1, name + 1);
  return false;
}

bool IsFolder(const std::string& path) {
  EntryKind kind;
  return platform::win32::EntryKindOf(path, kind) == ERROR_SUCCESS && kind == EntryKind::Folder;
}

std::mutex g_resolverMutex;
ModulePathResolver g_resolver;

}  // namespace

bool ResolvesInside(const std::string& root, const std::string& path, std::string* resolved) {
  if (resolved != nullptr) resolved->clear();
  if (root.empty()) return false;
  std::error_code error;
  // weakly_canonical resolves links in the part of the path that exists and normalises the rest,
  // so the path itself need not exist yet. Both sides must go through it, or a root reached
  // through a link would not match its own contents.
  const fs::path base = fs::weakly_canonical(fs::path(root), error);
  if (error) return false;
  const fs::path full = fs::weakly_canonical(fs::path(path), error);
  if (error) return false;
  auto at = full.begin();
  // Compared part by part rather than as text: "/data/ab" starts with the characters of "/data/a"
  // but is not inside it, because "ab" differs from "a".
  for (const fs::path& part : base) {
    if (part.empty()) continue;  // the trailing "/" of a folder
    if (at == full.end() || *at != part) return false;
    ++at;
  }
  // What is left must name something below the root ("root/" alone names the root).
  while (at != full.end() && at->empty()) ++at;
  if (at == full.end()) return false;
  if (resolved != nullptr) *resolved = full.string();
  return true;
}

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  EntryKind kind;
  return platform::win32::EntryKindOf(path, kind) == ERROR_SUCCESS;
}

bool DeleteFileIfExists(const std::string& path) {
  EntryKind kind;
  if (path.empty() || platform::win32::EntryKindOf(path, kind) != ERROR_SUCCESS) return true;
  if (kind == EntryKind::Folder) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  DWORD err = platform::win32::RemoveTree(path);
  // The entry may vanish between the lookup above and the removal; the wanted result is reached
  // either way.
  if (err == ERROR_FILE_NOT_FOUND) return true;
  if (err != ERROR_SUCCESS) SetLastError(err);
  return err == ERROR_SUCCESS;
}

bool DeleteFolder(const std::string& folder) {
  if (folder.empty()) return false;
  DWORD err = platform::win32::RemoveTree(folder);
  if (err != ERROR_SUCCESS) SetLastError(err);
  return err == ERROR_SUCCESS;
}

bool RemoveEmptyParentFolder(const std::string& path) {
  if (path.size() >= 260) return false;
  std::string parent = ParentOf(path);
  if (parent.empty() || parent == "/") return false;
  EntryKind kind;
  // The kind is checked before listing and deleting, so a parent that is a link or is already gone
  // is left alone and reported as success.
  if (platform::win32::EntryKindOf(parent, kind) != ERROR_SUCCESS || kind != EntryKind::Folder) return true;
  std::vector<FolderEntry> entries;
  if (platform::win32::ListFolder(parent, entries) != ERROR_SUCCESS) return true;  // kept: cannot list it
  for (const FolderEntry& entry : entries) {
    if (entry.kind == EntryKind::Folder) return true;
  }
  return DeleteFolder(parent);
}

bool DeleteFolderContents(const std::string& folder, bool includeSubFolders) {
  bool allRemoved = true;
  if (platform::win32::RemoveFolderContents(folder, includeSubFolders, allRemoved) != ERROR_SUCCESS) return true;
  return allRemoved;
}

HRESULT CreateFolderPath(const std::string& path) {
  if (path.empty()) return E_INVALIDARG;
  std::string::size_type pos = 0;
  while (true) {
    // Searching from pos + 1 steps over a leading slash. "/a/b" therefore yields "/a" on the first
    // pass and the whole path on the second, so parents are created before their children.
    std::string::size_type slash = path.find('/', pos + 1);
    std::string part = slash == std::string::npos ? path : path.substr(0, slash);
    if (!part.empty() && part != "/" && (slash != std::string::npos || path.back() != '/')) {
      std::error_code ec;
      fs::create_directory(part, ec);
      // create_directory reports no error for a folder that is already there, so existing levels
      // are passed over.
      if (ec) {
        DWORD err = Win32ErrorFromErrno(ec.value());
        if (err != ERROR_ALREADY_EXISTS) return HRESULT_FROM_WIN32(err);
      }
    }
    // Stops after the last part; a slash that ends the path opens no further level, so "/a/b/"
    // ends once "/a/b" is made.
    if (slash == std::string::npos || slash + 1 >= path.size()) break;
    pos = slash;
  }
  return S_OK;
}

bool CopyFileShell(const std::string& source, const std::string& destination) {
  if (source.empty() || destination.empty()) return false;
  std::string folder = ParentOf(source);
  // The pattern is looked for in the last part only; wildcard characters in the folder part are
  // taken literally.
  std::string name = folder.empty() ? source : source.substr(source.find_last_of('/') + 1);
  if (HasWildcard(name)) {
    // A pattern without a folder, such as "*.txt", is matched in the current directory.
    if (folder.empty()) folder.push_back('.');
    std::vector<FolderEntry> entries;
    if (platform::win32::ListFolder(folder, entries) != ERROR_SUCCESS) return false;
    // The destination of a pattern copy is a folder that receives the matches under their own
    // names, so it must exist before the first copy.
    DWORD err = platform::win32::MakeFolderPath(destination);
    if (err == ERROR_SUCCESS) {
      for (const FolderEntry& entry : entries) {
        if (entry.kind != EntryKind::File && entry.kind != EntryKind::Folder) continue;
        if (!WildcardMatch(name.c_str(), entry.name.c_str())) continue;
        DWORD copied = platform::win32::CopyTree(Join(folder, entry.name), Join(destination, entry.name));
        if (err == ERROR_SUCCESS) err = copied;  // the walk goes on; the first failure is the result
      }
    }
    if (err != ERROR_SUCCESS) SetLastError(err);
    return err == ERROR_SUCCESS;
  }
  EntryKind kind;
  if (platform::win32::EntryKindOf(source, kind) != ERROR_SUCCESS) return false;
  if (kind != EntryKind::File && kind != EntryKind::Folder) return false;  // links are refused
  // Copying "/a/x.txt" to an existing folder "/b" writes "/b/x.txt"; if "/b" is not a folder, it
  // is itself the target name.
  std::string target = IsFolder(destination) ? Join(destination, name) : destination;
  DWORD err = platform::win32::CopyTree(source, target);
  if (err != ERROR_SUCCESS) SetLastError(err);
  return err == ERROR_SUCCESS;
}

bool UpdateLastAccesTimeFile(const std::string& path) {
  EntryKind kind;
  if (path.empty() || platform::win32::EntryKindOf(path, kind) != ERROR_SUCCESS) return false;
  if (kind != EntryKind::File) return false;
  DWORD err = platform::win32::TouchLastWriteTime(path);
  if (err != ERROR_SUCCESS) SetLastError(err);
  return err == ERROR_SUCCESS;
}

// Adds to the caller's running total, which must be initialised beforehand. The recursion hands
// down the same reference, so the total and its upper limit carry across the whole tree.
bool GetFolderSizeKB(const std::string& folder, std::int32_t& sizeKB) {
  std::vector<FolderEntry> entries;
  if (platform::win32::ListFolder(folder, entries) != ERROR_SUCCESS) return false;
  for (const FolderEntry& entry : entries) {
    if (entry.kind == EntryKind::Folder) {
      if (!GetFolderSizeKB(Join(folder, entry.name), sizeKB)) return false;
    } else if (entry.kind == EntryKind::File) {
      // Rounding is done per file, not on the total: three files of 1500 bytes add 1 each, giving
      // 3, although 4500 bytes together would give 4.
      std::int64_t add = entry.size == 0 ? 0 : entry.size < 1024 ? 1 : static_cast<std::int64_t>(entry.size >> 10);
      // Summed in 64 bits so that the comparison with the 32-bit limit happens before anything can
      // overflow.
      std::int64_t sum = static_cast<std::int64_t>(sizeKB) + add;
      sizeKB = sum > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                               : static_cast<std::int32_t>(sum);
    }
  }
  return true;
}

void SetModulePathResolver(ModulePathResolver resolver) {
  std::lock_guard<std::mutex> lock(g_resolverMutex);
  g_resolver = std::move(resolver);
}

bool GetModulePath(std::string& folder, const char* moduleName, std::int32_t levels) {
  if (!moduleName || !*moduleName) return false;
  ModulePathResolver resolver;
  {
    // The resolver is copied under the lock and called after it is released, so a slow resolver
    // blocks nobody and one that calls SetModulePathResolver does not deadlock.
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    resolver = g_resolver;
  }
  std::string full;
  bool found = resolver ? resolver(moduleName, full) : platform::win32::FindLoadedModule(moduleName, full);
  if (!found || full.empty()) return false;
  std::string::size_type slash = full.find_last_of('/');
  if (slash == std::string::npos) return false;
  std::string result = full.substr(0, slash + 1);  // the module's folder, ending in "/"
  std::int32_t depth = 0;                           // folders below "/"
  // For "/opt/app/bin/" there are 4 slashes, so the depth is 3.
  for (char c : result) depth += c == '/';
  depth -= 1;
  if (levels > 0 && levels <= depth) {
    // Starting at size - 2 skips the closing slash, so each pass drops one folder: one level turns
    // "/opt/app/bin/" into "/opt/app/" and three give "/". The depth check above guarantees a
    // folder to drop on each pass.
    for (std::int32_t i = 0; i < levels; ++i) result.resize(result.find_last_of('/', result.size() - 2) + 1);
  }
  // Written only on success; on the false returns the caller's string keeps its old value.
  folder = result;
  return true;
}
