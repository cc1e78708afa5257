/*
 * Passes one conversion's questions and its helper's processor time to the admission owner, under
 * the conversion's user and document. The constructor counts the conversion in and Close counts it
 * out; between the two, Spent adds up time until the owner says to give way. The ticket's lock
 * keeps closing and these calls apart, so no call reaches the owner once the ticket is closed.
 */
#include "extension/pipeline/ConversionTicket.h"

#include <chrono>
#include <utility>

namespace quodeck::extension {

// Quiet is asked in the initialiser list, before the body counts this conversion in, so the answer
// describes the user without it.
ConversionTicket::ConversionTicket(Admission& owner, std::string user, std::string document,
                                   std::function<bool()> giveWay)
    : owner_(owner),
      user_(std::move(user)),
      document_(std::move(document)),
      giveWay_(std::move(giveWay)),
      beganQuiet_(owner_.Quiet(user_)) {
  owner_.ConversionBegins(user_);
}

void ConversionTicket::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  // The exchange lets just the first call through, so the worker's Close followed by the
  // destructor's cannot count the conversion out twice.
  if (std::exchange(closed_, true)) return;
  owner_.ConversionEnds(user_);
  giveWay_ = nullptr;
}

HRESULT ConversionTicket::MayUseKept(BOOL* yes) {
  if (yes == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  if (closed_) {
    *yes = TRUE;
    return S_FALSE;
  }
  // A conversion that gave way holds no kept place, and its user runs long work: neither the
  // kept place nor the spare is for this view any more.
  *yes = !givenWay_ && owner_.Quiet(user_) ? TRUE : FALSE;
  return S_OK;
}

HRESULT ConversionTicket::MayUseSpare(BOOL* yes) {
  if (yes == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  if (closed_) {
    *yes = TRUE;
    return S_FALSE;
  }
  *yes = !givenWay_ && owner_.MayUseSpare(user_, document_) ? TRUE : FALSE;
  return S_OK;
}

HRESULT ConversionTicket::Turn(ULONGLONG waitedMilliseconds, ULONGLONG* key) {
  if (key == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  if (closed_) {
    *key = 0;
    return S_FALSE;
  }
  *key = owner_.TurnOf(user_, std::chrono::milliseconds(waitedMilliseconds), false, document_).Key();
  return S_OK;
}

HRESULT ConversionTicket::Spent(ULONGLONG microseconds, BOOL* giveWay) {
  if (giveWay == nullptr) return E_POINTER;
  // Filled at most once, when givenWay_ turns true under the lock. If the pool then declines,
  // givenWay_ stays true but GaveWay() remains false.
  std::function<bool()> countOut;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) {
      *giveWay = FALSE;
      return S_FALSE;
    }
    // The helper reports microseconds and the owner meters seconds: 1,500,000 becomes 1.5. The
    // owner gets this call's share, while spent_ keeps the sum for the give-way test.
    const double seconds = static_cast<double>(microseconds) / 1e6;
    owner_.Spent(user_, seconds);
    spent_ += seconds;
    if (!givenWay_ && owner_.GivesWay(spent_, document_, beganQuiet_ ? user_ : std::string())) {
      givenWay_ = true;
      countOut = giveWay_;
    }
    *giveWay = givenWay_ ? TRUE : FALSE;
  }
  // Outside the ticket's lock: the pool's count-out takes the pool's locks and may start a thread.
  if (countOut && countOut()) countedOut_ = true;
  return S_OK;
}

HRESULT ConversionTicket::Failed() {
  std::lock_guard<std::mutex> hold(lock_);
  if (closed_) return S_FALSE;
  owner_.FailedForCapacity(document_);
  return S_OK;
}

HRESULT ConversionTicket::EndForOthers(BOOL* may) {
  if (may == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> hold(lock_);
  if (closed_) {
    *may = TRUE;
    return S_FALSE;
  }
  *may = owner_.EndForOthers(document_) ? TRUE : FALSE;
  return S_OK;
}

}  // namespace quodeck::extension
