#include "extension/pipeline/UserPlaces.h"

#include <algorithm>

namespace quodeck::extension {

namespace {

ci_string Key(const std::string& user) { return ci_string(user.data(), user.size()); }

}  // namespace

std::int32_t UserShareOf(std::int32_t total, std::int32_t percent) {
  const std::int64_t share = static_cast<std::int64_t>(std::max(total, 1)) * std::clamp(percent, 1, 100) / 100;
  return static_cast<std::int32_t>(std::max<std::int64_t>(share, 1));
}

void UserPlaces::Configure(std::int32_t places, std::int32_t percent) { limit_ = UserShareOf(places, percent); }

bool UserPlaces::HasRoom(const std::string& user) const { return user.empty() || Held(user) < limit_; }

bool UserPlaces::Take(const std::string& user) {
  if (user.empty()) return true;
  std::int32_t& held = held_[Key(user)];
  if (held >= limit_) return false;
  ++held;
  return true;
}

void UserPlaces::Give(const std::string& user) {
  if (user.empty()) return;
  const auto found = held_.find(Key(user));
  if (found == held_.end()) return;
  if (--found->second <= 0) held_.erase(found);
}

std::int32_t UserPlaces::Held(const std::string& user) const {
  if (user.empty()) return 0;
  const auto found = held_.find(Key(user));
  return found == held_.end() ? 0 : found->second;
}

}  // namespace quodeck::extension
