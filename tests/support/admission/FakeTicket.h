// A ticket of the admission's (abi/IAdmission.h) whose answers a test sets by hand, and which
// counts what it was told: the engine side's tests (the helpers' budget, the office road) play the
// owner's rules with it without an extension.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "abi/IAdmission.h"
#include "platform/com/Unknown.h"

namespace quodeck::test {

class FakeTicket final : public platform::com::Counted<IAdmissionTicket> {
 public:
  // Answers (settable at any time).
  std::atomic<bool> mayUseKept{true};
  std::atomic<bool> mayUseSpare{true};  // as mayUseKept unless a test sets it apart
  std::atomic<bool> mayEnd{true};
  // The turn key for a wait; null: 0 for every wait.
  std::function<std::uint64_t(std::chrono::milliseconds waited)> turn;
  // The processor time after which it says give way (0: never).
  std::chrono::microseconds giveWayAfter{0};
  // Called at each MayUseSpare before it answers (null: none); may set the answers.
  std::function<void()> askedSpare;

  // What it was told.
  std::atomic<std::int64_t> spentMicroseconds{0};
  std::atomic<int> endAsked{0};
  std::atomic<int> failed{0};

  HRESULT MayUseKept(BOOL* yes) override {
    *yes = mayUseKept.load() ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT MayUseSpare(BOOL* yes) override {
    if (askedSpare) askedSpare();
    *yes = mayUseKept.load() && mayUseSpare.load() ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT Turn(ULONGLONG waitedMilliseconds, ULONGLONG* key) override {
    *key = turn ? turn(std::chrono::milliseconds(waitedMilliseconds)) : 0;
    return S_OK;
  }
  HRESULT Spent(ULONGLONG microseconds, BOOL* giveWay) override {
    spentMicroseconds += static_cast<std::int64_t>(microseconds);
    *giveWay = giveWayAfter.count() > 0 && spentMicroseconds.load() >= giveWayAfter.count() ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT Failed() override {
    ++failed;
    return S_OK;
  }
  HRESULT EndForOthers(BOOL* may) override {
    ++endAsked;
    *may = mayEnd.load() ? TRUE : FALSE;
    return S_OK;
  }
};

// A new fake ticket, held by the returned pointer (one reference).
inline platform::com::ComPtr<FakeTicket> MakeFakeTicket() {
  auto* made = new FakeTicket();
  platform::com::ComPtr<FakeTicket> held(made);
  made->Release();  // the ComPtr took its own
  return held;
}

}  // namespace quodeck::test
