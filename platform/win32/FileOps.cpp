#include "platform/win32/FileOps.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "platform/win32/WholeFile.h"

namespace platform::win32 {
namespace {

EntryKind KindOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  return EntryKind::Other;
}

DWORD ErrnoToWin32(int err) {
  if (err == ELOOP) return ERROR_BAD_PATHNAME;  // a link where a folder was expected
  if (err == ENOENT) return ERROR_FILE_NOT_FOUND;
  return Win32ErrorFromErrno(err);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Opens `name` under `parent` as a folder without following a link. When `name` is a link,
// errno is ELOOP (the kernel says ENOTDIR for O_DIRECTORY | O_NOFOLLOW on a link).
int OpenFolderAt(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
    else errno = ENOTDIR;
  }
  return fd;
}

// Opens the folder `path` one step at a time from "/" (or from the current folder for a
// relative path), each step with O_NOFOLLOW: a link anywhere on the path, the last step
// included, fails with ELOOP, so nothing beyond the named path is ever reached through a
// link. With `create`, missing folders are made on the way (mode 0777 less the umask).
// The descriptor is the caller's to close; -1 with errno on failure.
int OpenFolderPath(const std::string& path, bool create) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  int fd = ::open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string::size_type start = 0;
  while (fd >= 0 && start < path.size()) {
    std::string::size_type slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string step = path.substr(start, slash - start);
    start = slash + 1;
    if (step.empty() || step == ".") continue;
    int next = OpenFolderAt(fd, step.c_str());
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd, step.c_str(), 0777) == 0 || errno == EEXIST) next = OpenFolderAt(fd, step.c_str());
    }
    const int err = errno;
    ::close(fd);
    fd = next;
    errno = err;
  }
  return fd;
}

// Opens the folder `path` names, itself: trailing separators are dropped first, as "link/"
// makes the kernel follow the link in spite of O_NOFOLLOW. A link is refused with
// ERROR_BAD_PATHNAME (the kernel reports ENOTDIR for a link opened with O_DIRECTORY).
DWORD OpenNamedFolder(const std::string& path, int& fd) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  fd = OpenFolderAt(AT_FDCWD, trimmed.c_str());
  if (fd >= 0) return ERROR_SUCCESS;
  const int err = errno;
  struct stat st {};
  if (err == ENOTDIR && ::lstat(trimmed.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return ERROR_BAD_PATHNAME;
  return ErrnoToWin32(err);
}

// Entries of the open folder `fd` (which the call takes over).
DWORD ReadEntries(int fd, std::vector<FolderEntry>& entries) {
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    int err = errno;
    ::close(fd);
    return ErrnoToWin32(err);
  }
  int dfd = ::dirfd(dir.get());
  errno = 0;
  while (struct dirent* e = ::readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    FolderEntry entry;
    entry.name = e->d_name;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.kind = KindOf(st);
      if (entry.kind == EntryKind::File) entry.size = static_cast<std::uint64_t>(st.st_size);
    } else if (errno == ENOENT) {
      errno = 0;
      continue;  // vanished meanwhile
    }
    entries.push_back(std::move(entry));
    errno = 0;
  }
  return errno ? ErrnoToWin32(errno) : ERROR_SUCCESS;
}

// Removes everything inside the open folder `fd` (not taken over). False when anything
// could not be removed.
bool RemoveInside(int fd, bool includeSubFolders) {
  int copy = ::dup(fd);
  if (copy < 0) return false;
  std::vector<FolderEntry> entries;
  if (ReadEntries(copy, entries) != ERROR_SUCCESS) return false;
  bool ok = true;
  for (const FolderEntry& entry : entries) {
    if (entry.kind == EntryKind::Folder) {
      if (!includeSubFolders) continue;
      int sub = OpenFolderAt(fd, entry.name.c_str());
      if (sub < 0) {
        if (errno != ENOENT) ok = false;
        continue;
      }
      bool inner = RemoveInside(sub, true);
      ::close(sub);
      if (!inner) ok = false;
      if (::unlinkat(fd, entry.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
    } else {
      if (::unlinkat(fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) ok = false;
    }
  }
  return ok;
}

// Splits a path into its parent folder and last name ("a/b/c" -> "a/b", "c").
void SplitPath(const std::string& path, std::string& parent, std::string& name) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string::size_type slash = trimmed.rfind('/');
  if (slash == std::string::npos) {
    parent = ".";
    name = trimmed;
  } else {
    parent = slash == 0 ? "/" : trimmed.substr(0, slash);
    name = trimmed.substr(slash + 1);
  }
}

// Closes a descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A link where the copy would read or write: refused, nothing is written.
bool IsLinkAt(int folder, const char* name) {
  struct stat st {};
  return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Copies the regular file `name` of the open folder `from` to `targetName` of the open folder
// `to`, replacing what is there whole. The file is written through the descriptor's own path
// (/proc/self/fd/N), so the folder it lands in is the one opened, whatever happens to the
// path meanwhile; a link swapped in at the target is replaced, never written through.
DWORD CopyFileAt(int from, const std::string& name, int to, const std::string& targetName) {
  Fd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in.ok()) return errno == ELOOP ? ERROR_BAD_PATHNAME : ErrnoToWin32(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return ErrnoToWin32(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;  // a FIFO or device is never read
  if (IsLinkAt(to, targetName.c_str())) return ERROR_BAD_PATHNAME;
  const std::string target = "/proc/self/fd/" + std::to_string(to) + "/" + targetName;
  return ReplaceFileWhole(target, st.st_mode & 0777, [&in](WholeFileWriter& out) {
    char chunk[65536];
    while (true) {
      const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoToWin32(errno);
      if (n == 0) return static_cast<DWORD>(ERROR_SUCCESS);
      const DWORD err = out.Write(chunk, static_cast<std::size_t>(n));
      if (err != ERROR_SUCCESS) return err;
    }
  });
}

// Identity of a folder, so a copy never descends into the copy it is making.
struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Copies what the open folder `from` holds into the open folder `to`: files and folders,
// links and other entries skipped; a folder that is `skip` (the copy's own top folder, when
// it lies inside the source) is not entered. The walk goes on after a failure and returns
// the first one.
DWORD CopyFolderAt(int from, int to, const FolderId& skip) {
  int copy = ::dup(from);
  if (copy < 0) return ErrnoToWin32(errno);
  std::vector<FolderEntry> entries;
  DWORD result = ReadEntries(copy, entries);
  for (const FolderEntry& entry : entries) {
    DWORD err = ERROR_SUCCESS;
    if (entry.kind == EntryKind::File) {
      err = CopyFileAt(from, entry.name, to, entry.name);
    } else if (entry.kind == EntryKind::Folder) {
      Fd source(OpenFolderAt(from, entry.name.c_str()));
      struct stat st {};
      if (!source.ok()) {
        err = ErrnoToWin32(errno);
      } else if (::fstat(source.get(), &st) == 0 && st.st_dev == skip.dev && st.st_ino == skip.ino) {
        continue;
      } else if (::mkdirat(to, entry.name.c_str(), 0777) != 0 && errno != EEXIST) {
        err = ErrnoToWin32(errno);
      } else {
        Fd target(OpenFolderAt(to, entry.name.c_str()));
        err = target.ok() ? CopyFolderAt(source.get(), target.get(), skip) : ErrnoToWin32(errno);
      }
    }
    if (result == ERROR_SUCCESS) result = err;
  }
  return result;
}

}  // namespace

DWORD EntryKindOf(const std::string& path, EntryKind& kind) {
  struct stat st {};
  if (path.empty()) return ERROR_FILE_NOT_FOUND;
  if (::lstat(path.c_str(), &st) != 0) return ErrnoToWin32(errno);
  kind = KindOf(st);
  return ERROR_SUCCESS;
}

DWORD ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  int fd = -1;
  if (DWORD err = OpenNamedFolder(folder, fd); err != ERROR_SUCCESS) return err;
  return ReadEntries(fd, entries);
}

DWORD RemoveTree(const std::string& path) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  std::string parent, name;
  SplitPath(path, parent, name);
  if (name.empty() || name == "." || name == "..") return ERROR_INVALID_PARAMETER;
  int parentFd = OpenFolderPath(parent, false);
  if (parentFd < 0) return ErrnoToWin32(errno);
  DWORD result = ERROR_SUCCESS;
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    result = ErrnoToWin32(errno);
  } else if (S_ISDIR(st.st_mode)) {
    int fd = OpenFolderAt(parentFd, name.c_str());
    if (fd < 0) {
      result = ErrnoToWin32(errno);
    } else {
      bool inside = RemoveInside(fd, true);
      ::close(fd);
      if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) {
        result = inside ? ErrnoToWin32(errno) : ERROR_DIR_NOT_EMPTY;
      }
    }
  } else if (::unlinkat(parentFd, name.c_str(), 0) != 0) {
    result = ErrnoToWin32(errno);
  }
  ::close(parentFd);
  return result;
}

DWORD RemoveFolderContents(const std::string& folder, bool includeSubFolders, bool& allRemoved) {
  allRemoved = true;
  int fd = OpenFolderPath(folder, false);
  if (fd < 0) return ErrnoToWin32(errno);
  allRemoved = RemoveInside(fd, includeSubFolders);
  ::close(fd);
  return ERROR_SUCCESS;
}

DWORD MakeFolderPath(const std::string& path) {
  Fd fd(OpenFolderPath(path, true));
  return fd.ok() ? ERROR_SUCCESS : ErrnoToWin32(errno);
}

DWORD MakeNewFolder(const std::string& path) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  std::string parent, name;
  SplitPath(path, parent, name);
  if (name.empty() || name == "." || name == "..") return ERROR_INVALID_PARAMETER;
  Fd parentFd(OpenFolderPath(parent, false));
  if (!parentFd.ok()) return ErrnoToWin32(errno);
  if (::mkdirat(parentFd.get(), name.c_str(), 0777) != 0) {
    return errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrnoToWin32(errno);
  }
  return ERROR_SUCCESS;
}

DWORD CopyTree(const std::string& source, const std::string& target) {
  std::string sourceParent, sourceName, targetParent, targetName;
  SplitPath(source, sourceParent, sourceName);
  SplitPath(target, targetParent, targetName);
  for (const std::string* name : {&sourceName, &targetName}) {
    if (name->empty() || *name == "." || *name == ".." || *name == "/") return ERROR_INVALID_PARAMETER;
  }
  Fd from(OpenFolderPath(sourceParent, false));
  if (!from.ok()) return ErrnoToWin32(errno);
  Fd to(OpenFolderPath(targetParent, false));
  if (!to.ok()) return ErrnoToWin32(errno);
  struct stat st {};
  if (::fstatat(from.get(), sourceName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoToWin32(errno);
  if (S_ISLNK(st.st_mode)) return ERROR_BAD_PATHNAME;
  if (S_ISREG(st.st_mode)) return CopyFileAt(from.get(), sourceName, to.get(), targetName);
  if (!S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
  Fd sourceFolder(OpenFolderAt(from.get(), sourceName.c_str()));
  if (!sourceFolder.ok()) return ErrnoToWin32(errno);
  if (::mkdirat(to.get(), targetName.c_str(), 0777) != 0 && errno != EEXIST) return ErrnoToWin32(errno);
  Fd targetFolder(OpenFolderAt(to.get(), targetName.c_str()));
  if (!targetFolder.ok()) return ErrnoToWin32(errno);
  FolderId self;
  if (::fstat(targetFolder.get(), &st) != 0) return ErrnoToWin32(errno);
  self.dev = st.st_dev;
  self.ino = st.st_ino;
  return CopyFolderAt(sourceFolder.get(), targetFolder.get(), self);
}

DWORD OpenFileForReading(const std::string& path, int& fd) {
  fd = -1;
  std::string parent, name;
  SplitPath(path, parent, name);
  if (name.empty() || name == "." || name == ".." || name == "/") return ERROR_ACCESS_DENIED;
  Fd folder(OpenFolderPath(parent, false));
  if (!folder.ok()) return ErrnoToWin32(errno);
  int opened = ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) return ErrnoToWin32(errno);  // ELOOP: the file itself is a link
  struct stat st {};
  if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(opened);
    return ERROR_ACCESS_DENIED;
  }
  fd = opened;
  return ERROR_SUCCESS;
}

DWORD TouchLastWriteTime(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP || errno == EISDIR) return ERROR_ACCESS_DENIED;
    return ErrnoToWin32(errno);
  }
  struct stat st {};
  DWORD result = ERROR_SUCCESS;
  if (::fstat(fd, &st) != 0) {
    result = ErrnoToWin32(errno);
  } else if (!S_ISREG(st.st_mode)) {
    result = ERROR_ACCESS_DENIED;
  } else {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // last access stays
    times[1].tv_sec = 0;
    times[1].tv_nsec = UTIME_NOW;
    if (::futimens(fd, times) != 0) result = ErrnoToWin32(errno);
  }
  ::close(fd);
  return result;
}

DWORD LastWriteTime(const std::string& path, std::uint64_t& fileTime) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return path.empty() ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno);
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  fileTime = (static_cast<std::uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
             static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 100;
  return ERROR_SUCCESS;
}

DWORD DeviceAvailableBytes(const std::string& path, std::uint64_t& available) {
  struct statvfs vfs {};
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  if (::statvfs(path.c_str(), &vfs) != 0) return ErrnoToWin32(errno);
  available = static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
  return ERROR_SUCCESS;
}

}  // namespace platform::win32

namespace platform::win32 {
namespace {

DWORD ReadFull(int fd, std::uint8_t* data, std::size_t want, std::size_t& got) {
  got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, data + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoToWin32(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD TransformFile(const std::string& path, std::size_t chunkSize, ChunkTransform transform, void* context) {
  return TransformFileTo(path, path, chunkSize, transform, context);
}

DWORD TransformFileTo(const std::string& source, const std::string& target, std::size_t chunkSize,
                      ChunkTransform transform, void* context) {
  if (source.empty() || target.empty() || chunkSize == 0 || !transform) return ERROR_INVALID_PARAMETER;
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    DWORD err = S_ISREG(st.st_mode) ? ErrnoToWin32(errno) : ERROR_ACCESS_DENIED;
    ::close(in);
    return err;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0 && source == target) {
    ::close(in);
    return ERROR_SUCCESS;
  }
  std::vector<std::uint8_t> chunk(chunkSize);
  const DWORD result = ReplaceFileWhole(target, st.st_mode & 07777, [&](WholeFileWriter& out) -> DWORD {
    std::uint64_t position = 0;
    while (size != 0) {
      std::size_t got = 0;
      DWORD err = ReadFull(in, chunk.data(), chunkSize, got);
      if (err != ERROR_SUCCESS || got == 0) return err;
      position += got;
      const bool final = position >= size || got < chunkSize;
      err = transform(context, chunk.data(), got, final);
      if (err == ERROR_SUCCESS) err = out.Write(chunk.data(), got);
      if (err != ERROR_SUCCESS) return err;
      if (final) break;
    }
    // Bytes that appeared after the size was read would be left out: refuse rather than cut.
    std::size_t extra = 0;
    std::uint8_t probe;
    DWORD err = ReadFull(in, &probe, 1, extra);
    if (err == ERROR_SUCCESS && extra != 0) err = ERROR_SHARING_VIOLATION;
    return err;
  });
  ::close(in);
  return result;
}

}  // namespace platform::win32
