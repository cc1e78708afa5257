// RecentUse: how much each user has used a shared resource lately (the conversion threads, the
// office helpers' memory): the seconds he has held it, each second weighing less the longer
// ago it was used (its weight halves every `halfLife`), the holds still running counted up to
// now. "The user who has converted least lately" is the one with the lowest figure; a user
// whose figure is below `quietSeconds` has converted next to nothing lately: he is quiet.
//
// Why past use and not what a user holds now: a crowd's users each hold nothing between two of
// their views, exactly like a quiet user; what tells them apart is the conversion time each
// has had over the last minutes. A decayed sum needs no window of events: per user one figure
// and the moment it was brought up to date. With n holds running since then, the figure after
// dt seconds is  v * e^(-k dt) + n * (1 - e^(-k dt)) / k,  k = ln 2 / halfLife; so one hold
// kept for ever tends to halfLife / ln 2 seconds (about 1.44 half-lives), and a user who held
// nothing for a few half-lives is quiet again.
//
//   RecentUse<std::string> use;            // the steady clock, half-life 5 minutes
//   use.Begin("quodeck\\alice");            // she holds one more (a thread, a reservation)
//   ... use.End("quodeck\\alice");          // and no longer: the seconds stay, decaying
//   if (use.Quiet(user)) ...; if (use.Seconds(a) < use.Seconds(b)) ... a goes first
//
// A long hold (MarkLong): a user whose hold has run past the caller's "long" mark (a conversion
// past the give-way time), or who asked for more at once than a quiet user does (a view while
// another of his was under way), is not quiet for one half-life after it, whatever his figure.
// Why: a crowd that arrives at once has, a few seconds in, no more seconds than a quiet user will
// have after a few letters; what tells them apart then is that each of them asks for several
// views at once and runs long conversions.
//
// Keys are opaque and compared as the key type compares them (a ci_string ignores case). A user
// whose figure has decayed to nothing and who holds nothing is forgotten (checked now and then),
// so the table holds only users seen over the last few half-lives. The clock is injectable:
// a test moves time by hand and needs no sleep. Every figure is read at the clock's now.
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
  // Below this a user has converted next to nothing lately: a few ordinary documents in the
  // last minutes, never one long conversion (a hold counts while it runs).
  static constexpr double kDefaultQuietSeconds = 20.0;

  explicit RecentUse(Now now = {}, std::chrono::duration<double> halfLife = kDefaultHalfLife,
                     double quietSeconds = kDefaultQuietSeconds)
      : now_(now ? std::move(now) : Now(&Clock::now)),
        rate_(std::log(2.0) / std::max(halfLife.count(), 1e-3)),
        halfLife_(std::max(halfLife.count(), 1e-3)),
        quiet_(quietSeconds) {}
  RecentUse(const RecentUse&) = delete;
  RecentUse& operator=(const RecentUse&) = delete;

  // `user` holds one more of the resource from now on (his figure grows while he holds it).
  void Begin(const Key& user) {
    std::lock_guard<std::mutex> hold(lock_);
    const Clock::time_point now = now_();
    User& his = users_[user];
    Advance(his, now);
    ++his.running;
    TidyLocked(now);
  }
  // One hold `user` began has ended (a hold he did not begin is ignored).
  void End(const Key& user) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = users_.find(user);
    if (found == users_.end()) return;
    const Clock::time_point now = now_();
    Advance(found->second, now);
    if (found->second.running > 0) --found->second.running;
    TidyLocked(now);
  }
  // `user`'s hold has run long (see above): he is not quiet for one half-life from now.
  void MarkLong(const Key& user) {
    std::lock_guard<std::mutex> hold(lock_);
    const Clock::time_point now = now_();
    User& his = users_[user];
    Advance(his, now);
    his.longAt = now;
    his.ranLong = true;
    TidyLocked(now);
  }
  // `user`'s figure now, in seconds (0 for a user never seen or long forgotten).
  double Seconds(const Key& user) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = users_.find(user);
    return found == users_.end() ? 0.0 : ValueAt(found->second, now_());
  }
  // `user`'s figure in whole seconds, rounded down: the order of "who has used least lately".
  // Users whose figures round to the same second are equals (they keep whatever order their
  // caller gives equals), so a difference of a few milliseconds never decides a turn.
  std::int64_t Rank(const Key& user) const { return static_cast<std::int64_t>(std::floor(Seconds(user))); }
  // Whether `user` has used next to nothing lately: Seconds below the quiet figure, and no hold
  // of his marked long within the last half-life.
  bool Quiet(const Key& user) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = users_.find(user);
    if (found == users_.end()) return true;
    const Clock::time_point now = now_();
    return ValueAt(found->second, now) < quiet_ && !LongLately(found->second, now);
  }
  double QuietSeconds() const { return quiet_; }
  // The holds `user` has running now.
  int Running(const Key& user) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = users_.find(user);
    return found == users_.end() ? 0 : found->second.running;
  }
  // The users the table still knows (for tests).
  std::size_t Users() const {
    std::lock_guard<std::mutex> hold(lock_);
    return users_.size();
  }

 private:
  struct User {
    double value = 0;            // seconds, as of `stamp`
    Clock::time_point stamp{};   // unset: value 0, nothing running
    int running = 0;
    bool stamped = false;
    bool ranLong = false;         // MarkLong was called, last at `longAt`
    Clock::time_point longAt{};
  };
  // A figure this small, with nothing running, is forgotten.
  static constexpr double kForgotten = 1e-3;

  double ValueAt(const User& his, Clock::time_point now) const {
    if (!his.stamped) return 0.0;
    const double dt = std::max(std::chrono::duration<double>(now - his.stamp).count(), 0.0);
    // expm1: exact for a short dt, where 1 - exp(-k dt) would lose its digits.
    const double gone = -std::expm1(-rate_ * dt);
    return his.value * (1.0 - gone) + his.running * gone / rate_;
  }
  void Advance(User& his, Clock::time_point now) const {
    his.value = ValueAt(his, now);
    // A clock read before the stamp (two threads' reads crossing) keeps the later stamp.
    if (!his.stamped || now > his.stamp) his.stamp = now;
    his.stamped = true;
  }
  bool LongLately(const User& his, Clock::time_point now) const {
    return his.ranLong && std::chrono::duration<double>(now - his.longAt).count() < halfLife_;
  }
  // Every so many changes, forgets the users who hold nothing and whose figure has gone.
  void TidyLocked(Clock::time_point now) {
    if (++changes_ % 64 != 0) return;
    for (auto it = users_.begin(); it != users_.end();) {
      if (it->second.running == 0 && ValueAt(it->second, now) < kForgotten && !LongLately(it->second, now)) {
        it = users_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Now now_;
  double rate_;   // ln 2 / half-life, per second
  double halfLife_;  // seconds
  double quiet_;  // seconds
  mutable std::mutex lock_;  // a leaf; guards what follows
  std::map<Key, User> users_;
  std::uint64_t changes_ = 0;
};

}  // namespace quodeck
