#include "extension/pipeline/CQueueInfo.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/Log.h"
#include "platform/framework/Clocks.h"

namespace quodeck::extension {

namespace {

// Seconds as a counter value: negative as 0, too large as the counter's maximum.
DWORD CounterSeconds(std::int64_t seconds) {
  return static_cast<DWORD>(std::clamp<std::int64_t>(seconds, 0, std::numeric_limits<DWORD>::max()));
}

}  // namespace

CQueueInfo::CQueueInfo(std::int32_t maximum, MonotonicClock clock)
    : clock_(clock ? std::move(clock) : MonotonicClock(&platform::framework::FrameworkSteadyNow)), maximum_(maximum) {
  userPlaces_.Configure(maximum_, userSharePercent_);
}

void CQueueInfo::SetMaximum(std::int32_t maximum) {
  CSyncLock hold(lock_);
  maximum_ = maximum;
  userPlaces_.Configure(maximum_, userSharePercent_);
}

void CQueueInfo::SetUserShare(std::int32_t percent) {
  CSyncLock hold(lock_);
  userSharePercent_ = percent;
  userPlaces_.Configure(maximum_, userSharePercent_);
}

void CQueueInfo::SetCrowdOut(bool on) {
  CSyncLock hold(lock_);
  crowdOut_ = on;
}

void CQueueInfo::SetAdmission(const Admission* owner) {
  CSyncLock hold(lock_);
  owner_ = owner;
}

void CQueueInfo::SetPerfObject(CQDQueuePerfObject* block) {
  CSyncLock hold(lock_);
  perf_ = block;
}

bool CQueueInfo::HasRoom() const {
  CSyncLock hold(lock_);
  return count_ < maximum_;
}

bool CQueueInfo::HasPlaceFor(const std::string& user) const {
  CSyncLock hold(lock_);
  return count_ < maximum_ || (crowdOut_ && userPlaces_.Crowding(user, owner_).has_value());
}

bool CQueueInfo::HasRoomFor(const std::string& user) const {
  CSyncLock hold(lock_);
  if (!userPlaces_.HasRoom(user)) return false;
  return count_ < maximum_ || (crowdOut_ && userPlaces_.Crowding(user, owner_).has_value());
}

std::int32_t CQueueInfo::UserCount(const std::string& user) const {
  CSyncLock hold(lock_);
  return userPlaces_.Held(user);
}

std::int32_t CQueueInfo::UserShare(const std::string& user) const {
  CSyncLock hold(lock_);
  return userPlaces_.ShareOf(user);
}

std::int32_t CQueueInfo::UserLimit() const {
  CSyncLock hold(lock_);
  return userPlaces_.Limit();
}

void CQueueInfo::Uncount(const RequestData& entry) {
  --count_;
  userPlaces_.Give(entry.user);
}

std::int32_t CQueueInfo::Count() const {
  CSyncLock hold(lock_);
  return count_;
}

std::size_t CQueueInfo::Size() const {
  CSyncLock hold(lock_);
  return entries_.size();
}

std::int64_t CQueueInfo::AgeSeconds(const RequestData& entry) const {
  // A create time ahead of the clock (an entry built on another clock) is no age at all.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_() - entry.createTime).count();
  return std::max<std::int64_t>(age, 0);
}

bool CQueueInfo::CrowdOut(const std::string& user) {
  const ci_string owner(user.data(), user.size());
  // The newest first: his oldest views have waited longest and keep their turn.
  std::vector<Listed*> his;
  for (auto& [key, listed] : entries_) {
    const RequestData& data = *listed.entry;
    if (data.counted.load() && ci_string(data.user.data(), data.user.size()) == owner) his.push_back(&listed);
  }
  std::sort(his.begin(), his.end(), [](const Listed* a, const Listed* b) { return a->order > b->order; });
  for (Listed* listed : his) {
    RequestData& data = *listed->entry;
    if (!data.status) continue;
    // Marked before the move, so whoever sees it Expired sees why; a cancel that won the cell
    // keeps the entry as it was.
    data.crowdedOut.store(true);
    if (!ExpireListed(*data.status)) {
      data.crowdedOut.store(false);
      continue;
    }
    const std::int64_t age = AgeSeconds(data);
    LogPrint("CQueueInfo::Add makes room: the newest waiting view of a user past his share of %d places leaves "
             "after %llds",
             static_cast<int>(userPlaces_.ShareOf(user)), static_cast<long long>(age));
    if (perf_ != nullptr) perf_->Left(CounterSeconds(age), true);
    if (data.counted.exchange(false)) Uncount(data);
    crowdedOut_.push_back(listed->entry);
    return true;
  }
  return false;
}

bool CQueueInfo::Add(const ci_string& key, const RequestDataPtr& entry, bool counted) {
  if (key.empty() || !entry) return false;
  CSyncLock hold(lock_);
  if (entries_.count(key) != 0) return false;
  if (counted && !userPlaces_.HasRoom(entry->user)) {
    LogPrint("CQueueInfo::Add refuses a view of a user who holds his %d places",
             static_cast<int>(userPlaces_.ShareOf(entry->user)));
    return false;
  }
  // A lowered maximum may leave more counted entries than places: still full. A counted entry
  // of a user below his share may make room at the cost of a user above his.
  if (count_ >= maximum_) {
    const std::optional<std::string> crowding =
        counted && crowdOut_ ? userPlaces_.Crowding(entry->user, owner_) : std::optional<std::string>();
    if (!crowding || !CrowdOut(*crowding) || count_ >= maximum_) return false;
  }
  if (counted) userPlaces_.Take(entry->user);
  entries_.emplace(key, Listed{entry, ++listed_});
  entry->counted.store(counted);
  if (counted) ++count_;
  if (perf_ != nullptr) perf_->Added();
  return true;
}

bool CQueueInfo::Remove(const ci_string& key, std::int64_t& waitSeconds, RequestDataPtr& entry) {
  CSyncLock hold(lock_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return false;
  RequestData& data = *found->second.entry;
  waitSeconds = AgeSeconds(data);
  if (data.counted.load()) Uncount(data);
  if (perf_ != nullptr) {
    // An expired entry was counted by the expiry already.
    switch (data.Status()) {
      case ContextStatus::Running:
        perf_->Left(CounterSeconds(waitSeconds), false);
        break;
      case ContextStatus::Canceled:
        perf_->Left(CounterSeconds(waitSeconds), true);
        break;
      case ContextStatus::Expired:
      case ContextStatus::ExpiredAnswered:
        break;
    }
  }
  entry = std::move(found->second.entry);
  entries_.erase(found);
  return true;
}

bool CQueueInfo::CheckExpiration(std::int64_t maxSeconds, std::vector<RequestDataPtr>& expired) {
  CSyncLock hold(lock_);
  // The crowded out first: they wait for their answer already.
  for (RequestDataPtr& crowded : crowdedOut_) expired.push_back(std::move(crowded));
  crowdedOut_.clear();
  std::size_t added = 0;
  for (auto& [key, listed] : entries_) {
    const RequestDataPtr& entry = listed.entry;
    RequestData& data = *entry;
    if (!data.status || data.status->Load() != ContextStatus::Running) continue;
    const std::int64_t age = AgeSeconds(data);
    if (age < maxSeconds) continue;
    // A cancel may win the cell between the look and the move: then the entry is not expired.
    if (!ExpireListed(*data.status)) continue;
    LogPrint("CheckExpiration found an expired Item MAX time %llds Actual time %llds", static_cast<long long>(maxSeconds),
             static_cast<long long>(age));
    if (perf_ != nullptr) perf_->Expired(CounterSeconds(age));
    if (data.counted.exchange(false)) Uncount(data);
    expired.push_back(entry);
    ++added;
  }
  if (added != 0) LogPrint("CheckExpiration found an expired Item Count %zu", expired.size());
  return true;
}

void CQueueInfo::Clear() {
  std::map<ci_string, Listed> taken;
  std::vector<RequestDataPtr> crowded;
  {
    CSyncLock hold(lock_);
    if (perf_ != nullptr) perf_->Cleared();
    count_ = 0;
    userPlaces_.Clear();
    taken.swap(entries_);
    crowded.swap(crowdedOut_);
  }
  // The shares are dropped outside the lock: an entry's destruction calls nothing of the queue.
}

}  // namespace quodeck::extension
