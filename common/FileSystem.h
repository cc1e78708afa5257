// File-system helpers of the settings framework, the folder cache and its persistence,
// start-up and shut-down, and the viewer's retrieval and show commands. Paths use "/".
// None of them logs; callers log.
//
// Links: no helper follows a symbolic link out of the folder it was given, and none deletes
// through one. A link inside a folder being deleted is removed as a link (its target stays); a
// link is never listed into, measured through, stamped or copied from. Deleting and copying
// refuse a path that runs through a link on its way ("/a/link/sub"), so they never reach
// where a link points. No helper changes the current directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/win32/Types.h"

// True when an entry (file, folder or link) exists at the path; false for an empty path.
bool FileExists(const std::string& path);

// True when there is no entry; otherwise the success of deleting it (a link is deleted as a
// link; a folder is not a file and gives false).
bool DeleteFileIfExists(const std::string& path);

// Deletes the folder tree at the path (links inside are removed as links; a link given as the
// path is removed itself). True when it was deleted; false when it was missing or some of it
// could not be deleted.
bool DeleteFolder(const std::string& folder);

// Deletes the parent folder of `path` with its files unless it holds a sub-folder. True when
// the parent was kept or deleted; false when it has no parent (no "/"), the path is 260
// characters or more, or the deletion failed. A parent that cannot be listed, or that is a
// link, is kept.
bool RemoveEmptyParentFolder(const std::string& path);

// Deletes the folder's files and links and, with includeSubFolders, its sub-folders. True
// when every deletion tried succeeded (a file that vanished counts as deleted); true when the
// folder cannot be listed (nothing to do). A folder given as a link is not listed.
bool DeleteFolderContents(const std::string& folder, bool includeSubFolders);

// Creates every missing folder along the path. S_OK (also when all exist), E_INVALIDARG for
// an empty path, or the HRESULT of the creation that failed.
HRESULT CreateFolderPath(const std::string& path);

// Copies a file, a folder tree, or the files a pattern ("*" and "?" in the last part) names,
// overwriting what is there. When the destination is an existing folder, the source is
// copied into it. Links are skipped inside a tree; a source that is a link is refused. Nothing
// is written through a link: a destination that is a link, or a path to it that runs through
// one (a linked folder on the way), refuses the copy. A file is replaced whole (a temporary
// file renamed over it), never rewritten in place.
bool CopyFileShell(const std::string& source, const std::string& destination);

// True when `path`, every link of it that exists resolved, lies strictly inside `root` (itself
// resolved; the root itself is not inside). The root comes first, as in "inside root, path".
// `resolved` (when given) receives the resolved path: the one to open, so that a link swapped in
// afterwards is met by the opening rather than followed; empty when false. False for an empty
// root or a path that cannot be resolved.
bool ResolvesInside(const std::string& root, const std::string& path, std::string* resolved = nullptr);

// Sets the last-write time of an existing regular file to now (creation and access times
// stay). False for a missing file, a folder, a link, or a file that cannot be written.
bool UpdateLastAccesTimeFile(const std::string& path);

// Adds the size in KB of every file of the folder tree to `sizeKB`: 0 for an empty file, 1 for
// 1 to 1023 bytes, otherwise size / 1024. Links are not followed (they add nothing). False when
// the folder (or a sub-folder) cannot be listed; what was added so far stays added. The sum
// stops at the largest 32-bit value instead of wrapping.
bool GetFolderSizeKB(const std::string& folder, std::int32_t& sizeKB);

// The folder (ending in "/") of the loaded module `moduleName` names, cut back by `levels`
// folders (0 or less: the module's own folder; more levels than the path has: the module's
// folder). The name is a logical name: "quodeckISAPI.dll" matches a loaded QuodeckISAPI.so.
// False when no such module is loaded.
bool GetModulePath(std::string& folder, const char* moduleName, std::int32_t levels);

// The module-path resolver: logical module name to the module file's absolute path. Tests
// install one so that a test binary can stand in a fixture install tree; null restores the
// default (the loaded objects of the process).
using ModulePathResolver = std::function<bool(const std::string& moduleName, std::string& fullPath)>;
void SetModulePathResolver(ModulePathResolver resolver);
