// Opening a file below a folder so that the path, whatever it holds, cannot lead out of the
// folder: the confinement is checked by the open itself, on the folder's descriptor, not by
// resolving text first (which a link swapped in between the check and the open would defeat).
//
// Below the folder a link is followed only while it stays below it, as the kernel's
// RESOLVE_BENEATH does: a relative link to a file or folder further inside is followed; an
// absolute link, a link or a ".." that climbs above the folder, and more than 40 links on one
// path are refused (ERROR_ACCESS_DENIED). The folder's own path is the caller's (not request
// input): links on its way are followed.
//
// Results are Win32 error codes; on failure `fd` is -1, on success a descriptor the caller
// closes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/FileIdentity.h"
#include "platform/win32/Types.h"

namespace platform::win32 {

// Opens the folder at `path` (links on its way and at it followed) as the base of OpenBeneath:
// a descriptor that only names the folder (O_PATH). ERROR_FILE_NOT_FOUND when there is none,
// ERROR_PATH_NOT_FOUND when it or a part of its path is no folder.
DWORD OpenFolderForBeneath(const std::string& path, int& fd);

// Opens the regular file `relative` names below the folder open as `folderFd`, for reading,
// in one system call (openat2 with RESOLVE_BENEATH). Where the kernel lacks openat2 it walks the
// path instead (OpenBeneathByComponents), with the same answers. ERROR_ACCESS_DENIED for an
// empty or absolute `relative`, a path that leaves the folder (see above), and anything but a
// regular file (a folder, a FIFO: opened without blocking and closed); the open's own error
// otherwise (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ...). `size` is the file's size at the
// open, and `identity` (when asked for) the opened file's identity (FileIdentity.h).
DWORD OpenBeneath(int folderFd, std::string_view relative, int& fd, std::uint64_t& size);
DWORD OpenBeneath(int folderFd, std::string_view relative, int& fd, std::uint64_t& size, FileIdentity& identity);

// The identity (FileIdentity.h) of the regular file `name` in the folder at `folderPath`, by one
// stat of the path, without following a link at `name` (links on the folder's own path are
// followed, as for OpenFolderForBeneath). `name` must be one component: ERROR_ACCESS_DENIED for
// an empty name, ".", "..", a name with a "/", and anything there but a regular file (a link, a
// folder); the stat's own error otherwise. Costs no descriptor: for a caller that only needs to
// know whether the file is still the version it read before through OpenBeneath (a different
// file, or the same one changed, has another identity).
DWORD IdentityInFolder(const std::string& folderPath, std::string_view name, FileIdentity& identity);

// The same answers, by opening one component at a time from `folderFd` with O_NOFOLLOW and
// resolving each link met by hand. The road OpenBeneath takes on old kernels; declared so that
// both roads can be held to one table.
DWORD OpenBeneathByComponents(int folderFd, std::string_view relative, int& fd, std::uint64_t& size);
DWORD OpenBeneathByComponents(int folderFd, std::string_view relative, int& fd, std::uint64_t& size,
                              FileIdentity& identity);

}  // namespace platform::win32
