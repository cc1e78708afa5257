// PoolShare: how many threads of one pool each user holds at once. A view's conversion may hold
// its thread for the whole conversion limit, and a download for the download's time-outs, so
// one user with many views would otherwise take every thread and let the others' views expire
// in the queue.
//
// Fair shares. A user may hold at most his fair share of the pool's threads: the threads divided
// among the users who take part right now (FairShareOf: at least one each), never more than
// setting 86's percentage of them (UserShareOf). In a pool that keeps a place (below: the
// conversion pools), setting 86's share holds only while another user takes part: a user alone
// may hold every thread the pool has but the kept one (setting 86's share when that is more), so
// his small document never waits behind his own big one while threads are idle. (The retrieve
// pool keeps none: its threads mostly wait on the network, and a user alone keeps to setting 86's
// share there, leaving the rest for the next user's download.) A user takes part
// while he holds a thread, has a packet parked here, or has a packet posted to the pool's port
// that no thread has taken yet (Posted): so a user who just came counts at once, and the others'
// threads, each at the end of its packet, give the thread back to the port instead of running
// their users' parked packets, until every user is within his share.
//
// Parking and turns. A packet of a user who holds his share already is parked here, in order,
// and run later: the thread that ends a packet (Next) takes over the next parked packet of the
// users in turn (by name, round the users, starting after the user served last), skipping users
// who hold their share; when no user can take it, or a user who holds no thread has a packet in
// the port (and another thread runs), the thread goes back to the port, parking on its way any
// packet it takes of another user, until it reaches his. A user's own
// packets run in the order they came: a packet that finds him within his share while he has
// parked ones runs his oldest parked one and is parked behind them. A parked request stays listed
// in its queue, so its expiry is judged there as for any waiting request (its packet counts as
// pending), and it is ended when it runs.
//
// Who goes first, and the kept place, are the admission's (Admission.h): the one owner decides,
// this share asks. Next hands a thread to the parked packet of the user whose turn comes first
// (Admission::TurnOf: a packet that has waited long goes first, then users with nothing running,
// here or anywhere, then the least use), and a thread that takes a packet from the port parks it
// (and goes back) while a user whose turn comes before waits in the port. Users whose turns are
// equal keep the turn order above, a user who holds no thread and waits in the port going before
// the parked; without an owner every turn is equal.
//
// The kept place (KeepPlace): a pool of two threads or more keeps one thread for a quiet user
// (Admission::Quiet): the packets of other users hold at most all threads but one (SetPoolThreads
// says how many it has); past that one is parked, and runs on a thread the others give back.
// Only one is kept: a thread quiet users' packets leave free is anybody's. So a quiet user's view starts at once even while a crowd holds every other thread; a
// crowd gets one thread fewer, which the pool's growth gives back (MayTakeKeptPlace tells its
// growth who may not).
//
// Giving way (GiveWay): a packet whose conversion gave way (the admission's rule: its helper
// spent the give-way processor time, and runs on at a low priority) no longer holds a thread of
// its user's share: it still counts as running (its user goes after those with none), but the
// thread no longer counts among the pool's (SetPoolThreads counts every thread; the given-way
// ones are taken off), so the pool starts another for the next view (the owner grows it) and
// hands that thread to the parked packets (Resume). The thread that gave way ends its packet
// with Next(user, true) and goes on as any other.
//
// Invariant: while a user has parked packets some thread runs a packet (a packet is parked only
// while a thread runs one, and the last running thread's Next hands a parked packet on whenever
// a user who has one is within his share, which a user who holds none always is, the kept place
// never holding back a thread that would be the only one running), so every parked packet is run
// (the pool's drain at shut-down included).
//
// `Packet` is the pool's key (a pointer the pool hands to its worker); the share never touches
// what it points to, so a packet that carries a counted share of its record (the retrieve pool's
// entries) keeps it while parked, and whoever Next hands it to takes it over. Users compare
// ignoring case; an empty user is nobody's: never counted, never parked. Lock: one lock per
// pool, taken before the admission's (a leaf); nothing else is called under it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "extension/pipeline/Admission.h"
#include "extension/pipeline/UserPlaces.h"
#include "platform/text/ci_string.h"

namespace quodeck::extension {

template <typename Packet>
class PoolShare {
 public:
  using Clock = Admission::Clock;

  // A pool of `threads` threads; a user alone holds at most `percent` of them (UserShareOf).
  void Configure(std::int32_t threads, std::int32_t percent) {
    const std::int32_t ceiling = UserShareOf(threads, percent);
    std::lock_guard<std::mutex> hold(lock_);
    threads_ = threads;
    ceiling_ = ceiling;
    poolThreads_ = threads;
  }
  // The owner asked who goes first and who is quiet (it outlives the share); null: none, every
  // turn is equal and every user quiet. Set before use.
  void AskAdmission(const Admission* owner) {
    std::lock_guard<std::mutex> hold(lock_);
    owner_ = owner;
  }
  // Whether the pool keeps its last free thread for quiet users (see above). Off until set.
  void KeepPlace(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    keepPlace_ = on;
  }
  // The threads the pool has now (Configure's count until the pool grows).
  void SetPoolThreads(std::int32_t threads) {
    std::lock_guard<std::mutex> hold(lock_);
    poolThreads_ = threads;
  }
  // Whether a packet of `user` posted to the port (counted by Posted) may take the kept place (it
  // is kept for him, or no place is kept): a pool grows for one who may not while only the kept
  // thread is free.
  bool MayTakeKeptPlace(const std::string& user) const {
    std::lock_guard<std::mutex> hold(lock_);
    return !keepPlace_ || ThreadsLocked() < 2 || KeptForLocked(user);
  }
  // The most threads a user alone may hold (the ceiling of every fair share).
  std::int32_t Limit() const {
    std::lock_guard<std::mutex> hold(lock_);
    return ceiling_;
  }
  // The most threads `user` may hold now: the fair share among the users taking part, he
  // counted.
  std::int32_t ShareOf(const std::string& user) const {
    std::lock_guard<std::mutex> hold(lock_);
    return ShareLocked(users_.count(Key(user)) != 0 ? users_.size() : users_.size() + 1);
  }

  // A packet of `user` is being posted to the pool's port: he takes part from now on. Each call
  // is matched by the Take of a thread that took the packet, or by Withdrawn when the post failed.
  void Posted(const std::string& user) {
    if (user.empty()) return;
    std::lock_guard<std::mutex> hold(lock_);
    ++users_[Key(user)].posted;
  }
  void Withdrawn(const std::string& user) {
    if (user.empty()) return;
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = users_.find(Key(user));
    if (found == users_.end()) return;
    if (found->second.posted > 0) --found->second.posted;
    Forget(found);
  }

  // A thread of the pool took `user`'s `packet` from the port: the packet the caller runs now
  // (this one, or his oldest parked one, this one parked behind it), holding a thread for him,
  // after which he calls Next; or a null packet: the packet is parked, and the caller leaves it
  // (he holds his share, or a user whose turn comes before him waits in the port behind it, or
  // he is not quiet and this is the kept thread). An empty user is nobody's: `packet` comes
  // back, never counted (Next is then not called).
  Packet Take(const std::string& user, Packet packet) {
    if (user.empty()) return packet;
    std::lock_guard<std::mutex> hold(lock_);
    const ci_string key = Key(user);
    User& his = users_[key];
    if (his.posted > 0) --his.posted;
    const Clock::time_point now = NowLocked();
    const std::int32_t share = ShareLocked(users_.size());
    const std::uint64_t turn = TurnLocked(key, his.parked.empty() ? Clock::duration::zero() : now - his.parked.front().since);
    if (his.held >= share || KeptFromLocked(key) || WaitsInPortBefore(key, turn, share)) {
      his.parked.push_back({packet, now});
      return Packet{};
    }
    Hold(his);
    if (his.parked.empty()) return packet;
    his.parked.push_back({packet, now});
    Packet oldest = his.parked.front().packet;
    his.parked.pop_front();
    return oldest;
  }
  // The caller ended a packet of `user`: the next parked packet, which takes the thread over
  // (`user` becomes its user; the caller runs it and calls Next again): of the users within
  // their share that have one (and may take this thread: the kept place), the one whose turn
  // comes first, equals in turn; or a null packet, the thread going back to the port: when no
  // such user has one, or when a user whose turn comes before waits in the port while another
  // thread runs (that thread hands the parked packets on at its own end, so none is left
  // without a thread).
  // `gaveWay`: the packet had given way (GiveWay), so it held no place of the share.
  Packet Next(std::string& user, bool gaveWay = false) {
    if (user.empty()) return Packet{};
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = users_.find(Key(user));
    if (found != users_.end()) {
      std::int32_t& running = gaveWay ? found->second.gaveWay : found->second.held;
      if (running > 0) --running;
      Forget(found);
    }
    return HandOnLocked(user);
  }
  // A thread the pool started for the parked packets (after a packet gave way) takes the next
  // one, as Next hands one on: the packet to run, `user` set to its user, or null (nothing to
  // run: the thread goes back to the port).
  Packet Resume(std::string& user) {
    std::lock_guard<std::mutex> hold(lock_);
    return HandOnLocked(user);
  }
  // The packet of `user` that the calling thread runs gave way (see above): it stops holding a
  // place of his share; the caller ends it with Next(user, true). False, changing nothing, for
  // a user who holds no thread.
  bool GiveWay(const std::string& user) {
    if (user.empty()) return false;
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = users_.find(Key(user));
    if (found == users_.end() || found->second.held <= 0) return false;
    --found->second.held;
    ++found->second.gaveWay;
    return true;
  }
  // Takes `user`'s parked `packet` back out of the share (an expiry's answer found it waiting
  // for a thread): true when it was parked, and the caller now holds it (it is never handed on);
  // false when it is not parked (a thread has it, or it waits in the port).
  bool Unpark(const std::string& user, Packet packet) {
    if (user.empty()) return false;
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = users_.find(Key(user));
    if (found == users_.end()) return false;
    auto& parked = found->second.parked;
    const auto at = std::find_if(parked.begin(), parked.end(), [&](const Waiting& p) { return p.packet == packet; });
    if (at == parked.end()) return false;
    parked.erase(at);
    Forget(found);
    return true;
  }
  // Whether a parked packet waits that a thread could run now (its user within his share): a
  // thread the pool starts for a packet that gave way then takes it (Resume).
  bool ParkedWaiting() const {
    std::lock_guard<std::mutex> hold(lock_);
    const std::int32_t share = ShareLocked(users_.size());
    for (const auto& [name, his] : users_) {
      if (!his.parked.empty() && his.held < share) return true;
    }
    return false;
  }
  // The packets that gave way, of all users.
  std::int32_t GivenWayByAll() const {
    std::lock_guard<std::mutex> hold(lock_);
    return GivenWayLocked();
  }
  // The packets of `user` that gave way.
  std::int32_t GivenWay(const std::string& user) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = users_.find(Key(user));
    return found == users_.end() ? 0 : found->second.gaveWay;
  }

  // Whether `user` takes part now: he holds a thread, runs a packet that gave way, or has one
  // parked or posted.
  bool TakesPart(const std::string& user) const {
    std::lock_guard<std::mutex> hold(lock_);
    return users_.count(Key(user)) != 0;
  }

  // The threads `user` holds now, his parked packets, and the users taking part (for tests and
  // the log).
  std::int32_t Held(const std::string& user) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = users_.find(Key(user));
    return found == users_.end() ? 0 : found->second.held;
  }
  std::size_t Parked(const std::string& user) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = users_.find(Key(user));
    return found == users_.end() ? 0 : found->second.parked.size();
  }
  std::size_t Users() const {
    std::lock_guard<std::mutex> hold(lock_);
    return users_.size();
  }
  // The packets of `user` posted to the port and not yet taken.
  std::int32_t PostedOf(const std::string& user) const {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = users_.find(Key(user));
    return found == users_.end() ? 0 : found->second.posted;
  }
  // The packets of all users posted to the port and not yet taken.
  std::int32_t PostedByAll() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::int32_t posted = 0;
    for (const auto& [name, his] : users_) posted += his.posted;
    return posted;
  }
  // The threads all users hold together.
  std::int32_t HeldByAll() const {
    std::lock_guard<std::mutex> hold(lock_);
    return HeldLocked();
  }

 private:
  struct Waiting {
    Packet packet;
    Clock::time_point since;  // when it was parked: how long it waits decides its turn
  };
  struct User {
    std::int32_t held = 0;    // threads running his packets (not given way)
    std::int32_t gaveWay = 0; // threads running his packets that gave way
    std::int32_t posted = 0;  // his packets in the port, not yet taken
    std::deque<Waiting> parked;
  };
  using Users_ = std::map<ci_string, User>;
  static ci_string Key(const std::string& user) { return ci_string(user.data(), user.size()); }
  static std::string Name(const ci_string& key) { return std::string(key.data(), key.size()); }
  Clock::time_point NowLocked() const { return owner_ ? owner_->ClockNow() : Clock::time_point(); }

  // Next's and Resume's choice (see Next); `user` becomes the chosen packet's user.
  Packet HandOnLocked(std::string& user) {
    if (users_.empty()) return Packet{};
    const std::int32_t share = ShareLocked(users_.size());
    const Clock::time_point now = NowLocked();
    // Round the users once, starting after the one served last: of equal turns, the first found.
    typename Users_::iterator best = users_.end();
    std::uint64_t bestTurn = 0;
    auto at = users_.upper_bound(turn_);
    for (std::size_t looked = 0; looked < users_.size(); ++looked, ++at) {
      if (at == users_.end()) at = users_.begin();
      const User& his = at->second;
      if (his.parked.empty() || his.held >= share || KeptFromLocked(at->first)) continue;
      const std::uint64_t turn = TurnLocked(at->first, now - his.parked.front().since);
      if (best == users_.end() || turn < bestTurn) {
        best = at;
        bestTurn = turn;
      }
    }
    if (best == users_.end() || WaitsInPortBefore(ci_string(), bestTurn, share)) return Packet{};
    Hold(best->second);
    Packet next = best->second.parked.front().packet;
    best->second.parked.pop_front();
    turn_ = best->first;
    user.assign(best->first.c_str(), best->first.size());
    return next;
  }

  // A user alone in a pool that keeps a place: every thread but the kept one, or setting 86's
  // share when that is more.
  std::int32_t ShareLocked(std::size_t users) const {
    if (users > 1 || !keepPlace_) return FairShareOf(threads_, ceiling_, users);
    const std::int32_t threads = ThreadsLocked();
    return std::max({ceiling_, threads - (threads >= 2 ? 1 : 0), std::int32_t{1}});
  }
  // The threads that hold places: the pool's, less the ones running a packet that gave way.
  std::int32_t ThreadsLocked() const { return std::max(poolThreads_ - GivenWayLocked(), std::int32_t{1}); }
  std::int32_t GivenWayLocked() const {
    std::int32_t gaveWay = 0;
    for (const auto& [name, his] : users_) gaveWay += his.gaveWay;
    return gaveWay;
  }

  // Whether a user other than `except` whose turn comes before `turn` has a packet in the port
  // while some thread runs a packet: a thread that is free then goes to the port for it (parking
  // what it took meanwhile), and the running thread hands the parked packets on at its end. One
  // comes before when he is within his share and his turn is lower, or, equal, he holds no thread.
  bool WaitsInPortBefore(const ci_string& except, std::uint64_t turn, std::int32_t share) const {
    bool waiting = false;
    bool running = false;
    for (const auto& [name, his] : users_) {
      running = running || his.held > 0;
      if (waiting || his.posted <= 0 || his.held >= share || name == except) continue;
      const std::uint64_t hisTurn = TurnLocked(name, Clock::duration::zero());
      waiting = hisTurn < turn || (hisTurn == turn && his.held == 0);
    }
    return waiting && running;
  }
  // The owner's turn for a packet of `user` that has waited `waited` (0 for everyone without
  // an owner); what runs here tells the owner he has something running.
  std::uint64_t TurnLocked(const ci_string& user, Clock::duration waited) const {
    if (!owner_) return 0;
    const auto found = users_.find(user);
    const bool runningHere = found != users_.end() && found->second.held + found->second.gaveWay > 0;
    return owner_->TurnOf(Name(user), waited, runningHere).Key();
  }
  // Whether the kept place is for `user` (quiet; everyone without an owner).
  bool KeptForLocked(const ci_string& user) const { return !owner_ || owner_->Quiet(Name(user)); }
  bool KeptForLocked(const std::string& user) const { return !owner_ || owner_->Quiet(user); }
  // Whether a packet of `user` must leave the kept thread alone: it is not kept for him, and the
  // threads that run packets of users it is not kept for leave only the kept one (so one runs,
  // which hands the parked on). Only one thread is kept: while quiet users' packets hold the
  // others, the last free one is anybody's.
  bool KeptFromLocked(const ci_string& user) const {
    const std::int32_t threads = ThreadsLocked();
    if (!keepPlace_ || threads < 2 || KeptForLocked(user)) return false;
    std::int32_t others = 0;
    for (const auto& [name, his] : users_) {
      if (his.held > 0 && !KeptForLocked(name)) others += his.held;
    }
    return others + 1 >= threads;
  }
  std::int32_t HeldLocked() const {
    std::int32_t held = 0;
    for (const auto& [name, his] : users_) held += his.held;
    return held;
  }
  // A user who no longer takes part leaves the count.
  void Forget(typename Users_::iterator found) {
    const User& his = found->second;
    if (his.held <= 0 && his.gaveWay <= 0 && his.posted <= 0 && his.parked.empty()) users_.erase(found);
  }
  static void Hold(User& his) { ++his.held; }

  mutable std::mutex lock_;  // taken before the admission's; guards everything below
  Users_ users_;
  ci_string turn_;  // the user whose parked packet was handed on last
  std::int32_t threads_ = 1;
  std::int32_t ceiling_ = 1;
  std::int32_t poolThreads_ = 1;  // the threads the pool has now
  bool keepPlace_ = false;
  const Admission* owner_ = nullptr;
};

}  // namespace quodeck::extension
