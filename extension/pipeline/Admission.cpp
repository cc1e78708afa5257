#include "extension/pipeline/Admission.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quodeck::extension {

namespace {

constexpr std::uint64_t kRankBits = 62;
constexpr std::uint64_t kRankMax = (std::uint64_t{1} << kRankBits) - 1;

}  // namespace

std::uint64_t Admission::Turn::Key() const {
  return (static_cast<std::uint64_t>(tier) << kRankBits) | std::min(rank, kRankMax);
}

Admission::Admission(Now now, Knobs knobs)
    : now_(now ? std::move(now) : Now(&Clock::now)), knobs_(knobs), use_(now_, knobs.halfLife) {}

void Admission::ViewBegins(const std::string& user) {
  if (user.empty()) return;
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> hold(lock_);
  const ci_string key = Key(user);
  if (users_[key].views++ > 0) several_[key] = now;
  for (auto it = several_.begin(); it != several_.end();) {
    it = now - it->second >= knobs_.severalAtOnce ? several_.erase(it) : std::next(it);
  }
}

void Admission::ViewRefused(const std::string& user) {
  if (user.empty()) return;
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = users_.find(Key(user));
  if (it != users_.end() && it->second.views > 0) several_[it->first] = now;
}

void Admission::ViewEnds(const std::string& user) {
  if (user.empty()) return;
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = users_.find(Key(user));
  if (it == users_.end()) return;
  if (it->second.views > 0) --it->second.views;
  ForgetLocked(it);
}

void Admission::ConversionBegins(const std::string& user) {
  if (user.empty()) return;
  std::lock_guard<std::mutex> hold(lock_);
  ++users_[Key(user)].conversions;
}

void Admission::ConversionEnds(const std::string& user) {
  if (user.empty()) return;
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = users_.find(Key(user));
  if (it == users_.end()) return;
  if (it->second.conversions > 0) --it->second.conversions;
  ForgetLocked(it);
}

void Admission::Spent(const std::string& user, double seconds) {
  if (user.empty()) return;
  use_.Add(Key(user), seconds);
}

Admission::Turn Admission::TurnOf(const std::string& user, Clock::duration waited, bool runningHere,
                                  const std::string& document) const {
  Turn turn;
  if (FailedBefore(document)) {
    // Failed for capacity before: first of all.
    turn.tier = Turn::kAged;
    turn.rank = 0;
    return turn;
  }
  if (waited >= knobs_.agedAfter) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
    turn.tier = Turn::kAged;
    turn.rank = kRankMax - std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)), kRankMax);
    return turn;
  }
  turn.tier = runningHere || ConversionsRunning(user) > 0 ? Turn::kRunning : Turn::kNoneRunning;
  turn.rank = static_cast<std::uint64_t>(std::max<std::int64_t>(Rank(user), 0));
  return turn;
}

bool Admission::QuietLocked(const ci_string& user) const {
  return OneAtATimeLocked(user) && use_.Seconds(user) < knobs_.quietSeconds;
}

bool Admission::OneAtATimeLocked(const ci_string& user) const {
  const auto it = users_.find(user);
  if (it != users_.end() && it->second.views > 1) return false;
  return !SeveralLocked(user, now_());
}

bool Admission::SeveralLocked(const ci_string& user, Clock::time_point now) const {
  const auto it = several_.find(user);
  return it != several_.end() && now - it->second < knobs_.severalAtOnce;
}

bool Admission::Quiet(const std::string& user) const {
  if (user.empty()) return false;
  std::lock_guard<std::mutex> hold(lock_);
  return QuietLocked(Key(user));
}

bool Admission::MayUseSpare(const std::string& user, const std::string& document) const {
  if (user.empty()) return false;
  const bool failedBefore = FailedBefore(document);
  const ci_string key = Key(user);
  std::lock_guard<std::mutex> hold(lock_);
  if (QuietLocked(key)) return true;
  // A document the server failed before, asked by a user who asks for one view at a time: its
  // helper must not start at the low priority, where under a crowd it gets too little of the
  // processors to end within its time limit and would fail the document so again. Not a flood's:
  // whoever keeps many views in flight would have his failed documents run at the normal
  // priority beside a reader's letter.
  if (failedBefore && OneAtATimeLocked(key)) return true;
  // Alone: nobody else's view can need what is kept. Not a flood's, though, whose views wait
  // behind his conversions: a reader's letter asked between two of them would find the spare
  // taken and its refill still starting, and a reader's letters come one after another.
  const auto mine = users_.find(key);
  if (mine != users_.end() && mine->second.views > mine->second.conversions) return false;
  for (const auto& [name, his] : users_) {
    if (name != key && his.views > 0) return false;
  }
  return true;
}

bool Admission::GivesWay(double spentSeconds, const std::string& document, const std::string& user) const {
  if (FailedBefore(document)) return false;
  if (spentSeconds >= knobs_.giveWaySeconds) return true;
  // A conversion that started as a quiet user's (or a user's alone) and whose user no longer is
  // one: it started at the normal priority and may hold what is kept, which a reader needs.
  return !user.empty() && !MayUseSpare(user);
}

bool Admission::EndForOthers(const std::string& document) {
  if (document.empty()) return true;
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> hold(lock_);
  TidyFailedLocked(now);
  if (FailedLocked(Key(document), now)) return false;
  failed_[Key(document)] = now;
  return true;
}

void Admission::FailedForCapacity(const std::string& document) {
  if (document.empty()) return;
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> hold(lock_);
  TidyFailedLocked(now);
  failed_[Key(document)] = now;
}

bool Admission::FailedBefore(const std::string& document) const {
  if (document.empty()) return false;
  std::lock_guard<std::mutex> hold(lock_);
  return FailedLocked(Key(document), now_());
}

bool Admission::FailedLocked(const ci_string& document, Clock::time_point now) const {
  const auto it = failed_.find(document);
  return it != failed_.end() && now - it->second < knobs_.rememberFailed;
}

void Admission::TidyFailedLocked(Clock::time_point now) {
  for (auto it = failed_.begin(); it != failed_.end();) {
    it = now - it->second >= knobs_.rememberFailed ? failed_.erase(it) : std::next(it);
  }
}

double Admission::Use(const std::string& user) const { return user.empty() ? 0.0 : use_.Seconds(Key(user)); }

std::int64_t Admission::Rank(const std::string& user) const {
  return static_cast<std::int64_t>(std::floor(Use(user)));
}

int Admission::ViewsUnderWay(const std::string& user) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = users_.find(Key(user));
  return it == users_.end() ? 0 : it->second.views;
}

int Admission::ConversionsRunning(const std::string& user) const {
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = users_.find(Key(user));
  return it == users_.end() ? 0 : it->second.conversions;
}

void Admission::ForgetLocked(std::map<ci_string, User>::iterator it) {
  if (it->second.views <= 0 && it->second.conversions <= 0) users_.erase(it);
}

}  // namespace quodeck::extension
