#include "platform/win32/WholeFile.h"

#include <dirent.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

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

// A name no one else is using in `folder`: ".<base>.<random>.tmp", made with O_EXCL.
int CreateTemporary(const std::string& path, unsigned mode, std::string& name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string folder = FolderOf(path);
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    name = folder + "/." + base + "." + suffix + ".tmp";
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode & 07777));
    if (fd >= 0) {
      // The umask may have taken bits away; give the mode asked for, never more.
      ::fchmod(fd, static_cast<mode_t>(mode & 07777));
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

DWORD WholeFileWriter::Write(const void* data, std::size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd_, bytes, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32ErrorFromErrno(errno);
    }
    bytes += n;
    length -= static_cast<std::size_t>(n);
    written_ += static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

namespace {

// The temporary file, filled, flushed (when `durable`) and put in place: renamed over `path`
// (replace) or linked in under it only when the name is free.
DWORD PutWhole(const std::string& path, unsigned mode, const std::function<DWORD(WholeFileWriter&)>& fill,
               bool replace, bool durable = true) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  std::string temporary;
  const int fd = CreateTemporary(path, mode, temporary);
  if (fd < 0) return Win32ErrorFromErrno(errno);
  WholeFileWriter writer(fd);
  DWORD err = ERROR_GEN_FAILURE;
  try {
    err = fill ? fill(writer) : ERROR_SUCCESS;
  } catch (...) {
    err = ERROR_GEN_FAILURE;
  }
  if (err == ERROR_SUCCESS && durable && ::fsync(fd) != 0) err = Win32ErrorFromErrno(errno);
  if (::close(fd) != 0 && err == ERROR_SUCCESS) err = Win32ErrorFromErrno(errno);
  if (err == ERROR_SUCCESS && replace && ::rename(temporary.c_str(), path.c_str()) != 0) {
    err = Win32ErrorFromErrno(errno);
  }
  if (err == ERROR_SUCCESS && !replace && ::link(temporary.c_str(), path.c_str()) != 0) {
    err = errno == EEXIST ? ERROR_FILE_EXISTS : Win32ErrorFromErrno(errno);
  }
  if (err != ERROR_SUCCESS || !replace) ::unlink(temporary.c_str());
  return err;
}

}  // namespace

DWORD ReplaceFileWhole(const std::string& path, unsigned mode,
                       const std::function<DWORD(WholeFileWriter&)>& fill) {
  return PutWhole(path, mode, fill, true);
}

DWORD CreateFileWhole(const std::string& path, unsigned mode, const std::function<DWORD(WholeFileWriter&)>& fill) {
  return PutWhole(path, mode, fill, false);
}

DWORD ReplaceFileWhole(const std::string& path, std::string_view bytes, unsigned mode) {
  return ReplaceFileWhole(path, mode, [bytes](WholeFileWriter& out) { return out.Write(bytes); });
}

DWORD ReplaceDerivedFileWhole(const std::string& path, std::string_view bytes, unsigned mode) {
  return PutWhole(
      path, mode, [bytes](WholeFileWriter& out) { return out.Write(bytes); }, true, false);
}

DWORD ReplaceDerivedFileWhole(const std::string& path, unsigned mode, const std::function<DWORD(WholeFileWriter&)>& fill) {
  return PutWhole(path, mode, fill, true, false);
}

DWORD CreateDerivedFileWhole(const std::string& path, unsigned mode, const std::function<DWORD(WholeFileWriter&)>& fill) {
  return PutWhole(path, mode, fill, false, false);
}

namespace {

// ERROR_SUCCESS when `fd` is a regular file (its status in `st`); ERROR_CANT_ACCESS_FILE for
// a folder, FIFO or device; else the status call's error.
DWORD RegularFileAt(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return Win32ErrorFromErrno(errno);
  return S_ISREG(st.st_mode) ? ERROR_SUCCESS : ERROR_CANT_ACCESS_FILE;
}

// Takes the whole file's open-file-description lock of `type` (F_WRLCK, F_RDLCK), waiting for
// a conflicting one to go. 0, or the errno.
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
  error = RegularFileAt(fd, st);
  if (error == ERROR_SUCCESS) return fd;
  ::close(fd);
  return -1;
}

// Flushes the open file `fd` and then the folder of `path` that names it: once both are done
// the name survives a crash. ERROR_SUCCESS or the first failure's error.
DWORD FlushFileAndName(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return Win32ErrorFromErrno(errno);
  // The name lives in the folder: only the folder's flush makes it survive a crash.
  const int dirFd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return Win32ErrorFromErrno(errno);
  DWORD error = ERROR_SUCCESS;
  if (::fsync(dirFd) != 0) error = Win32ErrorFromErrno(errno);
  ::close(dirFd);
  return error;
}

// Flushes the files of `fds` (write-back of all started first, then waited for one by one) and
// closes them; the first failure's errno, else 0.
int FlushBatch(std::vector<int>& fds) {
  int failure = 0;
  for (const int fd : fds) {
    // Only a start: the waits below then find most of the batch on its way already.
    if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != ESPIPE && errno != EINVAL && failure == 0) {
      failure = errno;
    }
  }
  for (const int fd : fds) {
    if (::fdatasync(fd) != 0 && failure == 0) failure = errno;
    ::close(fd);
  }
  fds.clear();
  return failure;
}

}  // namespace

DWORD SyncFolderFiles(const std::string& folder) {
  // Each batch holds open at most this many files: a folder of thousands of pages never runs
  // the process out of descriptors.
  constexpr std::size_t kBatch = 128;
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return errno == ELOOP || errno == ENOTDIR ? ERROR_CANT_ACCESS_FILE : Win32ErrorFromErrno(errno);
  const int listFd = ::dup(dirFd);
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    const int error = errno;
    if (listFd >= 0) ::close(listFd);
    ::close(dirFd);
    return Win32ErrorFromErrno(error);
  }
  int failure = 0;
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      // A link (ELOOP) or a name gone meanwhile holds nothing of this folder to flush.
      if (errno != ELOOP && errno != ENOENT && failure == 0) failure = errno;
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
    if (fds.size() == kBatch) {
      const int batch = FlushBatch(fds);
      if (failure == 0) failure = batch;
    }
  }
  const int last = FlushBatch(fds);
  if (failure == 0) failure = last;
  ::closedir(dir);
  if (::fsync(dirFd) != 0 && failure == 0) failure = errno;
  ::close(dirFd);
  return failure == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(failure);
}

DWORD CreateFileDurably(const std::string& path, unsigned mode) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  DWORD err = ERROR_SUCCESS;
  const int fd = OpenRegular(path, O_WRONLY | O_CREAT, mode, err);
  if (fd < 0) return err;
  err = FlushFileAndName(fd, path);
  ::close(fd);
  return err;
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    LetGo();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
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
  out.path_ = path;
  return ERROR_SUCCESS;
}

DWORD HeldFile::Flush() {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  return FlushFileAndName(fd_, path_);
}

void HeldFile::LetGo() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));  // the lock goes with the open file
  path_.clear();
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

DWORD ReadPrivateFile(const std::string& path, std::size_t maxBytes, std::string& bytes) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return ERROR_CANT_ACCESS_FILE;  // the last component is a link
    return Win32ErrorFromErrno(errno);
  }
  struct stat st {};
  DWORD err = RegularFileAt(fd, st);
  if (err == ERROR_SUCCESS && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
    err = ERROR_ACCESS_DENIED;
  } else if (err == ERROR_SUCCESS && static_cast<unsigned long long>(st.st_size) > maxBytes) {
    err = ERROR_FILE_TOO_LARGE;
  }
  while (err == ERROR_SUCCESS) {
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Win32ErrorFromErrno(errno);
    } else if (n == 0) {
      break;
    } else if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
      err = ERROR_FILE_TOO_LARGE;  // grew while being read
    } else {
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (err != ERROR_SUCCESS) bytes.clear();
  return err;
}

DWORD MakePrivateFolder(const std::string& path, bool& narrowed) {
  narrowed = false;
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  const std::string parent = FolderOf(path);
  std::error_code ec;
  if (parent != path) std::filesystem::create_directories(parent, ec);
  if (ec) return Win32ErrorFromErrno(ec.value());
  const bool created = ::mkdir(path.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return Win32ErrorFromErrno(errno);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? ERROR_CANT_ACCESS_FILE : Win32ErrorFromErrno(errno);
  struct stat st {};
  DWORD err = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0) {
    err = Win32ErrorFromErrno(errno);
  } else if (st.st_uid != ::geteuid()) {
    err = ERROR_ACCESS_DENIED;
  } else if ((st.st_mode & 07777) != 0700) {
    // A new folder: the umask may have taken bits away. An old one: group or others may have
    // been let in, or the owner shut out.
    if (::fchmod(fd, 0700) != 0) {
      err = Win32ErrorFromErrno(errno);
    } else {
      narrowed = !created && (st.st_mode & 077) != 0;
    }
  }
  ::close(fd);
  return err;
}

std::string PrivateFileProblem(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "is missing";
    case ERROR_CANT_ACCESS_FILE: return "is not a regular file";
    case ERROR_ACCESS_DENIED: return "is not private (it must belong to this service's user, mode 0600 or stricter)";
    case ERROR_FILE_TOO_LARGE: return "is too large";
    default: return "cannot be read (error " + std::to_string(error) + ")";
  }
}

}  // namespace platform::win32
