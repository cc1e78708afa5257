// A raw futex on a 32-bit atomic word: one thread sleeps until another changes the word and
// wakes it. Meant for a waiter that owns its word (nobody else sleeps on it): a wake then costs
// exactly one system call and reaches exactly that thread, and a wait goes to sleep at once.
// (std::atomic::wait spins and yields to the scheduler several times before it sleeps: system
// calls of their own, on every wait.)
#pragma once

#include <atomic>
#include <cstdint>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::sync {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

// Sleeps while `word` holds `expected`; returns at once when it does not. May also return
// early (a signal, a wake meant for an earlier wait): the caller re-checks its own condition
// and waits again.
inline void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes at most `count` threads sleeping on `word` (none sleeping: it wakes nobody). Store the
// new value first: a waiter that has not gone to sleep yet then sees it and does not sleep.
inline void FutexWake(std::atomic<std::uint32_t>& word, int count = 1) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace platform::sync
