// File operations the shell and the file API give on Windows, written so that they never
// follow a symbolic link: a link met inside a tree is treated as an entry of its own (removed
// or skipped as a link), never as the folder or file it points to. Deletion walks folders
// through descriptors opened with O_NOFOLLOW, so a folder swapped for a link while the walk
// runs is not entered. Results are Win32 error codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/Types.h"

namespace platform::win32 {

enum class EntryKind { File, Folder, Link, Other };

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;  // files only
};

// The kind of the entry at `path` itself (a link is EntryKind::Link); ERROR_FILE_NOT_FOUND or
// ERROR_PATH_NOT_FOUND when there is none.
DWORD EntryKindOf(const std::string& path, EntryKind& kind);

// The entries of a folder ("." and ".." left out). A `folder` that is a link is refused
// (ERROR_BAD_PATHNAME), so nothing outside the named folder is listed.
DWORD ListFolder(const std::string& folder, std::vector<FolderEntry>& entries);

// Removes the entry at `path`: a file or a link (the link itself), or a folder with
// everything in it. Links inside are removed as links; their targets are never touched.
DWORD RemoveTree(const std::string& path);

// Removes the files and links of `folder` (a link itself is refused) and, when
// includeSubFolders, its folders with their trees. `allRemoved` is false when a removal
// failed; the walk goes on. An entry that vanished meanwhile counts as removed.
DWORD RemoveFolderContents(const std::string& folder, bool includeSubFolders, bool& allRemoved);

// Sets the last-write time of the regular file at `path` to now (creation and access times
// untouched). A link or a folder is refused (ERROR_ACCESS_DENIED).
DWORD TouchLastWriteTime(const std::string& path);

// The last-write time of the entry at `path` (links followed, as opening the file would),
// in 100-ns intervals since 1601-01-01 UTC.
DWORD LastWriteTime(const std::string& path, std::uint64_t& fileTime);

// Rewrites the regular file at `path` (a link is refused) chunk by chunk: each chunk of up to
// `chunkSize` bytes read in order is handed to `transform` (data, length, final: true for the
// chunk that reaches the file's end) and written to the file's replacement (ReplaceFileWhole),
// which keeps its permission bits. On any failure the file stays as it was; the result is
// that failure (the transform's own error code is passed through). An empty file calls
// nothing and stays.
using ChunkTransform = DWORD (*)(void* context, std::uint8_t* data, std::size_t length, bool final);
DWORD TransformFile(const std::string& path, std::size_t chunkSize, ChunkTransform transform, void* context);

}  // namespace platform::win32
