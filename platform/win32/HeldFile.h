// A file made and held while its flush to disk runs somewhere else, and a wait for anyone who
// must not go on before that flush has ended.
//
// The maker creates the file and takes an exclusive lock on it (an open-file-description lock,
// as LockFileEx's: owned by the open file, not by a thread or a process, and dropped when the
// file is closed), hands the held file to whoever flushes it, and that one lets it go after
// the flush. AwaitFileLetGo asks for a shared lock on the same file, which the kernel grants
// only once no exclusive one is held, and drops it at once: it returns when the file is let go
// (or was never held). The lock binds only those who ask for it; it keeps nobody from reading,
// writing or removing the file.
//
//   HeldFile mark;
//   if (HeldFile::Create(path, 0600, mark) == ERROR_SUCCESS)
//     post([mark = std::move(mark)]() mutable { mark.Flush(); mark.LetGo(); });
//   ... elsewhere, before writing what must come after the flush: AwaitFileLetGo(path);
//
// Results are Win32 codes (ERROR_SUCCESS on success).
#pragma once

#include <string>

#include "platform/win32/Types.h"

namespace platform::win32 {

class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() { LetGo(); }

  // Creates the empty regular file `path` with `mode` (an existing regular file is kept as it
  // is; a link or any other kind of file there is refused with ERROR_CANT_ACCESS_FILE) and
  // holds it, waiting first for an earlier holder to let it go. On
  // failure `out` holds nothing.
  static DWORD Create(const std::string& path, unsigned mode, HeldFile& out);

  // Flushes the file and then its folder to disk: once this returns ERROR_SUCCESS the file's
  // name survives a crash. ERROR_INVALID_HANDLE when nothing is held.
  DWORD Flush();

  // Closes the file, which drops the lock: the waiters go on. Nothing when nothing is held.
  void LetGo();

  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string folder_;
};

// Returns once no HeldFile holds `path`: ERROR_SUCCESS. ERROR_FILE_NOT_FOUND (or
// ERROR_PATH_NOT_FOUND) at once when there is no file, ERROR_CANT_ACCESS_FILE for a link (never
// followed), or the open's or the lock's own error.
DWORD AwaitFileLetGo(const std::string& path);

}  // namespace platform::win32
