// ConversionTicket: the admission's ticket of one view run on a conversion thread
// (abi/IAdmission.h): what the engine that converts it asks (may it use the kept room and the
// warm spare, its turn for a helper, whether the memory guard may end it) goes to the one owner
// (Admission.h), and the processor time its helper spends comes back to the owner's meter. The
// conversion runs while the ticket is open: it counts among its user's running conversions from
// construction to Close.
//
// Giving way: once the owner says the conversion's helpers have spent its give-way time, the
// ticket calls `giveWay` (once, on the converting thread): the view's pool stops counting its
// thread (CExtensionRequests::GiveWay), and GaveWay() tells the worker so when the run ends.
//
// Counted (AddRef/Release), made with one reference. Close() ends what it may touch: the worker
// closes it when the run ends, after which every method answers as no ticket would (S_FALSE) and
// reaches neither the owner nor the pool, whoever still holds a reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "abi/IAdmission.h"
#include "extension/pipeline/Admission.h"

namespace quodeck::extension {

class ConversionTicket final : public platform::com::Counted<IAdmissionTicket> {
 public:
  // `user`: the view's user; `document`: its cache id (the guard's memory of ended documents);
  // `giveWay`: the pool's count-out, true when the pool counted the thread out.
  ConversionTicket(Admission& owner, std::string user, std::string document, std::function<bool()> giveWay);
  ConversionTicket(const ConversionTicket&) = delete;
  ConversionTicket& operator=(const ConversionTicket&) = delete;

  HRESULT MayUseKept(BOOL* yes) override;
  HRESULT MayUseSpare(BOOL* yes) override;
  HRESULT Turn(ULONGLONG waitedMilliseconds, ULONGLONG* key) override;
  HRESULT Spent(ULONGLONG microseconds, BOOL* giveWay) override;
  HRESULT EndForOthers(BOOL* may) override;
  HRESULT Failed() override;

  // The run ended: see above. Once; later calls change nothing.
  void Close();
  // Whether the pool counted the conversion's thread out (its give-way).
  bool GaveWay() const { return countedOut_.load(); }
  const std::string& User() const { return user_; }

 private:
  ~ConversionTicket() override { Close(); }

  Admission& owner_;
  const std::string user_;
  const std::string document_;
  std::function<bool()> giveWay_;
  std::mutex lock_;  // guards what follows; taken before the owner's
  bool closed_ = false;
  // Its user was quiet when it began (rule 5: it gives way once he no longer is, nor alone).
  const bool beganQuiet_;
  double spent_ = 0;       // seconds of the helper's processor time on this view
  bool givenWay_ = false;  // the owner said give way
  std::atomic<bool> countedOut_{false};
};

}  // namespace quodeck::extension
