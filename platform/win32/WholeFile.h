// The ways this system touches a file whole:
//
// ReplaceFileWhole: a settings file, a hive, a string table, a downloaded item or a secret is
// never written in place. The new bytes go to a temporary file in the same folder, created
// with its final mode (O_CREAT|O_EXCL|O_NOFOLLOW, so nobody can open it between creation and
// a later chmod), flushed to disk and renamed over the target: a reader sees the old file or
// the new one, never half of one. On any failure the temporary file is removed and the
// target is left as it was. A target that is a symbolic link is replaced by a regular file;
// the link's destination is never written.
//
// CreateFileWhole: the same for a file made once and never replaced (the per-install secret).
//
// CreateFileDurably, HeldFile: an empty file whose name must survive a crash (a mark), flushed
// before the call returns, or held while its flush runs elsewhere (below).
//
// ReplaceDerivedFileWhole: the same rename, without the flush, for data that can be made again
// (converted pages, a helper's work copy). A reader still never sees half of one while the
// system runs, but after a crash the file may be short, empty or missing: whoever keeps such
// files across a restart flushes them first (SyncFolderFiles) and trusts them only after that.
//
// ReadPrivateFile: a secret, a key or a password file is read only when it is what it claims
// to be: a regular file (a link, FIFO or device is refused, so a read never blocks), owned by
// the process's own user, with no access for group or others, and no larger than the caller's
// bound. Anything else is refused before a byte is read.
//
// Results are Win32 codes (ERROR_SUCCESS on success).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/win32/Types.h"

namespace platform::win32 {

// Handed to the fill callback of ReplaceFileWhole: appends bytes to the temporary file.
class WholeFileWriter {
 public:
  explicit WholeFileWriter(int fd) : fd_(fd) {}
  // ERROR_SUCCESS, or the write's Win32 error (the replacement then fails with it).
  DWORD Write(const void* data, std::size_t length);
  DWORD Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }
  std::size_t Written() const { return written_; }

 private:
  int fd_;
  std::size_t written_ = 0;
};

// Replaces `path` with what `fill` writes; `fill` returns ERROR_SUCCESS or the error that
// abandons the replacement (passed through as the result). `mode` is the new file's
// permission bits (0600 for anything private).
DWORD ReplaceFileWhole(const std::string& path, unsigned mode,
                       const std::function<DWORD(WholeFileWriter&)>& fill);
// The same with the bytes at hand.
DWORD ReplaceFileWhole(const std::string& path, std::string_view bytes, unsigned mode);
// As ReplaceFileWhole, but an entry already at `path` (of any kind, a link too) is kept: the
// new file takes the name only while it is free, else ERROR_FILE_EXISTS. Of two processes
// creating the same file at once, one wins whole and the other sees ERROR_FILE_EXISTS.
DWORD CreateFileWhole(const std::string& path, unsigned mode, const std::function<DWORD(WholeFileWriter&)>& fill);

// As ReplaceFileWhole(path, bytes, mode), but not flushed to disk (see ReplaceDerivedFileWhole
// above): one system call to the disk fewer per file.
DWORD ReplaceDerivedFileWhole(const std::string& path, std::string_view bytes, unsigned mode);
DWORD ReplaceDerivedFileWhole(const std::string& path, unsigned mode, const std::function<DWORD(WholeFileWriter&)>& fill);
// As CreateFileWhole, but not flushed to disk: for a copy of a document fetched for one
// conversion (a download, a share copy), which nothing trusts after a restart.
DWORD CreateDerivedFileWhole(const std::string& path, unsigned mode, const std::function<DWORD(WholeFileWriter&)>& fill);

// Flushes to disk every regular file directly in `folder`, then the folder's own entries, as
// one batch: the write-back of all files is started before the first wait, so the disk sees
// them together. Links and sub-folders are neither followed nor flushed. ERROR_SUCCESS, or the
// first failure's Win32 error (the other files are still flushed).
DWORD SyncFolderFiles(const std::string& folder);

// Creates the empty regular file `path` with `mode` (an existing file is kept as it is; a link
// there is refused with ERROR_CANT_ACCESS_FILE), and flushes it and its folder: once this
// returns ERROR_SUCCESS the name survives a crash.
DWORD CreateFileDurably(const std::string& path, unsigned mode);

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
  // holds it, waiting first for an earlier holder to let it go. On failure `out` holds nothing.
  static DWORD Create(const std::string& path, unsigned mode, HeldFile& out);

  // Flushes the file and then its folder to disk: once this returns ERROR_SUCCESS the file's
  // name survives a crash. ERROR_INVALID_HANDLE when nothing is held.
  DWORD Flush();

  // Closes the file, which drops the lock: the waiters go on. Nothing when nothing is held.
  void LetGo();

  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Returns once no HeldFile holds `path`: ERROR_SUCCESS. ERROR_FILE_NOT_FOUND (or
// ERROR_PATH_NOT_FOUND) at once when there is no file, ERROR_CANT_ACCESS_FILE for a link (never
// followed), or the open's or the lock's own error.
DWORD AwaitFileLetGo(const std::string& path);

// Reads the private file at `path` into `bytes` (cleared first). Refusals:
//   ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND  nothing there
//   ERROR_CANT_ACCESS_FILE  a link, or not a regular file
//   ERROR_ACCESS_DENIED     owned by another user, or group or others may read or write it
//   ERROR_FILE_TOO_LARGE    more than `maxBytes` (checked before and while reading)
// The open is non-blocking and never follows a link, so a FIFO planted there cannot hang it.
DWORD ReadPrivateFile(const std::string& path, std::size_t maxBytes, std::string& bytes);

// Makes `path` the folder that private files live in: only this process's user may list or
// enter it. A missing folder is created with mode 0700 (missing parents with the default
// mode). An existing folder of ours with any other mode is set to 0700; `narrowed` tells the
// caller (to report it) when group or others had access. A link or a non-folder there
// (ERROR_CANT_ACCESS_FILE) or a folder of another user (ERROR_ACCESS_DENIED) is refused and
// left as it is.
DWORD MakePrivateFolder(const std::string& path, bool& narrowed);

// What a ReadPrivateFile result says about the file, to follow its name in a message:
// "is missing", "is not a regular file", "is not private (it must belong to this service's
// user, mode 0600 or stricter)", "is too large", or "cannot be read (error N)".
std::string PrivateFileProblem(DWORD error);

}  // namespace platform::win32
