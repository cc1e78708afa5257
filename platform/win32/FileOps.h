// File operations the shell and the file API give on Windows, written so that they never
// follow a symbolic link: a link met inside a tree is treated as an entry of its own (removed
// or skipped as a link), never as the folder or file it points to. Deletion walks folders
// through descriptors opened with O_NOFOLLOW, so a folder swapped for a link while the walk
// runs is not entered. Operations that delete, create or copy open the path they are given
// one step at a time from "/" the same way: a link on the way to what they touch (for
// example "link" in "/tmp/x/link/sub") refuses the operation with ERROR_BAD_PATHNAME, so a
// path that runs through a link never reaches where the link points. Results are Win32
// error codes.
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
// everything in it. Links inside are removed as links; their targets are never touched. A
// link on the way to the entry refuses (ERROR_BAD_PATHNAME).
DWORD RemoveTree(const std::string& path);

// Removes the files and links of `folder` (a link at or on the way to it is refused) and,
// when includeSubFolders, its folders with their trees. `allRemoved` is false when a removal
// failed; the walk goes on. An entry that vanished meanwhile counts as removed.
DWORD RemoveFolderContents(const std::string& folder, bool includeSubFolders, bool& allRemoved);

// Makes every missing folder of `path` (mode 0777 less the umask); ERROR_SUCCESS when all
// exist. A link anywhere on the path is refused (ERROR_BAD_PATHNAME), never made through.
DWORD MakeFolderPath(const std::string& path);

// Makes the one folder `path` names (mode 0777 less the umask) in its existing parent. The
// folder is new, made by this call: any entry already there (a folder, a file, a link) gives
// ERROR_ALREADY_EXISTS, so of callers racing for one path exactly one succeeds. A link on the
// way to the parent is refused (ERROR_BAD_PATHNAME); an empty path or a last part "." or ".."
// is ERROR_INVALID_PARAMETER.
DWORD MakeNewFolder(const std::string& path);

// Copies the entry at `source` to `target` (whose folder must exist):
// - a regular file replaces whatever file is at `target` whole (temporary file and rename,
//   as ReplaceFileWhole), keeping the source's permission bits;
// - a folder is copied as a tree into `target`, made when missing and merged into when it is
//   a folder already; files and folders inside are copied, links and other entries skipped;
//   a copy made inside its own source is not copied again.
// A link at `source` or at `target`, or on the way to either, refuses the copy
// (ERROR_BAD_PATHNAME): nothing is read through a link and nothing written through one.
// Inside a tree the walk goes on after a failure and returns the first one. A source that is
// neither a file nor a folder (a FIFO, a device) is refused (ERROR_ACCESS_DENIED) unread.
DWORD CopyTree(const std::string& source, const std::string& target);

// Opens the regular file at `path` for reading without following a link: the folders on the
// way are opened one step at a time from "/" as the operations above do, and a link there or
// at the file itself refuses the open (ERROR_BAD_PATHNAME). Anything but a regular file (a
// folder, a FIFO, a device) is refused (ERROR_ACCESS_DENIED) without blocking. On success
// `fd` is a descriptor the caller closes; on failure it is -1.
DWORD OpenFileForReading(const std::string& path, int& fd);

// Sets the last-write time of the regular file at `path` to now (creation and access times
// untouched). A link or a folder is refused (ERROR_ACCESS_DENIED).
DWORD TouchLastWriteTime(const std::string& path);

// The last-write time of the entry at `path` (links followed, as opening the file would),
// in 100-ns intervals since 1601-01-01 UTC.
DWORD LastWriteTime(const std::string& path, std::uint64_t& fileTime);

// The bytes the calling process may still write on the device that holds `path` (links
// followed), as GetDiskFreeSpaceEx's figure for its caller: the free blocks an unprivileged
// writer may use, so a device left with only the root's reserve counts as full.
DWORD DeviceAvailableBytes(const std::string& path, std::uint64_t& available);

// Rewrites the regular file at `path` (a link is refused) chunk by chunk: each chunk of up to
// `chunkSize` bytes read in order is handed to `transform` (data, length, final: true for the
// chunk that reaches the file's end) and written to the file's replacement (ReplaceFileWhole),
// which keeps its permission bits. On any failure the file stays as it was; the result is
// that failure (the transform's own error code is passed through). An empty file calls
// nothing and stays.
using ChunkTransform = DWORD (*)(void* context, std::uint8_t* data, std::size_t length, bool final);
DWORD TransformFile(const std::string& path, std::size_t chunkSize, ChunkTransform transform, void* context);

// The same, reading the regular file at `source` (a link is refused) and writing the result
// as the file at `target` (ReplaceFileWhole: a link there is replaced, never written through),
// with the source's permission bits. An empty source gives an empty target. On any failure
// nothing is left at `target` that was not there before.
DWORD TransformFileTo(const std::string& source, const std::string& target, std::size_t chunkSize,
                      ChunkTransform transform, void* context);

}  // namespace platform::win32
