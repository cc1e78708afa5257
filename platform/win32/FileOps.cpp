#include "platform/win32/FileOps.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// Opens `name` under `parent` as a folder without following a link.
int OpenFolderAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
  int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  int fd = -1;
  if (DWORD err = OpenNamedFolder(folder, fd); err != ERROR_SUCCESS) return err;
  allRemoved = RemoveInside(fd, includeSubFolders);
  ::close(fd);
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
  if (path.empty() || chunkSize == 0 || !transform) return ERROR_INVALID_PARAMETER;
  int in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    DWORD err = S_ISREG(st.st_mode) ? ErrnoToWin32(errno) : ERROR_ACCESS_DENIED;
    ::close(in);
    return err;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) {
    ::close(in);
    return ERROR_SUCCESS;
  }
  std::vector<std::uint8_t> chunk(chunkSize);
  const DWORD result = ReplaceFileWhole(path, st.st_mode & 07777, [&](WholeFileWriter& out) -> DWORD {
    std::uint64_t position = 0;
    for (;;) {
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
