#include "platform/win32/LogFileIo.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace platform::win32 {

std::unique_ptr<LogFile> LogFile::Open(const std::string& path, OpenMode mode, unsigned permissions, DWORD& error) {
  // Non-blocking, so that a FIFO or device planted at the path is refused instead of waited
  // on; an existing file is emptied only once it is known to be a regular file.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  switch (mode) {
    case OpenMode::kReadWriteKeep: flags |= O_RDWR; break;
    case OpenMode::kAppend: flags |= O_WRONLY | O_APPEND; break;
    case OpenMode::kCreateTruncate: flags |= O_WRONLY; break;
  }
  bool created = true;
  int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, permissions & 0777);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), flags, 0);
  }
  if (fd < 0) {
    // ELOOP: a link; ENXIO: a FIFO without a reader or a device without its driver.
    error = (errno == ELOOP || errno == ENXIO) ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (!created && mode == OpenMode::kCreateTruncate && ::ftruncate(fd, 0) != 0) {
    error = Win32ErrorFromErrno(errno);
    ::close(fd);
    return nullptr;
  }
  // A file this call created gets exactly the asked permissions, whatever the umask; an
  // existing one that grants more is narrowed to them.
  if (created) {
    ::fchmod(fd, permissions & 0777);
  } else if ((info.st_mode & 0777 & ~permissions) != 0) {
    ::fchmod(fd, info.st_mode & permissions & 0777);
  }
  return std::unique_ptr<LogFile>(new LogFile(fd, mode == OpenMode::kAppend));
}

LogFile::~LogFile() { ::close(fd_); }

bool LogFile::WriteAt(std::int64_t offset, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = append_ ? ::write(fd_, bytes, size) : ::pwrite(fd_, bytes, size, offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
    offset += written;
  }
  return true;
}

bool LogFile::Sync() { return ::fdatasync(fd_) == 0; }

std::string SharedMemory::ObjectName(const std::string& name) {
  std::string object = "/";
  for (char c : name) object += (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '.' : c;
  if (object.size() > 250) object.resize(250);
  return object;
}

std::unique_ptr<SharedMemory> SharedMemory::OpenOrCreate(const std::string& name, std::size_t size, bool& created,
                                                        DWORD& error) {
  created = false;
  std::string object = ObjectName(name);
  int fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT) {
    if (size == 0) {
      error = ERROR_INVALID_PARAMETER;
      return nullptr;
    }
    fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd >= 0) {
      ::fchmod(fd, 0660);  // the umask may have narrowed it
      if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        error = Win32ErrorFromErrno(errno);
        ::close(fd);
        ::shm_unlink(object.c_str());
        return nullptr;
      }
      created = true;
    } else if (errno == EEXIST) {
      fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);  // lost a race with another creator
    }
  }
  if (fd < 0) {
    error = Win32ErrorFromErrno(errno);
    return nullptr;
  }
  struct stat info {};
  // A region planted by another user or group could be read or rewritten by them: refused.
  if (::fstat(fd, &info) != 0 || (info.st_mode & 0007) != 0 || info.st_size <= 0 || info.st_uid != ::geteuid() ||
      info.st_gid != ::getegid()) {
    ::close(fd);
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  // Every holder keeps a shared lock on the region; the last one to leave can take it
  // exclusively and removes the name.
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  return std::unique_ptr<SharedMemory>(new SharedMemory(fd, object));
}

SharedMemory::~SharedMemory() {
  Unmap();
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) ::shm_unlink(objectName_.c_str());
  ::close(fd_);
}

std::size_t SharedMemory::RegionSize() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || info.st_size < 0) return 0;
  return static_cast<std::size_t>(info.st_size);
}

char* SharedMemory::Map(std::size_t length) {
  Unmap();
  if (length == 0 || length > RegionSize()) return nullptr;
  void* view = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (view == MAP_FAILED) return nullptr;
  view_ = static_cast<char*>(view);
  viewSize_ = length;
  return view_;
}

void SharedMemory::Unmap() {
  if (view_ != nullptr) ::munmap(view_, viewSize_);
  view_ = nullptr;
  viewSize_ = 0;
}

}  // namespace platform::win32
