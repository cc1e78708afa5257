/*
 * Counts the places each user holds and decides from the counts whether he may take another.
 * Configure sets the total and the ceiling; Take asks HasRoom, which compares Held with ShareOf,
 * and Give undoes one Take. Crowding only names a user and changes no count.
 */
#include "extension/pipeline/UserPlaces.h"

#include <algorithm>

namespace quodeck::extension {

namespace {

ci_string Key(const std::string& user) { return ci_string(user.data(), user.size()); }

}  // namespace

std::int32_t UserShareOf(std::int32_t total, std::int32_t percent) {
  // Multiplied in 64 bits so a large total cannot overflow. 30 at 50 percent gives 15; 1 at 50
  // percent rounds to 0 and is raised to 1.
  const std::int64_t share = static_cast<std::int64_t>(std::max(total, 1)) * std::clamp(percent, 1, 100) / 100;
  return static_cast<std::int32_t>(std::max<std::int64_t>(share, 1));
}

std::int32_t FairShareOf(std::int32_t total, std::int32_t ceiling, std::size_t holders) {
  // With 30 places and a ceiling of 15, 3 holders get 10 each, one gets 15, and 40 get 1 each.
  const std::int64_t divided = static_cast<std::int64_t>(std::max(total, 0)) / static_cast<std::int64_t>(std::max<std::size_t>(holders, 1));
  return static_cast<std::int32_t>(std::max<std::int64_t>(std::min<std::int64_t>(divided, std::max(ceiling, 1)), 1));
}

void UserPlaces::Configure(std::int32_t places, std::int32_t percent) {
  places_ = places;
  ceiling_ = UserShareOf(places, percent);
}

std::size_t UserPlaces::HoldersWith(const std::string& user) const {
  return held_.size() + (Held(user) == 0 ? 1 : 0);
}

std::int32_t UserPlaces::ShareOf(const std::string& user) const {
  return FairShareOf(places_, ceiling_, HoldersWith(user));
}

bool UserPlaces::HasRoom(const std::string& user) const { return user.empty() || Held(user) < ShareOf(user); }

bool UserPlaces::Take(const std::string& user) {
  if (user.empty()) return true;
  if (!HasRoom(user)) return false;
  ++held_[Key(user)];
  return true;
}

void UserPlaces::Give(const std::string& user) {
  if (user.empty()) return;
  const auto found = held_.find(Key(user));
  if (found == held_.end()) return;
  // Erasing at zero keeps held_.size() the number of holders, by which the shares are divided.
  if (--found->second <= 0) held_.erase(found);
}

std::int32_t UserPlaces::Held(const std::string& user) const {
  if (user.empty()) return 0;
  const auto found = held_.find(Key(user));
  return found == held_.end() ? 0 : found->second;
}

std::optional<std::string> UserPlaces::Crowding(const std::string& user, const Admission* owner) const {
  if (user.empty() || !HasRoom(user)) return std::nullopt;
  // Every holder's share once `user` holds a place too.
  const std::int32_t share = ShareOf(user);
  const ci_string mine = Key(user);
  const std::pair<const ci_string, std::int32_t>* most = nullptr;
  std::int64_t mostUse = 0;
  for (const auto& holder : held_) {
    if (holder.first == mine || holder.second <= share) continue;
    const std::int64_t used = owner != nullptr ? owner->Rank(std::string(holder.first.data(), holder.first.size())) : 0;
    // The first candidate is taken even at a use of 0; on a full tie the earlier one in map order
    // stays.
    if (most == nullptr || used > mostUse || (used == mostUse && holder.second > most->second)) {
      most = &holder;
      mostUse = used;
    }
  }
  if (most == nullptr) return std::nullopt;
  return std::string(most->first.c_str(), most->first.size());
}

}  // namespace quodeck::extension
