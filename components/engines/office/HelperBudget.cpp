#include "components/engines/office/HelperBudget.h"

#include <utility>

namespace quodeck::office {

HelperBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      generation_(other.generation_) {}

HelperBudget::Reservation& HelperBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    generation_ = other.generation_;
  }
  return *this;
}

HelperBudget::Reservation::~Reservation() { Release(); }

bool HelperBudget::Reservation::Wanted() const {
  if (!budget_) return false;
  std::lock_guard<std::mutex> hold(budget_->lock_);
  return budget_->wants_ > generation_;
}

void HelperBudget::Reservation::Release() {
  if (!budget_) return;
  std::exchange(budget_, nullptr)->Give(std::exchange(bytes_, 0));
}

std::optional<HelperBudget::Reservation> HelperBudget::Reserve(std::uint64_t bytes,
                                                               std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> hold(lock_);
  if (bytes == 0 || bytes > budget_) return std::nullopt;
  auto fits = [&] { return bytes <= budget_ && reserved_ <= budget_ - bytes; };
  if (!fits()) {
    ++wants_;
    if (!room_.wait_until(hold, deadline, fits)) return std::nullopt;
  }
  reserved_ += bytes;
  return Reservation(this, bytes, wants_);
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

}  // namespace quodeck::office
