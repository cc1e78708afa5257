#include "platform/win32/OpenBeneath.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace platform::win32 {

namespace {

// The kernel's own bound on the links of one path (ELOOP beyond it).
constexpr int kMaxLinks = 40;
// A ".." raced by a rename elsewhere makes openat2 answer EAGAIN: it is tried again this often.
constexpr int kRaceRetries = 4;
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Set once openat2 answered ENOSYS: every later open walks.
std::atomic<bool> g_noOpenat2{false};

// What an open that left the folder, or met too many links, answers.
DWORD RefusedOr(int error) {
  return error == EXDEV || error == ELOOP ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(error);
}

// Keeps `opened` when it is a regular file (its size in `size`, its identity in `identity`
// when set); closes it otherwise.
DWORD KeepRegular(int opened, int& fd, std::uint64_t& size, FileIdentity* identity) {
  struct stat st {};
  if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(opened);
    return ERROR_ACCESS_DENIED;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  if (identity != nullptr) *identity = IdentityOf(st);
  fd = opened;
  return ERROR_SUCCESS;
}

// Pushes the components of `path` so that the first is at the back ("" and "." dropped): read
// from the last one back.
void PushComponents(std::vector<std::string>& todo, std::string_view path) {
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.find_last_of('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view part = path.substr(begin, end - begin);
    if (!part.empty() && part != ".") todo.emplace_back(part);
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

}  // namespace

DWORD OpenFolderForBeneath(const std::string& path, int& fd) {
  fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
}

DWORD IdentityInFolder(const std::string& folderPath, std::string_view name, FileIdentity& identity) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return ERROR_ACCESS_DENIED;
  }
  std::string path;
  path.reserve(folderPath.size() + 1 + name.size());
  path.append(folderPath).append("/").append(name);
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Win32ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  identity = IdentityOf(st);
  return ERROR_SUCCESS;
}

// The two roads, with the identity asked for or not (null).
static DWORD WalkBeneath(int folderFd, std::string_view relative, int& fd, std::uint64_t& size, FileIdentity* identity);

static DWORD OpenBeneathImpl(int folderFd, std::string_view relative, int& fd, std::uint64_t& size, FileIdentity* identity) {
  fd = -1;
  if (relative.empty() || relative.front() == '/') return ERROR_ACCESS_DENIED;
  if (g_noOpenat2.load(std::memory_order_relaxed)) return WalkBeneath(folderFd, relative, fd, size, identity);
  const std::string path(relative);
  open_how how{};
  how.flags = kFileFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long opened = ::syscall(SYS_openat2, folderFd, path.c_str(), &how, sizeof how);
    if (opened >= 0) return KeepRegular(static_cast<int>(opened), fd, size, identity);
    const int error = errno;
    if (error == ENOSYS) {
      g_noOpenat2.store(true, std::memory_order_relaxed);
      return WalkBeneath(folderFd, relative, fd, size, identity);
    }
    if (error == EINTR) continue;
    if (error == EAGAIN && attempt < kRaceRetries) continue;
    return error == EAGAIN ? ERROR_ACCESS_DENIED : RefusedOr(error);
  }
}

static DWORD WalkBeneath(int folderFd, std::string_view relative, int& fd, std::uint64_t& size, FileIdentity* identity) {
  fd = -1;
  if (relative.empty() || relative.front() == '/') return ERROR_ACCESS_DENIED;
  std::vector<std::string> todo;  // the components still to walk, the next at the back
  PushComponents(todo, relative);
  std::vector<int> folders;  // the folders entered below `folderFd`, the current one at the back
  int links = 0;
  DWORD result = ERROR_ACCESS_DENIED;  // a path of only "." names the folder itself
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    const int at = folders.empty() ? folderFd : folders.back();
    if (name == "..") {
      if (folders.empty()) break;  // above the folder: refused
      ::close(folders.back());
      folders.pop_back();
      result = ERROR_ACCESS_DENIED;
      continue;
    }
    const bool last = todo.empty();
    const int flags = last ? kFileFlags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int opened = ::openat(at, name.c_str(), flags);
    if (opened >= 0) {
      if (last) {
        result = KeepRegular(opened, fd, size, identity);
      } else {
        folders.push_back(opened);
        result = ERROR_ACCESS_DENIED;  // a path that ends on a folder names no file
      }
      continue;
    }
    const int error = errno;
    // O_NOFOLLOW answers ELOOP for a link (ENOTDIR where a folder was asked for): a link is
    // followed by hand, its text walked in its place, from the folder it lies in.
    char target[PATH_MAX];
    const ssize_t length =
        error == ELOOP || error == ENOTDIR ? ::readlinkat(at, name.c_str(), target, sizeof target) : -1;
    if (length < 0) {
      result = error == ELOOP ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(error);
      break;
    }
    if (++links > kMaxLinks || static_cast<std::size_t>(length) >= sizeof target || length == 0 || target[0] == '/') {
      result = ERROR_ACCESS_DENIED;
      break;
    }
    PushComponents(todo, std::string_view(target, static_cast<std::size_t>(length)));
    result = ERROR_ACCESS_DENIED;
  }
  for (const int folder : folders) ::close(folder);
  if (result != ERROR_SUCCESS && fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  return result;
}

DWORD OpenBeneath(int folderFd, std::string_view relative, int& fd, std::uint64_t& size) {
  return OpenBeneathImpl(folderFd, relative, fd, size, nullptr);
}

DWORD OpenBeneath(int folderFd, std::string_view relative, int& fd, std::uint64_t& size, FileIdentity& identity) {
  return OpenBeneathImpl(folderFd, relative, fd, size, &identity);
}

DWORD OpenBeneathByComponents(int folderFd, std::string_view relative, int& fd, std::uint64_t& size) {
  return WalkBeneath(folderFd, relative, fd, size, nullptr);
}

DWORD OpenBeneathByComponents(int folderFd, std::string_view relative, int& fd, std::uint64_t& size,
                              FileIdentity& identity) {
  return WalkBeneath(folderFd, relative, fd, size, &identity);
}

}  // namespace platform::win32
