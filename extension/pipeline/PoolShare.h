// PoolShare: how many threads of one pool each user holds at once. A view's conversion may hold
// its thread for the whole conversion limit, and a download for the download's time-outs, so
// one user with many views would otherwise take every thread and let the others' views expire
// in the queue.
//
// Fair shares. A user may hold at most his fair share of the pool's threads: the threads divided
// among the users who take part right now (FairShareOf: at least one each), never more than
// setting 86's percentage of them, the share of a user alone (UserShareOf). A user takes part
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
// Invariant: while a user has parked packets some thread runs a packet (a packet is parked only
// while a thread runs one, and the last running thread's Next hands a parked packet on whenever
// a user who has one is within his share, which a user who holds none always is), so every
// parked packet is run (the pool's drain at shut-down included).
//
// `Packet` is the pool's key (a pointer the pool hands to its worker); the share never touches
// what it points to, so a packet that carries a counted share of its record (the retrieve pool's
// entries) keeps it while parked, and whoever Next hands it to takes it over. Users compare
// ignoring case; an empty user is nobody's: never counted, never parked. Lock: one leaf lock per
// pool; nothing is called under it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "extension/pipeline/UserPlaces.h"
#include "platform/text/ci_string.h"

namespace quodeck::extension {

template <typename Packet>
class PoolShare {
 public:
  // A pool of `threads` threads; a user alone holds at most `percent` of them (UserShareOf).
  void Configure(std::int32_t threads, std::int32_t percent) {
    const std::int32_t ceiling = UserShareOf(threads, percent);
    std::lock_guard<std::mutex> hold(lock_);
    threads_ = threads;
    ceiling_ = ceiling;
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
  // (he holds his share, or another user who holds no thread waits in the port behind it). An empty user is nobody's: `packet` comes back, never counted (Next is
  // then not called).
  Packet Take(const std::string& user, Packet packet) {
    if (user.empty()) return packet;
    std::lock_guard<std::mutex> hold(lock_);
    const ci_string key = Key(user);
    User& his = users_[key];
    if (his.posted > 0) --his.posted;
    if (his.held >= ShareLocked(users_.size()) || OtherWaitsInPort(key)) {
      his.parked.push_back(packet);
      return Packet{};
    }
    ++his.held;
    if (his.parked.empty()) return packet;
    his.parked.push_back(packet);
    Packet oldest = his.parked.front();
    his.parked.pop_front();
    return oldest;
  }
  // The caller ended a packet of `user`: the next parked packet in turn, which takes the thread
  // over (`user` becomes its user; the caller runs it and calls Next again), or a null packet,
  // the thread going back to the port: when no user with a parked packet is within his share,
  // or when a user who holds no thread waits in the port while another thread runs (that thread
  // hands the parked packets on at its own end, so none is left without a thread).
  Packet Next(std::string& user) {
    if (user.empty()) return Packet{};
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = users_.find(Key(user));
    if (found != users_.end()) {
      if (found->second.held > 0) --found->second.held;
      Forget(found);
    }
    if (users_.empty()) return Packet{};
    const std::int32_t share = ShareLocked(users_.size());
    if (OtherWaitsInPort(ci_string())) return Packet{};
    // Round the users once, starting after the one served last.
    auto at = users_.upper_bound(turn_);
    for (std::size_t looked = 0; looked < users_.size(); ++looked, ++at) {
      if (at == users_.end()) at = users_.begin();
      User& his = at->second;
      if (his.parked.empty() || his.held >= share) continue;
      ++his.held;
      Packet next = his.parked.front();
      his.parked.pop_front();
      turn_ = at->first;
      user.assign(at->first.c_str(), at->first.size());
      return next;
    }
    return Packet{};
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
    std::int32_t held = 0;
    for (const auto& [name, his] : users_) held += his.held;
    return held;
  }

 private:
  struct User {
    std::int32_t held = 0;    // threads running his packets
    std::int32_t posted = 0;  // his packets in the port, not yet taken
    std::deque<Packet> parked;
  };
  using Users_ = std::map<ci_string, User>;
  static ci_string Key(const std::string& user) { return ci_string(user.data(), user.size()); }
  std::int32_t ShareLocked(std::size_t users) const { return FairShareOf(threads_, ceiling_, users); }
  // Whether a user other than `except` holds no thread and has a packet in the port while some
  // thread runs a packet: a thread that is free then goes to the port for it (parking what it
  // took meanwhile), and the running thread hands the parked packets on at its end.
  bool OtherWaitsInPort(const ci_string& except) const {
    bool waiting = false;
    bool running = false;
    for (const auto& [name, his] : users_) {
      running = running || his.held > 0;
      waiting = waiting || (his.held == 0 && his.posted > 0 && !(name == except));
    }
    return waiting && running;
  }
  // A user who no longer takes part leaves the count.
  void Forget(typename Users_::iterator found) {
    const User& his = found->second;
    if (his.held <= 0 && his.posted <= 0 && his.parked.empty()) users_.erase(found);
  }

  mutable std::mutex lock_;  // a leaf; guards everything below
  Users_ users_;
  ci_string turn_;  // the user whose parked packet was handed on last
  std::int32_t threads_ = 1;
  std::int32_t ceiling_ = 1;
};

}  // namespace quodeck::extension
