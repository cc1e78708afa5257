// The memory budget of the office helpers of one process. A helper runs under an address-space
// cap (setrlimit), the most it can ever come to use; a hostile document can drive it there. So
// a helper is started only with a reservation of its whole cap, held for the helper's life, and
// the caps of the helpers alive never add up to more than the budget, whatever they read: the
// server cannot be run out of memory by its helpers, only a conversion is refused.
//
//   HelperBudget budget(PhysicalMemoryBytes() / 2);
//   auto held = budget.Reserve(cap, std::chrono::steady_clock::now() + std::chrono::seconds(15));
//   if (!held) ... fail the conversion (no room); else start the helper with `cap` and keep
//   `held` until the helper has ended (killed and reaped).
//
// The rules:
// - Reserve(bytes, deadline) grants at once when the reservations alive plus `bytes` fit in the
//   budget. Otherwise it waits for room until `deadline` (steady clock; a past deadline: no wait)
//   and answers none when there is still none: it never waits beyond the deadline. A request of
//   0 bytes, or of more than the whole budget, is refused at once (no release can make room).
// - A reservation gives its bytes back when it is destroyed or Release()d (once; moving it moves
//   the duty), and that wakes the waiters.
// - A request that finds no room wants room back: every reservation alive at that moment is
//   Wanted() from then on. A resident helper that merely sits idle holds its reservation
//   for good, so its owner should end it (and release) at its next chance, rather than keep
//   other threads' conversions out.
// - SetBudget changes the budget for the requests that follow; reservations already granted
//   stay valid (the total may stay above a lowered budget until they end).
//
// Thread-safe. The budget must outlive its reservations. Lock order: the budget's lock is the
// innermost; nothing is called while it is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace quodeck::office {

class HelperBudget {
 public:
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();  // Release()

    std::uint64_t Bytes() const { return bytes_; }  // 0 once released
    // A request found no room after this reservation was granted.
    bool Wanted() const;
    void Release();

   private:
    friend class HelperBudget;
    Reservation(HelperBudget* budget, std::uint64_t bytes, std::uint64_t generation)
        : budget_(budget), bytes_(bytes), generation_(generation) {}
    HelperBudget* budget_;
    std::uint64_t bytes_;
    std::uint64_t generation_;  // the budget's want count when granted
  };

  explicit HelperBudget(std::uint64_t budgetBytes) : budget_(budgetBytes) {}
  HelperBudget(const HelperBudget&) = delete;
  HelperBudget& operator=(const HelperBudget&) = delete;

  std::optional<Reservation> Reserve(std::uint64_t bytes, std::chrono::steady_clock::time_point deadline);
  void SetBudget(std::uint64_t budgetBytes);
  std::uint64_t Budget() const;
  std::uint64_t Reserved() const;

 private:
  void Give(std::uint64_t bytes);

  mutable std::mutex lock_;
  std::condition_variable room_;
  std::uint64_t budget_;
  std::uint64_t reserved_ = 0;
  std::uint64_t wants_ = 0;  // how many times a request found no room
};

}  // namespace quodeck::office
