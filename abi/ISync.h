// The lock as it crosses a module boundary: what a log control record's lock field points at
// (abi/LogControlRecord.h). The logging library hands out objects of its own with this
// interface; common's CSync derives from it, so every lock of the system is one too.
//
// The virtual slots, in order: destructor, Lock, Unlock, TryLock. A module that calls through
// a pointer it got from another module relies on that order: append, never reorder.
//
// Not re-entrant: a thread never locks an ISync it already holds, and every Lock is paired with
// exactly one Unlock.
#pragma once

#include <cstdint>

class ISync {
 public:
  virtual ~ISync() = default;
  // Blocks until the lock is taken. Never called by the current holder.
  virtual void Lock() = 0;
  // Releases the lock; does nothing when it is not held.
  virtual void Unlock() = 0;
  // Takes the lock when free without blocking; non-zero when taken. A held lock gives 0 at
  // once, also on the holder's own thread.
  virtual std::int32_t TryLock() = 0;

 protected:
  ISync() = default;
  ISync(const ISync&) = default;
  ISync& operator=(const ISync&) = default;
};
