// The sinks that store the trace lines: the circular log file, the circular shared-memory log
// and the error log. All take LogControl's lock around their work and store nothing while the
// record has no lock; the file and shared sinks store only while the mode has LOG_MODE_STORE
// and the maximum log size exceeds the wrap position. Every failure is silent: the text is
// dropped and the next text tries again. One exception: an existing shared region that is not
// this service's (another user or group owns it, or others may use it) is refused and
// reported once per process as an error event (quodeck::WriteEventText).
//
// Layouts (read by an outside log viewer, fixed byte for byte):
// - Circular log file at the log path: bytes 0-99 are left alone; lines (the time prefix and
//   the text) start at offset 100; when the file is full, writing goes on at the wrap
//   position + 1. The file is never truncated.
// - Shared view, a shared-memory region named after the log path's file name: a 100-byte
//   header "%d, %d, %d, %d" (write position, high-water mark, wrap position, size) padded
//   with blanks, then entries (prefix, product tag, text, one blank). Region mode 0660.
// - Error log at the log path (default <root>/var/LogError.txt): appended
//   "\n\n ****  <ctime text> <text>" with every LF stored as CR LF; opened without
//   following a symlink, created with mode 0600 (an existing one is narrowed to it).
// Every file the sinks open at the log path must be a regular file: a link, FIFO or device
// there is refused at once (never waited on) and the text is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32/LogFileIo.h"

// The line prefix every stored line starts with:
// "\r\n%04u/%02u/%02u %02u:%02u:%02u.%03u %4X " (local time, thread id in hex), at most 257
// characters, written into `buffer` (259 bytes). Returns its length.
int FormatLogPrefix(char* buffer);

void WriteLogFile(const char* text);
void WriteLogShared(const char* text);
void WriteErrorLog(const char* text);

// The shared-memory log's region called `name` (see SharedLogName): opened when it exists,
// else created with the maximum log size (mode 0660, zero-filled). `created` is true only
// when this call created it. Null on failure, with the Win32 error in `*error` when asked
// (ERROR_ACCESS_DENIED for a region that is not the service's own).
std::unique_ptr<platform::win32::SharedMemory> OpenSharedLogMapping(const std::string& name, bool& created,
                                                                    DWORD* error = nullptr);

// Stores what is pending: the owner's shared view is copied to the log path (up to its first
// zero byte) and unmapped; gathered lines of the file sink are written at the file's current
// position and flushed. Runs at process exit without the lock.
void FlushLog();
// FlushLog, then closes the log file and the shared region; a later text opens them again.
void CloseLog();

// The header of a shared view, parsed. Valid only when every number fits a mapping of
// `mappingSize` bytes: 100 < size <= mappingSize, 100 <= position, high-water mark <= size,
// 100 <= wrap < size. A header that does not fit is refused: nothing is written through it.
struct SharedLogHeader {
  std::int32_t position = 0;
  std::int32_t highWater = 0;
  std::int32_t wrap = 0;
  std::int32_t size = 0;

  // Reads the first 99 bytes of `header` as "%d, %d, %d, %d"; false (and `out` untouched)
  // when they do not hold four numbers in that layout or a number does not fit 32 bits.
  static bool Parse(const char* header, SharedLogHeader& out);
  bool FitsMapping(std::size_t mappingSize) const;
  // The 100 bytes of the header text, blank-padded, no terminator.
  std::string Format() const;
};

// The shared region's logical name for a log path: "Global\" + its file name (name and
// extension at most 255 characters each).
std::string SharedLogName(const std::string& logPath);

namespace logsinks::testing {
// Forgets the sinks' handles and buffers without writing anything, for a test that starts
// over. A forked child passes true: it must not unmap or remove its parent's region.
void Reset(bool abandonShared = false);
// The file sink's next batch offset.
std::int64_t FileWritePosition();
}  // namespace logsinks::testing
