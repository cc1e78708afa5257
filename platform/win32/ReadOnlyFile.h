// A regular file held open for reading, as ReadFile on a handle opened with sharing read: opened
// without following a link anywhere on its path (OpenFileForReading), or below a folder it
// cannot lead out of (OpenBeneath), closed with the object.
// Results are Win32 error codes.
//
// One thread at a time (the read position is the object's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/FileIdentity.h"
#include "platform/win32/Types.h"

namespace platform::win32 {

class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Opens `path` (closing a file opened before). ERROR_BAD_PATHNAME for a link at the file or on
  // the way to it, ERROR_ACCESS_DENIED for anything but a regular file.
  DWORD Open(const std::string& path);
  // Opens the regular file `relative` names below the folder `folder` (closing a file opened
  // before), as platform/win32/OpenBeneath.h does: links on the folder's own path are followed,
  // and the relative part cannot lead out of the folder (ERROR_ACCESS_DENIED, as for anything but
  // a regular file). `size` is the file's size at the open.
  DWORD OpenBeneath(const std::string& folder, std::string_view relative, std::uint64_t& size);
  // The same, with the opened file's identity in `identity` (taken on the open file, so it is the
  // identity of what is read).
  DWORD OpenBeneath(const std::string& folder, std::string_view relative, std::uint64_t& size,
                    FileIdentity& identity);
  bool IsOpen() const { return fd_ >= 0; }
  // Sets the open file's last-write time to now (its access time stays), whatever its name has
  // become since the open. The caller must own the file (as for TouchLastWriteTime of a path);
  // ERROR_INVALID_HANDLE when nothing is open.
  DWORD TouchLastWriteTime();
  // The file's size now; ERROR_INVALID_HANDLE when nothing is open.
  DWORD Size(std::uint64_t& size) const;
  // Reads up to `length` bytes at the read position into `buffer`; `count` is what was read, 0 at
  // the end of the file.
  DWORD Read(void* buffer, std::size_t length, std::size_t& count);
  // Reads exactly `length` bytes; ERROR_HANDLE_EOF when the file ends before.
  DWORD ReadExact(void* buffer, std::size_t length);
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace platform::win32
