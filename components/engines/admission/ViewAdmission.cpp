/*
 * Puts the view's questions to its ticket; without one, or when a yes-or-no call fails, the answer
 * is yes and the turn is 0.
 */
#include "components/engines/admission/ViewAdmission.h"

#include <algorithm>

namespace quodeck::engines {

bool ViewAdmission::MayUseKept() const {
  BOOL yes = TRUE;
  if (ticket_ && FAILED(ticket_->MayUseKept(&yes))) return true;
  return yes != FALSE;
}

bool ViewAdmission::MayUseSpare() const {
  BOOL yes = TRUE;
  if (ticket_ && FAILED(ticket_->MayUseSpare(&yes))) return true;
  return yes != FALSE;
}

std::uint64_t ViewAdmission::Turn(std::chrono::milliseconds waited) const {
  ULONGLONG key = 0;
  // A negative wait is raised to 0 first: cast to unsigned, it would become an enormous one.
  if (!ticket_ || FAILED(ticket_->Turn(static_cast<ULONGLONG>(std::max<std::int64_t>(waited.count(), 0)), &key))) return 0;
  return key;
}

bool ViewAdmission::Spent(std::chrono::microseconds spent) {
  if (spent.count() <= 0) return gaveWay_;
  if (ticket_) {
    BOOL giveWay = FALSE;
    if (SUCCEEDED(ticket_->Spent(static_cast<ULONGLONG>(spent.count()), &giveWay)) && giveWay != FALSE) gaveWay_ = true;
    return gaveWay_;
  }
  spent_ += spent;
  // Two reports of 1.5 s reach the 3 s limit; nothing resets the flag after that.
  if (spent_ >= kGiveWayWithout) gaveWay_ = true;
  return gaveWay_;
}

void ViewAdmission::Failed() const {
  if (ticket_) ticket_->Failed();
}

bool ViewAdmission::EndForOthers() const {
  BOOL may = TRUE;
  if (ticket_ && FAILED(ticket_->EndForOthers(&may))) return true;
  return may != FALSE;
}

}  // namespace quodeck::engines
