// Files and named shared memory for the diagnostic log's sinks. Files are opened without
// following a symlink in the last path step and without blocking, and only a regular file is
// kept, so a link, FIFO or device planted at a log path is never written through or waited on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32/Types.h"

namespace platform::win32 {

class LogFile {
 public:
  enum class OpenMode {
    kReadWriteKeep,   // read/write, created when missing, content kept
    kAppend,          // append only, created when missing
    kCreateTruncate,  // write only, created anew (an existing file is emptied)
  };

  // Opens `path`; a new file gets `permissions` (exactly: the umask does not apply), and an
  // existing one that grants more than `permissions` is narrowed to them. Null with `error`
  // set (a Win32 code) on failure; ERROR_ACCESS_DENIED when the last step is a symlink or
  // anything but a regular file (a FIFO is refused at once, never waited on). kCreateTruncate
  // empties an existing file only after it was found to be a regular file.
  static std::unique_ptr<LogFile> Open(const std::string& path, OpenMode mode, unsigned permissions, DWORD& error);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes all `size` bytes at `offset` (kReadWriteKeep, kCreateTruncate) or at the end
  // (kAppend; `offset` ignored). False when not every byte was written.
  bool WriteAt(std::int64_t offset, const void* data, std::size_t size);
  bool Append(const void* data, std::size_t size) { return WriteAt(0, data, size); }
  // Flushes the file's system buffers to disk.
  bool Sync();

 private:
  LogFile(int fd, bool append) : fd_(fd), append_(append) {}
  int fd_;
  bool append_;
};

// A named shared-memory region (a POSIX shared-memory object) that several processes map.
// A new region is created with mode 0660 (owner and group only) and zero-filled. An existing
// region that anyone outside the owner and group may read or write, or that belongs to another
// user or group than this process's, is refused (ERROR_ACCESS_DENIED). The name is
// removed when the last process that opened it through this class closes it.
class SharedMemory {
 public:
  // Opens the region called `name` (a logical name such as "Global\LogError.txt"; characters
  // that cannot appear in a shared-memory name are replaced), or creates it with `size` bytes.
  // `created` tells which. Null with `error` set on failure.
  static std::unique_ptr<SharedMemory> OpenOrCreate(const std::string& name, std::size_t size, bool& created,
                                                    DWORD& error);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Size of the region itself; a view never exceeds it.
  std::size_t RegionSize() const;
  // Maps the first `length` bytes read-write, replacing an earlier view. Null when `length`
  // is 0 or larger than the region, or when mapping fails.
  char* Map(std::size_t length);
  void Unmap();
  char* View() const { return view_; }
  std::size_t ViewSize() const { return viewSize_; }

  // The shared-memory object name used for a logical name ("/Global.LogError.txt").
  static std::string ObjectName(const std::string& name);

 private:
  SharedMemory(int fd, std::string objectName) : fd_(fd), objectName_(std::move(objectName)) {}
  int fd_;
  std::string objectName_;
  char* view_ = nullptr;
  std::size_t viewSize_ = 0;
};

}  // namespace platform::win32
