#include "common/CCritSec.h"

void CCritSec::Lock() {
  m_cs.lock();
  m_held.store(1, std::memory_order_release);
}

void CCritSec::Unlock() {
  // Only the holder unlocks, so reading the flag here races with no writer.
  if (m_held.load(std::memory_order_acquire) == 0) return;
  m_held.store(0, std::memory_order_release);
  m_cs.unlock();
}

std::int32_t CCritSec::TryLock() {
  // A held lock answers 0 without touching the mutex: try_lock on a mutex the caller already
  // owns would be undefined behaviour.
  if (m_held.load(std::memory_order_acquire) != 0) return 0;
  // Answers whether THIS call took the lock. Reading the flag back after a failed try would
  // report another thread's hold as ours.
  if (!m_cs.try_lock()) return 0;
  m_held.store(1, std::memory_order_release);
  return 1;
}

std::int32_t CCritSec::Init(std::int32_t /*spinCount*/) { return 0; }

std::int32_t CCritSec::Init() { return 0; }

std::int32_t CCritSec::Term() { return 0; }
