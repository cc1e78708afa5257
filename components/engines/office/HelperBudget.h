// The memory budget of the office helpers of one process. A helper runs under an address-space
// cap (setrlimit), the most it can ever come to use; a hostile document can drive it there while
// the helper converts it. So a conversion holds a reservation of its helper's whole cap while the
// helper has the document, and the caps of the conversions under way never add up to more than
// the budget, whatever they read: the server cannot be run out of memory by its helpers, only a
// conversion is refused. A helper between documents holds no reservation (what it keeps resident
// then is bounded by the converter's restart of a helper that grew; OfficeConverter.h).
//
//   HelperBudget budget(PhysicalMemoryBytes() / 2);
//   auto held = budget.Reserve(cap, std::chrono::steady_clock::now() + std::chrono::seconds(15));
//   if (!held) ... fail the conversion (no room); else convert, and let `held` go when the
//   conversion has ended (its helper idle again, or killed and reaped).
//
// The rules:
// - Reserve(bytes, deadline) grants at once when the reservations alive plus `bytes` fit in the
//   budget. Otherwise it waits for room until `deadline` (steady clock; a past deadline: no wait)
//   and answers none when there is still none: it never waits beyond the deadline. A request of
//   0 bytes, or of more than the whole budget, is refused at once (no release can make room).
// - A reservation gives its bytes back when it is destroyed or Release()d (once; moving it moves
//   the duty), and that wakes the waiters.
// - SetBudget changes the budget for the requests that follow (and wakes the waiters);
//   reservations already granted stay valid (the total may stay above a lowered budget until
//   they end).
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
    void Release();

   private:
    friend class HelperBudget;
    Reservation(HelperBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    HelperBudget* budget_;
    std::uint64_t bytes_;
  };

  explicit HelperBudget(std::uint64_t budgetBytes) : budget_(budgetBytes) {}
  HelperBudget(const HelperBudget&) = delete;
  HelperBudget& operator=(const HelperBudget&) = delete;

  std::optional<Reservation> Reserve(std::uint64_t bytes, std::chrono::steady_clock::time_point deadline);
  void SetBudget(std::uint64_t budgetBytes);
  std::uint64_t Budget() const;
  std::uint64_t Reserved() const;
  // How many requests wait for room now.
  int Waiting() const;

 private:
  void Give(std::uint64_t bytes);

  mutable std::mutex lock_;
  std::condition_variable room_;
  std::uint64_t budget_;
  std::uint64_t reserved_ = 0;
  int waiting_ = 0;
};

}  // namespace quodeck::office
