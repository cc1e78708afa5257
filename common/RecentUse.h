// RecentUse: how much each user has used the processors lately: the seconds of processor time
// added for him (Add), each second weighing less the longer ago it was added (its weight halves
// every `halfLife`). One figure per user and the moment it was brought up to date: after dt
// seconds a figure v is v * 2^(-dt / halfLife), so a user who added nothing for a few
// half-lives is back near nothing.
//
//   RecentUse<std::string> use;              // the steady clock, half-life 5 minutes
//   use.Add("quodeck\\alice", 0.25);         // her conversion's helper spent a quarter second
//   if (use.Seconds(a) < use.Seconds(b)) ... a has used less lately
//
// What is added is the caller's to choose; the admission (extension/pipeline/Admission.h) adds
// processor time only, never wall-clock time: under a crowd every conversion takes long on the
// clock, a letter as much as a hostile document, but only the hostile one spends the processors.
//
// Keys are opaque and compared as the key type compares them (a ci_string ignores case). A user
// whose figure has decayed to nothing is forgotten (checked now and then), so the table holds
// only users seen over the last few half-lives. The clock is injectable: a test moves time by
// hand and needs no sleep. Every figure is read at the clock's now.
//
// Thread-safe. Lock order: a leaf; nothing is called under its lock but the clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace quodeck {

template <class Key = std::string>
class RecentUse {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr std::chrono::seconds kDefaultHalfLife{300};

  explicit RecentUse(Now now = {}, std::chrono::duration<double> halfLife = kDefaultHalfLife)
      : now_(now ? std::move(now) : Now(&Clock::now)), rate_(std::log(2.0) / std::max(halfLife.count(), 1e-3)) {}
  RecentUse(const RecentUse&) = delete;
  RecentUse& operator=(const RecentUse&) = delete;

  // `seconds` more for `user`, as of now (a negative or non-finite figure adds nothing).
  void Add(const Key& user, double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) return;
    std::lock_guard<std::mutex> hold(lock_);
    const Clock::time_point now = now_();
    Figure& his = users_[user];
    his.value = ValueAt(his, now) + seconds;
    if (!his.stamped || now > his.stamp) his.stamp = now;  // crossing clock reads keep the later
    his.stamped = true;
    TidyLocked(now);
  }
  // `user`'s figure now, in seconds (0 for a user never seen or long forgotten).
  double Seconds(const Key& user) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = users_.find(user);
    return found == users_.end() ? 0.0 : ValueAt(found->second, now_());
  }
  // The users the table still knows (for tests).
  std::size_t Users() const {
    std::lock_guard<std::mutex> hold(lock_);
    return users_.size();
  }

 private:
  struct Figure {
    double value = 0;           // seconds, as of `stamp`
    Clock::time_point stamp{};
    bool stamped = false;
  };
  // A figure this small is forgotten.
  static constexpr double kForgotten = 1e-3;

  double ValueAt(const Figure& his, Clock::time_point now) const {
    if (!his.stamped) return 0.0;
    const double dt = std::max(std::chrono::duration<double>(now - his.stamp).count(), 0.0);
    return his.value * std::exp(-rate_ * dt);
  }
  // Every so many changes, forgets the users whose figure has gone.
  void TidyLocked(Clock::time_point now) {
    if (++changes_ % 64 != 0) return;
    for (auto it = users_.begin(); it != users_.end();) {
      it = ValueAt(it->second, now) < kForgotten ? users_.erase(it) : std::next(it);
    }
  }

  Now now_;
  double rate_;  // ln 2 / half-life, per second
  mutable std::mutex lock_;  // a leaf; guards what follows
  std::map<Key, Figure> users_;
  std::uint64_t changes_ = 0;
};

}  // namespace quodeck
