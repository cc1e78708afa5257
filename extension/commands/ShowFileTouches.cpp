/*
 * Maps each file to its last stamp time; Due checks and updates an entry under one lock hold, so
 * no other thread can slip in between.
 */
#include "extension/commands/ShowFileTouches.h"

#include <algorithm>

namespace quodeck::extension {

namespace {

// A stamp of 100 is fresh from 100 to 159, stale from 160 on and also at 99.
bool Stale(std::uint64_t stamped, std::uint64_t now) { return stamped > now || now - stamped >= kTouchIntervalSeconds; }

}  // namespace

TouchLedger::TouchLedger(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool TouchLedger::Due(const std::string& file, std::uint64_t nowSeconds) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = stamped_.find(file);
  if (found != stamped_.end()) {
    if (!Stale(found->second, nowSeconds)) return false;
    found->second = nowSeconds;
    return true;
  }
  if (stamped_.size() >= capacity_) {
    std::erase_if(stamped_, [&](const auto& entry) { return Stale(entry.second, nowSeconds); });
    // Otherwise a map full of fresh stamps would outgrow capacity_ at the emplace below.
    if (stamped_.size() >= capacity_) stamped_.clear();
  }
  stamped_.emplace(file, nowSeconds);
  return true;
}

std::size_t TouchLedger::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stamped_.size();
}

}  // namespace quodeck::extension
