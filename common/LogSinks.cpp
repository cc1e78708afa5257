#include "common/LogSinks.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/CCritSec.h"
#include "common/EventWriter.h"
#include "common/LogControl.h"
#include "platform/win32/Clock.h"
#include "platform/win32/Debug.h"
#include "platform/win32/Errors.h"
#include "platform/win32/ModulePath.h"
#include "platform/win32/LogFileIo.h"

namespace {

using platform::win32::LogFile;
using platform::win32::SharedMemory;

constexpr std::size_t kBatchSize = 51200;
constexpr std::int32_t kHeaderSize = 100;
constexpr unsigned kLogFileMode = 0640;
constexpr unsigned kErrorLogMode = 0600;

// The sinks' process-wide state. Touched only under LogControl's lock, except by FlushLog and
// CloseLog at exit. Its destruction at exit is CloseLog.
struct SinkState {
  // File sink.
  std::unique_ptr<LogFile> file;
  std::string gather;
  std::int64_t filePosition = 0;
  // Shared-memory sink.
  std::unique_ptr<SharedMemory> shared;
  std::int32_t sharedPosition = 0;
  std::int32_t sharedHighWater = 0;
  bool sharedRefusalReported = false;  // a refused region is reported once, not per line
  // Error log.
  bool errorLogFirstCall = true;

  ~SinkState() {
    try {
      CloseLog();
    } catch (...) {
    }
  }
};

SinkState& State() {
  static SinkState state;
  return state;
}

// Common entry of the sinks: the message-box stand-in, then whether the circular sinks store.
bool CircularSinkStores(const char* text) {
  std::int32_t mode = LogControl.mode.load();
  if (mode & LOG_MODE_MESSAGE_BOX) platform::win32::ShowMessageLine("Error", text);
  return (mode & LOG_MODE_STORE) != 0 && GetMaxLogSize() > GetWrapPosition();
}

std::string CtimeText() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME now;
  GetLocalTime(&now);
  char text[64];
  std::snprintf(text, sizeof text, "%.3s %.3s%3u %.2u:%.2u:%.2u %u\n", kDays[now.wDayOfWeek % 7],
                kMonths[(now.wMonth + 11) % 12], unsigned{now.wDay}, unsigned{now.wHour}, unsigned{now.wMinute},
                unsigned{now.wSecond}, unsigned{now.wYear});
  return text;
}

}  // namespace

bool SharedLogHeader::Parse(const char* header, SharedLogHeader& out) {
  // The "%d, %d, %d, %d" layout read as scanf reads it (blanks before each number, a sign, a
  // comma right after each of the first three numbers, anything after the fourth ignored),
  // but a number that does not fit 32 bits refuses the header instead of wrapping round.
  const char* p = header;
  const char* const end = header + kHeaderSize - 1;  // the first 99 bytes
  SharedLogHeader parsed;
  std::int32_t* const fields[] = {&parsed.position, &parsed.highWater, &parsed.wrap, &parsed.size};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != ',') return false;
      ++p;
    }
    while (p != end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (p != end && *p == '+' && p + 1 != end && *(p + 1) != '-') ++p;
    const std::from_chars_result read = std::from_chars(p, end, *fields[i]);
    if (read.ec != std::errc()) return false;
    p = read.ptr;
  }
  out = parsed;
  return true;
}

bool SharedLogHeader::FitsMapping(std::size_t mappingSize) const {
  return size > kHeaderSize && static_cast<std::size_t>(size) <= mappingSize && position >= kHeaderSize &&
         position <= size && highWater >= kHeaderSize && highWater <= size && wrap >= kHeaderSize && wrap < size;
}

std::string SharedLogHeader::Format() const {
  char text[kHeaderSize] = {};
  std::snprintf(text, 99, "%d, %d, %d, %d", position, highWater, wrap, size);
  std::string header(text);
  header.resize(kHeaderSize, ' ');
  return header;
}

std::string SharedLogName(const std::string& logPath) {
  std::string name = logPath;
  std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  return "Global\\" + stem.substr(0, 255) + extension.substr(0, 255);
}

std::unique_ptr<SharedMemory> OpenSharedLogMapping(const std::string& name, bool& created, DWORD* error) {
  created = false;
  DWORD failure = 0;
  std::unique_ptr<SharedMemory> region =
      SharedMemory::OpenOrCreate(name, static_cast<std::size_t>(GetMaxLogSize()), created, failure);
  if (error != nullptr) *error = region ? 0 : failure;
  return region;
}

int FormatLogPrefix(char* buffer) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  int length = std::snprintf(buffer, 258, "\r\n%04u/%02u/%02u %02u:%02u:%02u.%03u %4X ", unsigned{now.wYear},
                             unsigned{now.wMonth}, unsigned{now.wDay}, unsigned{now.wHour}, unsigned{now.wMinute},
                             unsigned{now.wSecond}, unsigned{now.wMilliseconds}, unsigned{GetCurrentThreadId()});
  if (length < 0) {
    buffer[0] = '\0';
    return 0;
  }
  return length > 257 ? 257 : length;
}

void WriteLogFile(const char* text) {
  ISync* lock = LogControl.lock.load();
  if (lock == nullptr || text == nullptr) return;
  CSyncLock guard(*lock);
  try {
    if (!CircularSinkStores(text)) return;
    SinkState& state = State();
    std::size_t length = std::strlen(text);
    bool batch = state.gather.size() + length + 259 >= kBatchSize;
    if (state.gather.capacity() < kBatchSize) state.gather.reserve(kBatchSize);
    if (!state.file) {
      std::string path = GetLogPath();
      DWORD error = 0;
      if (path.empty()) return;
      state.file = LogFile::Open(path, LogFile::OpenMode::kReadWriteKeep, kLogFileMode, error);
      if (!state.file) return;
    }
    if (batch) {
      if (state.filePosition >= GetMaxLogSize()) {
        std::int32_t wrap = GetWrapPosition();
        state.filePosition = wrap > 0 ? std::int64_t{wrap} + 1 : 1;
      } else if (state.filePosition == 0) {
        state.filePosition = kHeaderSize;
      }
    }
    char prefix[259];
    int prefixLength = FormatLogPrefix(prefix);
    if (!batch) {
      state.gather.append(prefix, prefixLength);
      state.gather.append(text, length);
      return;
    }
    if (!state.gather.empty()) {
      if (!state.file->WriteAt(state.filePosition, state.gather.data(), state.gather.size())) return;
      state.filePosition += static_cast<std::int64_t>(state.gather.size());
      state.gather.clear();
    }
    if (!state.file->WriteAt(state.filePosition, prefix, prefixLength)) return;
    state.filePosition += prefixLength;
    if (!state.file->WriteAt(state.filePosition, text, length)) return;
    state.filePosition += static_cast<std::int64_t>(length);
  } catch (...) {
    // A sink swallows its failures; the guard releases the lock.
  }
}

void WriteLogShared(const char* text) {
  ISync* lock = LogControl.lock.load();
  if (lock == nullptr || text == nullptr) return;
  CSyncLock guard(*lock);
  try {
    if (!CircularSinkStores(text)) return;
    SinkState& state = State();
    std::size_t length = std::strlen(text);
    if (!state.shared) {
      std::string path = GetLogPath();
      if (path.empty()) return;
      bool created = false;
      DWORD error = 0;
      const std::string name = SharedLogName(path);
      std::unique_ptr<SharedMemory> region = OpenSharedLogMapping(name, created, &error);
      if (!region) {
        // Not through the log: this is the log, and its lock is held.
        if (error == ERROR_ACCESS_DENIED && !state.sharedRefusalReported) {
          state.sharedRefusalReported = true;
          quodeck::WriteEventFormat(EVENTLOG_ERROR_TYPE,
                                    "The shared log region %s is refused: it must belong to this service's user and "
                                    "group and be closed to others. Nothing is logged there.",
                                    name.c_str());
        }
        return;
      }
      if (created) {
        std::int32_t size = GetMaxLogSize();
        char* view = region->Map(static_cast<std::size_t>(size));
        if (view == nullptr) return;  // the region goes with `region`; the next text tries again
        LogControl.owner.store(1);
        SharedLogHeader header{kHeaderSize, kHeaderSize, GetWrapPosition(), size};
        std::memcpy(view, header.Format().data(), kHeaderSize);
        state.sharedPosition = kHeaderSize;
        state.sharedHighWater = kHeaderSize;
      } else {
        char* first = region->Map(kHeaderSize);
        SharedLogHeader header;
        if (first == nullptr || !SharedLogHeader::Parse(first, header) || !header.FitsMapping(region->RegionSize())) {
          return;  // a header that does not fit this region is refused
        }
        if (region->Map(static_cast<std::size_t>(header.size)) == nullptr) return;
        SetMaxLogSize(header.size);
      }
      LogControl.view.store(region->View());
      state.shared = std::move(region);
    }
    char* view = state.shared->View();
    std::size_t viewSize = state.shared->ViewSize();

    // Continue where the last writer, in any process, stopped.
    SharedLogHeader header;
    if (!SharedLogHeader::Parse(view, header) || !header.FitsMapping(viewSize)) return;
    state.sharedPosition = header.position;
    state.sharedHighWater = header.highWater;
    SetMaxLogSize(header.size);
    SetWrapPosition(header.wrap);
    std::int32_t maxSize = header.size;
    std::int32_t wrap = header.wrap;

    if (std::int64_t{state.sharedPosition} + static_cast<std::int64_t>(length) + 257 >= maxSize) {
      state.sharedPosition = wrap;  // at least 100: the header is never overwritten
    }
    char prefix[259];
    int prefixLength = FormatLogPrefix(prefix);
    std::string tag = GetProductTag();
    std::int64_t entry = prefixLength + static_cast<std::int64_t>(tag.size()) + static_cast<std::int64_t>(length) + 1;
    if (state.sharedPosition + entry > maxSize) return;  // would run past the end of the view
    char* out = view + state.sharedPosition;
    std::memcpy(out, prefix, prefixLength);
    out += prefixLength;
    std::memcpy(out, tag.data(), tag.size());
    out += tag.size();
    std::memcpy(out, text, length);
    out += length;
    *out = ' ';
    state.sharedPosition += static_cast<std::int32_t>(entry);
    state.sharedHighWater = std::max(state.sharedHighWater, state.sharedPosition);

    SharedLogHeader updated{state.sharedPosition, state.sharedHighWater, wrap, maxSize};
    std::memcpy(view, updated.Format().data(), kHeaderSize);
  } catch (...) {
  }
}

void WriteErrorLog(const char* text) {
  ISync* lock = LogControl.lock.load();
  if (lock == nullptr || text == nullptr) return;
  CSyncLock guard(*lock);
  try {
    SinkState& state = State();
    if (state.errorLogFirstCall) {
      state.errorLogFirstCall = false;
      std::string module;
      if (platform::win32::FindLoadedModule("Convert", module)) {
        SetLogPath((std::filesystem::path(module).parent_path() / "ZB_Log.txt").string());
      }
    }
    std::int32_t mode = LogControl.mode.load();
    if (mode & LOG_MODE_MESSAGE_BOX) platform::win32::ShowMessageLine("Error", text);
    if (!(mode & LOG_MODE_STORE)) return;
    std::string path = GetLogPath();
    if (path.empty()) return;
    DWORD error = 0;
    std::unique_ptr<LogFile> file = LogFile::Open(path, LogFile::OpenMode::kAppend, kErrorLogMode, error);
    if (!file) return;
    std::string entry = "\n\n ****  " + CtimeText() + " " + text;
    std::string stored;  // text mode: each LF is stored as CR LF
    stored.reserve(entry.size() + 8);
    for (char c : entry) {
      if (c == '\n') stored += '\r';
      stored += c;
    }
    file->Append(stored.data(), stored.size());
  } catch (...) {
  }
}

void FlushLog() {
  SinkState& state = State();
  if (state.shared && LogControl.view.load() != nullptr) {
    if (LogControl.owner.load()) {
      std::string path = GetLogPath();
      DWORD error = 0;
      std::unique_ptr<LogFile> file =
          path.empty() ? nullptr : LogFile::Open(path, LogFile::OpenMode::kCreateTruncate, kLogFileMode, error);
      if (file) {
        const char* view = state.shared->View();
        const void* zero = std::memchr(view, 0, state.shared->ViewSize());
        std::size_t length = zero ? static_cast<const char*>(zero) - view : state.shared->ViewSize();
        file->WriteAt(0, view, length);
      }
    }
    state.shared->Unmap();
    LogControl.view.store(nullptr);
  }
  if (!state.gather.empty() && state.file) {
    if (state.file->WriteAt(state.filePosition, state.gather.data(), state.gather.size())) {
      state.file->Sync();
      state.gather.clear();
    }
  }
}

void CloseLog() {
  SinkState& state = State();
  if (!state.file && !state.shared) return;
  FlushLog();
  state.file.reset();
  state.shared.reset();
}

namespace logsinks::testing {

void Reset(bool abandonShared) {
  SinkState& state = State();
  state.file.reset();
  if (abandonShared) {
    (void)state.shared.release();  // a forked child leaves its parent's region alone
  } else {
    state.shared.reset();
  }
  state.gather.clear();
  state.filePosition = 0;
  state.sharedPosition = 0;
  state.sharedHighWater = 0;
  state.errorLogFirstCall = true;
  state.sharedRefusalReported = false;
  LogControl.view.store(nullptr);
  LogControl.owner.store(0);
}

std::int64_t FileWritePosition() { return State().filePosition; }

}  // namespace logsinks::testing
