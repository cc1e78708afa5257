#include "components/engines/office/HelperBudget.h"

#include <utility>

namespace quodeck::office {

HelperBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

HelperBudget::Reservation& HelperBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

HelperBudget::Reservation::~Reservation() { Release(); }

void HelperBudget::Reservation::Release() {
  if (!budget_) return;
  std::exchange(budget_, nullptr)->Give(std::exchange(bytes_, 0));
}

std::optional<HelperBudget::Reservation> HelperBudget::Reserve(std::uint64_t bytes,
                                                               std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(lock_);
  // The budget may change while this waits; a request it can no longer hold stops waiting.
  auto hopeless = [&] { return bytes == 0 || bytes > budget_; };
  auto fits = [&] { return !hopeless() && reserved_ <= budget_ - bytes; };
  if (hopeless()) return std::nullopt;
  if (!fits()) {
    ++waiting_;
    room_.wait_until(hold, deadline, [&] { return fits() || hopeless(); });
    --waiting_;
    if (!fits()) return std::nullopt;
  }
  reserved_ += bytes;
  return Reservation(this, bytes);
}

void HelperBudget::Give(std::uint64_t bytes) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    reserved_ -= bytes;
  }
  room_.notify_all();
}

void HelperBudget::SetBudget(std::uint64_t budgetBytes) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (budget_ == budgetBytes) return;
    budget_ = budgetBytes;
  }
  room_.notify_all();
}

std::uint64_t HelperBudget::Budget() const {
  std::lock_guard<std::mutex> hold(lock_);
  return budget_;
}

std::uint64_t HelperBudget::Reserved() const {
  std::lock_guard<std::mutex> hold(lock_);
  return reserved_;
}

int HelperBudget::Waiting() const {
  std::lock_guard<std::mutex> hold(lock_);
  return waiting_;
}

}  // namespace quodeck::office
