// UserPlaces: how many places of one bounded queue each user holds. A queue's places are few
// (the fast conversion queue 30, the slow 10, the retrieve queue 40); one user with many views
// would otherwise fill them all with views that wait for his own threads (ConversionShare), and
// every other user's view would be refused as if the server were busy. A user may hold at most
// his share of the queue's places (setting 86, the percentage that also sizes his share of a
// pool's threads; at least one place); past it his own view is refused, never another user's.
//
// Users compare ignoring case ("QUODECK\alice" is "quodeck\ALICE"). An empty user is nobody's:
// he always gets a place and is never counted.
//
// Not locked: its owner (CQueueInfo) guards it with the lock that guards the queue's places, so
// that the queue's count and every user's count change together.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/text/ci_string.h"

namespace quodeck::extension {

// One user's share of `total` things (threads, places): `percent` of them (taken as 1 to 100),
// rounded down, at least one.
std::int32_t UserShareOf(std::int32_t total, std::int32_t percent);

class UserPlaces {
 public:
  // The share of a queue of `places` places at `percent` (UserShareOf). Users who hold more
  // than a lowered share keep their places; they get no new one until they are below it.
  void Configure(std::int32_t places, std::int32_t percent);
  std::int32_t Limit() const { return limit_; }

  // Whether `user` may take one more place now.
  bool HasRoom(const std::string& user) const;
  // Takes a place for `user`: false, changing nothing, when he holds his share already.
  bool Take(const std::string& user);
  // Gives back one place `user` took (a place he does not hold is ignored).
  void Give(const std::string& user);
  // The places `user` holds now.
  std::int32_t Held(const std::string& user) const;
  // Forgets every place (the queue was emptied).
  void Clear() { held_.clear(); }

 private:
  std::map<ci_string, std::int32_t> held_;  // only users who hold a place
  std::int32_t limit_ = 1;
};

}  // namespace quodeck::extension
