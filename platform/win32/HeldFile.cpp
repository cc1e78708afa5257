#include "platform/win32/HeldFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace platform::win32 {

namespace {

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Takes the whole file's open-file-description lock of `type` (F_WRLCK, F_RDLCK), waiting for
// a conflicting one to go; F_UNLCK drops it. 0, or the errno.
int LockWhole(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however the file grows
  while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Opens `path` (`flags` added to no-follow, non-blocking, close-on-exec) and checks that it is
// a regular file: the descriptor, or -1 with `error` set.
int OpenRegular(const std::string& path, int flags, unsigned mode, DWORD& error) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
  if (fd < 0) {
    // A link (never followed), a folder opened to write, a FIFO without a reader.
    error = errno == ELOOP || errno == EISDIR || errno == ENXIO ? ERROR_CANT_ACCESS_FILE : Win32ErrorFromErrno(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = Win32ErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = ERROR_CANT_ACCESS_FILE;
  } else {
    error = ERROR_SUCCESS;
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

HeldFile::HeldFile(HeldFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    LetGo();
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

DWORD HeldFile::Create(const std::string& path, unsigned mode, HeldFile& out) {
  out.LetGo();
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  DWORD error = ERROR_SUCCESS;
  const int fd = OpenRegular(path, O_WRONLY | O_CREAT, mode, error);
  if (fd < 0) return error;
  if (const int failed = LockWhole(fd, F_WRLCK); failed != 0) {
    ::close(fd);
    return Win32ErrorFromErrno(failed);
  }
  out.fd_ = fd;
  out.folder_ = FolderOf(path);
  return ERROR_SUCCESS;
}

DWORD HeldFile::Flush() {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  if (::fsync(fd_) != 0) return Win32ErrorFromErrno(errno);
  // The name lives in the folder: only the folder's flush makes it survive a crash.
  const int dirFd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return Win32ErrorFromErrno(errno);
  DWORD error = ERROR_SUCCESS;
  if (::fsync(dirFd) != 0) error = Win32ErrorFromErrno(errno);
  ::close(dirFd);
  return error;
}

void HeldFile::LetGo() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));  // the lock goes with the open file
  folder_.clear();
}

DWORD AwaitFileLetGo(const std::string& path) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  DWORD error = ERROR_SUCCESS;
  const int fd = OpenRegular(path, O_RDONLY, 0, error);
  if (fd < 0) return error;
  int failed = LockWhole(fd, F_RDLCK);
  ::close(fd);  // drops the shared lock at once
  return failed == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(failed);
}

}  // namespace platform::win32
