// ConversionShare: how many threads of one conversion pool each user holds at once. A view's
// conversion may hold its thread for the whole conversion limit, so one user with many views
// would otherwise take every thread and let the others' letters expire in the queue. A user may
// hold at most his share of the pool's threads (setting 86, a percentage, 50 by default; at
// least one thread). A packet of a user who holds his share already is parked here, in order,
// and run later on one of his own threads: the thread that ends one of his conversions takes
// the next parked packet over instead of giving the thread back. A parked request stays listed
// in its queue, so its expiry is judged there as for any waiting request (its packet counts as
// pending), and it is completed when it runs.
//
// Invariant: while a user has parked packets he holds his whole share, so each parked packet is
// run by a thread of his that is running now (the pool's drain at shut-down included).
//
// Lock: one leaf lock per pool; nothing is called under it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "abi/RequestFramework.h"
#include "platform/text/ci_string.h"

namespace quodeck::extension {

class ConversionShare {
 public:
  // The share of a pool of `threads` threads: `percent` of them (taken as 1 to 100), at least one.
  void Configure(std::int32_t threads, std::int32_t percent);
  std::int32_t Limit() const;

  // Takes a thread of the pool for `user`'s `packet`: true when he holds less than his share
  // (the caller runs the packet and calls Next afterwards); false when he holds his share: the
  // packet is parked and the caller leaves it. An empty user is nobody's: always true, never
  // counted (Next is then not called).
  bool TakeOrPark(const std::string& user, FrameworkRequest* packet);
  // The caller ended a packet of `user`: the next packet parked for him, which takes the thread
  // over (the caller runs it and calls Next again), or null when none waits (the thread is his
  // no more).
  FrameworkRequest* Next(const std::string& user);

  // The threads `user` holds now, and his parked packets (for tests and the log).
  std::int32_t Held(const std::string& user) const;
  std::size_t Parked(const std::string& user) const;

 private:
  struct User {
    std::int32_t held = 0;
    std::deque<FrameworkRequest*> parked;
  };

  mutable std::mutex lock_;  // a leaf; guards everything below
  std::map<ci_string, User> users_;
  std::int32_t limit_ = 1;
};

}  // namespace quodeck::extension
