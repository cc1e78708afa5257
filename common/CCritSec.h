// Locks. Every lock of the system is a CCritSec, the one implementation of the abstract lock
// CSync, and almost every lock is taken through the scoped CSyncLock.
//
// CCritSec is NOT re-entrant: the held flag is a flag, not a count. A thread never locks a
// CCritSec it already holds, and every Lock is paired with exactly one Unlock before the same
// object is locked again. The held flag is written only by the holder (set after entering,
// cleared before leaving) and read without the lock by TryLock and IsLocked of other threads:
// IsLocked tells whether SOME thread holds the lock, not whether the caller does.
//
// CSync extends the lock that crosses module boundaries (abi/ISync.h): any CSync may stand in a
// log control record, and CSyncLock takes any ISync, the logging library's locks included.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "abi/ISync.h"

class CSync : public ISync {
 public:
  ~CSync() override {}
  CSync(const CSync&) = delete;
  CSync& operator=(const CSync&) = delete;

  // Blocks until the lock is taken. Never called by the current holder.
  void Lock() override = 0;
  // Releases the lock; does nothing when the held flag is clear (a free lock, or a second
  // Unlock after one Lock).
  void Unlock() override = 0;
  // Takes the lock when free without blocking; non-zero when taken. A held lock gives 0 at
  // once, also on the holder's own thread.
  std::int32_t TryLock() override = 0;
  // The held flag: non-zero while any thread holds the lock.
  virtual std::int32_t IsLocked() { return m_held.load(std::memory_order_acquire); }
  // Initialises with a spin count; returns a Win32 error (0 success). A count of 0 or less
  // initialises without spinning.
  virtual std::int32_t Init(std::int32_t spinCount) = 0;
  // Initialises without a spin count; returns 0.
  virtual std::int32_t Init() = 0;
  // Tears down; returns 0.
  virtual std::int32_t Term() = 0;

 protected:
  CSync() = default;
  // 0 free, non-zero held.
  std::atomic<std::int32_t> m_held{0};
};

// A critical section over std::mutex. The object is ready at construction; Init/Term exist for
// callers that re-initialise an idle lock and must not be used on a held or contended one. A
// spin count is accepted and has no effect (the mutex spins as the runtime sees fit).
class CCritSec : public CSync {
 public:
  CCritSec() = default;
  ~CCritSec() override = default;

  void Lock() override;
  void Unlock() override;
  std::int32_t TryLock() override;
  std::int32_t Init(std::int32_t spinCount) override;
  std::int32_t Init() override;
  std::int32_t Term() override;

 private:
  std::mutex m_cs;
};

// Scoped lock on the stack: locks at construction, unlocks at scope exit unless released early.
class CSyncLock {
 public:
  explicit CSyncLock(ISync& lock) : m_lock(&lock), m_held(false) {
    m_lock->Lock();
    m_held = true;
  }
  ~CSyncLock() {
    if (m_held) m_lock->Unlock();
  }
  CSyncLock(const CSyncLock&) = delete;
  CSyncLock& operator=(const CSyncLock&) = delete;

  // Early release; the destructor then does nothing. A second call does nothing.
  void Unlock() {
    if (m_held) {
      m_lock->Unlock();
      m_held = false;
    }
  }
  bool IsHeld() const { return m_held; }

 private:
  ISync* m_lock;  // not owned
  bool m_held;
};
