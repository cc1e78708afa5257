// PoolShare: how many threads of one pool each user holds at once. A view's conversion may hold
// its thread for the whole conversion limit, and a download for the download's time-outs, so
// one user with many views would otherwise take every thread and let the others' views expire
// in the queue. A user may hold at most his share of the pool's threads (setting 86, a
// percentage, 50 by default; at least one thread: UserShareOf). A packet of a user who holds his
// share already is parked here, in order, and run later on one of his own threads: the thread
// that ends one of his packets takes the next parked packet over instead of giving the thread
// back. A parked request stays listed in its queue, so its expiry is judged there as for any
// waiting request (its packet counts as pending), and it is ended when it runs.
//
// Invariant: while a user has parked packets he holds his whole share, so each parked packet is
// run by a thread of his that is running now (the pool's drain at shut-down included).
//
// `Packet` is the pool's key (a pointer the pool hands to its worker); the share never touches
// what it points to, so a packet that carries a counted share of its record (the retrieve pool's
// entries) keeps it while parked, and whoever Next hands it to takes it over. Lock: one leaf lock per pool; nothing is called under it.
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
  // The share of a pool of `threads` threads: `percent` of them (taken as 1 to 100), at least one.
  void Configure(std::int32_t threads, std::int32_t percent) {
    const std::int32_t limit = UserShareOf(threads, percent);
    std::lock_guard<std::mutex> hold(lock_);
    limit_ = limit;
  }
  std::int32_t Limit() const {
    std::lock_guard<std::mutex> hold(lock_);
    return limit_;
  }

  // Takes a thread of the pool for `user`'s `packet`: true when he holds less than his share
  // (the caller runs the packet and calls Next afterwards); false when he holds his share: the
  // packet is parked and the caller leaves it. An empty user is nobody's: always true, never
  // counted (Next is then not called).
  bool TakeOrPark(const std::string& user, Packet packet) {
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
  // The caller ended a packet of `user`: the next packet parked for him, which takes the thread
  // over (the caller runs it and calls Next again), or a null packet when none waits (the
  // thread is his no more).
  Packet Next(const std::string& user) {
    if (user.empty()) return Packet{};
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = users_.find(Key(user));
    if (found == users_.end()) return Packet{};
    User& held = found->second;
    if (!held.parked.empty()) {
      Packet next = held.parked.front();
      held.parked.pop_front();
      return next;
    }
    if (--held.held <= 0) users_.erase(found);
    return Packet{};
  }

  // The threads `user` holds now, and his parked packets (for tests and the log).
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

 private:
  struct User {
    std::int32_t held = 0;
    std::deque<Packet> parked;
  };
  static ci_string Key(const std::string& user) { return ci_string(user.data(), user.size()); }

  mutable std::mutex lock_;  // a leaf; guards everything below
  std::map<ci_string, User> users_;
  std::int32_t limit_ = 1;
};

}  // namespace quodeck::extension
