/*
 * Caps how many places one user may hold at a time. TakeOrPark counts a place or, at the limit,
 * queues the packet under its user; Next then passes a held place to that user's oldest parked
 * packet or gives it back. One lock guards the limit and the user map.
 */
#include "extension/pipeline/ConversionShare.h"

#include <algorithm>

namespace quodeck::extension {

namespace {

ci_string Key(const std::string& user) { return ci_string(user.data(), user.size()); }

}  // namespace

void ConversionShare::Configure(std::int32_t threads, std::int32_t percent) {
  // The division rounds down: 8 threads at 30 percent give 2, while 2 threads at 30 percent give
  // 0, which is raised to 1 below so that a user can run at all.
  const std::int64_t share =
      static_cast<std::int64_t>(std::max(threads, 1)) * std::clamp(percent, 1, 100) / 100;
  std::lock_guard<std::mutex> hold(lock_);
  limit_ = static_cast<std::int32_t>(std::max<std::int64_t>(share, 1));
}

std::int32_t ConversionShare::Limit() const {
  std::lock_guard<std::mutex> hold(lock_);
  return limit_;
}

bool ConversionShare::TakeOrPark(const std::string& user, FrameworkRequest* packet) {
  if (user.empty()) return true;
  std::lock_guard<std::mutex> hold(lock_);
  User& held = users_[Key(user)];
  if (held.held < limit_) {
    ++held.held;
    return true;
  }
  held.parked.push_back(packet);
  return false;
}

FrameworkRequest* ConversionShare::Next(const std::string& user) {
  if (user.empty()) return nullptr;
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = users_.find(Key(user));
  if (found == users_.end()) return nullptr;
  User& held = found->second;
  // The count stays as it is here, because the place moves straight to the parked packet.
  if (!held.parked.empty()) {
    FrameworkRequest* next = held.parked.front();
    held.parked.pop_front();
    return next;
  }
  // Nothing is parked at this point, so erasing the entry loses no packet.
  if (--held.held <= 0) users_.erase(found);
  return nullptr;
}

std::int32_t ConversionShare::Held(const std::string& user) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = users_.find(Key(user));
  return found == users_.end() ? 0 : found->second.held;
}

std::size_t ConversionShare::Parked(const std::string& user) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = users_.find(Key(user));
  return found == users_.end() ? 0 : found->second.parked.size();
}

}  // namespace quodeck::extension
