// ViewAdmission: what a conversion knows of the view it converts, as the admission's ticket tells
// it (abi/IAdmission.h), handed down with the conversion as a value: from the engine object that
// took the ticket to the office road and its converter, or to the PDF conversion. The rules are the owner's
// (extension/pipeline/Admission.h); this only asks. Without a ticket (an engine used on its own:
// tests, tools) it answers what a lone conversion would: it may use the kept room and the spare,
// every turn is equal (the budget serves as they came), it gives way once its helper spent
// kGiveWayWithout of processor time, and the guard may end it.
//
// Not thread-safe as a whole: Spent and GaveWay belong to the converting thread. MayUseKept,
// Turn and EndForOthers may be asked from another conversion's thread (the budget's guard and
// turn), which the ticket allows.
#pragma once

#include <chrono>
#include <cstdint>

#include "abi/IAdmission.h"
#include "platform/com/Unknown.h"

namespace quodeck::engines {

class ViewAdmission {
 public:
  // The processor time after which a conversion without a ticket gives way.
  static constexpr std::chrono::milliseconds kGiveWayWithout{3000};

  ViewAdmission() = default;
  explicit ViewAdmission(platform::com::ComPtr<IAdmissionTicket> ticket) : ticket_(std::move(ticket)) {}

  bool HasTicket() const { return static_cast<bool>(ticket_); }
  // Whether the helpers' kept place is for this view; whether the warm spare is (and so whether a
  // helper started for it starts at the normal priority).
  bool MayUseKept() const;
  bool MayUseSpare() const;
  // Its turn among the conversions waiting for a helper, having waited `waited`: lower first.
  std::uint64_t Turn(std::chrono::milliseconds waited) const;
  // Its helper spent `spent` more of processor time on the document: true once the conversion
  // is to give way (and from then on).
  bool Spent(std::chrono::microseconds spent);
  bool GaveWay() const { return gaveWay_; }
  // Whether the memory guard may end this conversion for the others' sake (asked once, for the
  // one it is about to end: the owner then remembers the document).
  bool EndForOthers() const;
  // The conversion failed for the server's capacity (a passing failure; see the ticket).
  void Failed() const;

 private:
  platform::com::ComPtr<IAdmissionTicket> ticket_;
  std::chrono::microseconds spent_{0};  // without a ticket: what its helper spent
  bool gaveWay_ = false;
};

}  // namespace quodeck::engines
