// UserPlaces: how many places of one bounded queue each user holds. A queue's places are few
// (the fast conversion queue 30, the slow 10, the retrieve queue 40); one user with many views
// would otherwise fill them all with views that wait for his own threads (ConversionShare), and
// every other user's view would be refused as if the server were busy.
//
// Fair shares. A user may hold at most his fair share of the places: the places divided among
// the users who hold any right now, he counted among them (FairShareOf: at least one place
// each), and never more than setting 86's percentage of them, the share of a user alone
// (UserShareOf). So a share shrinks as users come and grows again as they go; a user who holds
// more than a shrunken share keeps his places but gets no new one until he is below it. Past
// his share his own view is refused, never another user's. When the queue itself is full, a
// user below his share may still be let in at the cost of a user above his (Crowding): the
// owner (CQueueInfo) then refuses that user's newest waiting view instead.
//
// Users compare ignoring case ("QUODECK\alice" is "quodeck\ALICE"). An empty user is nobody's:
// he always gets a place, is never counted and never counts among the holders.
//
// Not locked: its owner (CQueueInfo) guards it with the lock that guards the queue's places, so
// that the queue's count and every user's count change together.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "extension/pipeline/Admission.h"
#include "platform/text/ci_string.h"

namespace quodeck::extension {

// One user's share of `total` things (threads, places) when he is alone: `percent` of them
// (taken as 1 to 100), rounded down, at least one.
std::int32_t UserShareOf(std::int32_t total, std::int32_t percent);

// One user's fair share of `total` things shared by `holders` users (he among them): the total
// divided among them, rounded down, at least one each, and at most `ceiling` (UserShareOf).
std::int32_t FairShareOf(std::int32_t total, std::int32_t ceiling, std::size_t holders);

class UserPlaces {
 public:
  // A queue of `places` places; a user alone holds at most `percent` of them (UserShareOf).
  void Configure(std::int32_t places, std::int32_t percent);
  // The most places a user alone may hold (the ceiling of every fair share).
  std::int32_t Limit() const { return ceiling_; }
  // The most places `user` may hold now: the fair share among the holders, he counted.
  std::int32_t ShareOf(const std::string& user) const;

  // Whether `user` may take one more place now (he holds less than his share).
  bool HasRoom(const std::string& user) const;
  // Takes a place for `user`: false, changing nothing, when he holds his share already.
  bool Take(const std::string& user);
  // Gives back one place `user` took (a place he does not hold is ignored).
  void Give(const std::string& user);
  // The places `user` holds now.
  std::int32_t Held(const std::string& user) const;
  // The users who hold a place now.
  std::size_t Holders() const { return held_.size(); }
  // When `user` has room for one more place (HasRoom) and another user holds more than his
  // share with `user` counted among the holders: that user, whose newest waiting place may make
  // room. Else nothing. Of several, the one who has used the most lately (the admission's use in
  // whole seconds, Admission::Rank; none: all equal), then the one who holds the most, then the
  // first by name.
  std::optional<std::string> Crowding(const std::string& user, const Admission* owner = nullptr) const;
  // Forgets every place (the queue was emptied).
  void Clear() { held_.clear(); }

 private:
  // The users who would hold places once `user` holds one.
  std::size_t HoldersWith(const std::string& user) const;

  std::map<ci_string, std::int32_t> held_;  // only users who hold a place
  std::int32_t places_ = 0;
  std::int32_t ceiling_ = 1;
};

}  // namespace quodeck::extension
