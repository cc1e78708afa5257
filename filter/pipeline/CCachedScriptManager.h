// The cached-script manager: owns the five-character hash that versions the URLs of the
// scripts the service workers add to pages (CCachedScriptDecorator). The hash lives in the
// registry, HKEY_LOCAL_MACHINE "Software\Zorbane\Setup":
//   "CsmHash"             REG_SZ, exactly five characters; made from the local time and
//                         stored when missing or invalid, otherwise only ever read
//   "CsmRefreshInterval"  REG_DWORD, minutes between two reads of "CsmHash" (15 unless the
//                         value is 1 or more)
// so that an installer can change the hash while the web server runs.
//
// Threads: the web server's threads call Refresh at every authentication-complete
// notification while pre-processing reads the decoration at the same time. One thread at a
// time runs LoadOrCreateHash (the manager's lock); the decorator guards the hash itself. When
// nothing is due, Refresh costs one clock read and one comparison.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/CCritSec.h"
#include "filter/pipeline/CCachedScriptDecorator.h"
#include "platform/win32/Types.h"

class CCachedScriptManager {
 public:
  // Where time comes from. `now`: seconds on a clock that only moves forward (the interval
  // is measured with it); `local`: the local time for a new hash, false when it cannot be had.
  struct Clock {
    std::function<std::int64_t()> now;
    std::function<bool(ScriptHashTime&)> local;
  };
  // The process's monotonic clock and local time.
  static Clock SystemClock();

  static constexpr const char* kKey = "Software\\Zorbane\\Setup";
  static constexpr const char* kHashValue = "CsmHash";
  static constexpr const char* kIntervalValue = "CsmRefreshInterval";
  static constexpr std::int32_t kDefaultIntervalMinutes = 15;

  explicit CCachedScriptManager(Clock clock = SystemClock());
  virtual ~CCachedScriptManager();
  CCachedScriptManager(const CCachedScriptManager&) = delete;
  CCachedScriptManager& operator=(const CCachedScriptManager&) = delete;

  // Once, at the filter's start: the last read is now; LoadOrCreateHash; the interval is read;
  // initialised. Returns LoadOrCreateHash's Win32 code (0 on success).
  virtual DWORD Init();
  // When more whole minutes than the interval have passed since the last read (total
  // minutes): the last read becomes now, LoadOrCreateHash runs and the interval is read again;
  // returns LoadOrCreateHash's code. Otherwise 0 at once. One caller wins a due refresh; the
  // others go on with the current hash. `created` (may be null) as for LoadOrCreateHash, 0
  // when nothing was due.
  virtual DWORD Refresh(int* created);

  // Under the manager's lock: reads "CsmHash"; a REG_SZ or REG_EXPAND_SZ value of exactly five
  // characters becomes the decorator's hash. Anything else (missing, longer, shorter, another
  // type) is replaced: a new hash (CreateHash) is stored as REG_SZ and, when that write
  // succeeds, becomes the decorator's hash with *created = 1. A key that cannot be opened for
  // reading returns its error and changes nothing; a failed write leaves the decorator's hash.
  // Returns the last registry error (0 on success). `created` may be null.
  DWORD LoadOrCreateHash(int* created);
  // A five-character hash of the local time now (MakeScriptHash); "AAAAA" without one.
  std::string CreateHash();

  // The decoration, H and P ("COOHBzb_"), and the decorator's own operations.
  std::string GetDecoration() { return m_Decorator.GetDecoration(); }
  std::string StripHash(const std::string& name) { return m_Decorator.StripHash(name); }
  std::string RemoveDecoratedFolder(const std::string& url) { return m_Decorator.RemoveDecoratedFolder(url); }
  CCachedScriptDecorator& Decorator() { return m_Decorator; }

  std::int32_t RefreshIntervalMinutes() const { return m_nRefreshInterval.load(std::memory_order_relaxed); }
  bool IsInitialized() const { return m_bInitialized.load(std::memory_order_acquire); }

 private:
  // "CsmRefreshInterval" when it is a REG_DWORD of 1 or more; otherwise the interval stays.
  void ReadRefreshInterval();

  Clock m_Clock;
  CCachedScriptDecorator m_Decorator;
  CCritSec m_Lock;  // serialises LoadOrCreateHash; taken before the decorator's lock
  std::atomic<std::int64_t> m_nLastRead{0};  // m_Clock.now() of the last read
  std::atomic<std::int32_t> m_nRefreshInterval{kDefaultIntervalMinutes};
  std::atomic<bool> m_bInitialized{false};
};

// The one manager of the process, made on first use (never null) and kept until exit.
CCachedScriptManager* GetCachedScriptManager();
