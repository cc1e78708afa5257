/*
 * Holds one descriptor, with fd_ at -1 meaning that nothing is open. Opening first closes the
 * earlier file; sizes, reads and the time change then work on the descriptor, not on the path, so
 * a later rename does not redirect them. ReadExact is built on Read, and both advance the same
 * position.
 */
#include "platform/win32/ReadOnlyFile.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/win32/Errors.h"
#include "platform/win32/FileOps.h"
#include "platform/win32/LastError.h"
#include "platform/win32/OpenBeneath.h"

namespace platform::win32 {

ReadOnlyFile::~ReadOnlyFile() { Close(); }

void ReadOnlyFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting fd_ lets the destructor follow an explicit Close without closing a number that has
  // since been reused elsewhere.
  fd_ = -1;
}

DWORD ReadOnlyFile::Open(const std::string& path) {
  Close();
  return OpenFileForReading(path, fd_);
}

DWORD ReadOnlyFile::OpenBeneath(const std::string& folder, std::string_view relative, std::uint64_t& size) {
  FileIdentity ignored;
  return OpenBeneath(folder, relative, size, ignored);
}

DWORD ReadOnlyFile::OpenBeneath(const std::string& folder, std::string_view relative, std::uint64_t& size,
                                FileIdentity& identity) {
  Close();
  int base = -1;
  const DWORD opened = OpenFolderForBeneath(folder, base);
  if (opened != ERROR_SUCCESS) return opened;
  // Qualified, because the plain name would find the member overloads, which take a folder path.
  // The folder descriptor is needed only for this one open.
  const DWORD result = platform::win32::OpenBeneath(base, relative, fd_, size, identity);
  ::close(base);
  return result;
}

DWORD ReadOnlyFile::TouchLastWriteTime() {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the last access stays
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_NOW;
  return ::futimens(fd_, times) == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
}

DWORD ReadOnlyFile::Size(std::uint64_t& size) const {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Win32ErrorFromErrno(errno);
  size = static_cast<std::uint64_t>(st.st_size);
  return ERROR_SUCCESS;
}

DWORD ReadOnlyFile::Read(void* buffer, std::size_t length, std::size_t& count) {
  count = 0;
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  if (buffer == nullptr && length != 0) return ERROR_INVALID_PARAMETER;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, length);
    if (got >= 0) {
      count = static_cast<std::size_t>(got);
      return ERROR_SUCCESS;
    }
    if (errno != EINTR) return Win32ErrorFromErrno(errno);
  }
}

DWORD ReadOnlyFile::ReadExact(void* buffer, std::size_t length) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    std::size_t count = 0;
    const DWORD error = Read(at, length, count);
    if (error != ERROR_SUCCESS) return error;
    // Read may return fewer bytes than asked, so the loop goes on; 0 with bytes still wanted means
    // the end. The buffer then keeps the part already read, and the position has moved.
    if (count == 0) return ERROR_HANDLE_EOF;
    at += count;
    length -= count;
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::win32
