// CQueueInfo: one bounded table of waiting view requests (the retrieve queue and the fast and
// slow conversion queues). It does not order the work (the pools' ports do); it enforces the
// queue's maximum, finds the entries that waited too long, measures waits for the queue's
// counter block, and holds one share of each waiting request's RequestData.
//
// Keys are the requests' context GUID texts, compared without regard to letter case. An entry
// counts toward the maximum while its `counted` flag is set: Add sets the flag to what it
// counted, Remove and CheckExpiration lower the count only for a flagged entry, so the count is
// always the number of flagged entries listed. An expired entry stays listed (a worker or Clear
// takes it out) but frees its place at once.
//
// Each user's places. A flagged entry also holds one place of its user (RequestData::user), and
// a user holds at most his fair share of the queue's places (the places divided among the users
// who hold any, setting 86 the ceiling for a user alone; UserPlaces): Add refuses his entry past
// it, whatever room the queue has, so one user's waiting views never take the places every other
// user needs. His count follows the flag exactly.
//
// Making room. While crowding out is on (SetCrowdOut: only where the monitor watches the queue),
// a counted entry of a user below his share finds a place in a full queue whenever another user
// holds more than his share: Add takes the newest waiting entry of that user (of several, the
// one who has used the most lately, by the admission's meter, SetAdmission, then the one who holds the most)
// out of the count, moves its status from Running to Expired as an expiry does and
// marks it crowded out (RequestData::crowdedOut); the next CheckExpiration hands it to the
// monitor with the expired ones, which answers it with the busy answer instead of the expiry.
// Only a waiting entry is taken: a running request has left its queue.
//
// Status. The queue moves an entry's status only from Running to Expired, by the cell's
// compare-and-swap, in CheckExpiration; an entry whose cell holds anything else (a canceled one)
// never expires, and of a cancel and an expiry racing for one entry exactly one wins.
//
// Counters. While a counter block is set: Add raises "Queue Counter" and the request total
// (once per request); Remove of a running entry records its real wait, of a canceled one its
// wait as a timeout; an expiry records the age as a timeout; Remove of an expired entry records
// nothing more; Clear sets "Queue Counter" to 0.
//
// Every operation takes the queue's lock for its whole run and none calls out of the queue
// while holding it (the log line and the recent use's figures aside). Lock order: the queue lock
// is taken with no entry lock held and no other queue's lock held, and before the recent use's
// lock (a leaf).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/CCritSec.h"
#include "extension/commands/RequestData.h"
#include "extension/pipeline/CQDPerfMonitor.h"
#include "extension/pipeline/UserPlaces.h"
#include "platform/text/ci_string.h"

namespace quodeck::extension {

class CQueueInfo {
 public:
  using Clock = std::chrono::steady_clock;
  // The monotonic clock the ages are read from; the entries' create times are on the same one.
  using MonotonicClock = std::function<Clock::time_point()>;

  // An empty queue of `maximum` places; ages on `clock` (empty: the framework's steady clock).
  explicit CQueueInfo(std::int32_t maximum = 0, MonotonicClock clock = {});
  virtual ~CQueueInfo() = default;
  CQueueInfo(const CQueueInfo&) = delete;
  CQueueInfo& operator=(const CQueueInfo&) = delete;

  // The most entries that may count at once (the start-up settings step sets it).
  void SetMaximum(std::int32_t maximum);
  // Each user's share of the places, in percent of the maximum (setting 86; at least one
  // place). 100 until set: a user may take every place.
  void SetUserShare(std::int32_t percent);
  // Whether Add may make room for a user below his share (see above); off until set. Only for a
  // queue whose expired entries the monitor ends.
  void SetCrowdOut(bool on);
  // The owner whose meter orders the users: of the users above their share, the one who has used
  // the most lately is crowded out first (UserPlaces::Crowding). Null: none. It outlives the queue.
  void SetAdmission(const Admission* owner);
  // The queue's counter block; null stops the updates. The block must outlive its use here:
  // clear it before the block is unmapped.
  void SetPerfObject(CQDQueuePerfObject* block);

  // True while fewer entries count than the maximum. Only a hint for the caller: Add tests
  // again under the lock.
  bool HasRoom() const;
  // True while there is room, or room can be made for `user` (see above): whether the queue as
  // such takes his entry, his own share aside. A hint too.
  bool HasPlaceFor(const std::string& user) const;
  // True while `user` holds less than his share of the places and there is room, or room can be
  // made (see above). A hint too.
  bool HasRoomFor(const std::string& user) const;
  // Lists `entry` under `key` when there is room and no key equal to it (ignoring case) is
  // listed; `counted` says whether the entry takes a place (of the queue and of its user), and
  // becomes the entry's flag. False, changing nothing, for a full queue (where no room can be
  // made), a counted entry whose user holds his share, a listed key, an empty key or a null
  // entry.
  bool Add(const ci_string& key, const RequestDataPtr& entry, bool counted);
  // Takes the entry listed under `key` out: `entry` receives it (releasing what it held), and
  // `waitSeconds` the seconds since its create time. False, changing nothing (outputs
  // included), when no entry is listed under `key`.
  bool Remove(const ci_string& key, std::int64_t& waitSeconds, RequestDataPtr& entry);
  // Appends the entries crowded out since the last call, then marks every running entry at least
  // `maxSeconds` old as Expired and appends it to `expired`; such an entry stays listed but no
  // longer counts. Returns true.
  bool CheckExpiration(std::int64_t maxSeconds, std::vector<RequestDataPtr>& expired);
  // Takes every entry out (shut-down) and sets the count and "Queue Counter" to 0.
  void Clear();

  // The entries that count now, and all entries listed (expired ones too).
  std::int32_t Count() const;
  std::size_t Size() const;
  // The places `user` holds now, the most he may hold now (his fair share), and the most a user
  // alone may hold.
  std::int32_t UserCount(const std::string& user) const;
  std::int32_t UserShare(const std::string& user) const;
  std::int32_t UserLimit() const;

 private:
  std::int64_t AgeSeconds(const RequestData& entry) const;
  // Under the lock: `entry` stops counting (its flag was set).
  void Uncount(const RequestData& entry);
  // Under the lock: takes the newest waiting entry of `user` out of the count as crowded out;
  // false when he has none that is waiting.
  bool CrowdOut(const std::string& user);

  struct Listed {
    RequestDataPtr entry;
    std::uint64_t order = 0;  // when it was listed: the newest has the highest
  };

  MonotonicClock clock_;
  mutable CCritSec lock_;  // guards everything below
  std::map<ci_string, Listed> entries_;
  std::vector<RequestDataPtr> crowdedOut_;  // still listed; for the next CheckExpiration
  std::uint64_t listed_ = 0;
  bool crowdOut_ = false;
  const Admission* owner_ = nullptr;
  CQDQueuePerfObject* perf_ = nullptr;
  std::int32_t maximum_ = 0;
  std::int32_t count_ = 0;
  std::int32_t userSharePercent_ = 100;
  UserPlaces userPlaces_;  // the flagged entries per user
};

}  // namespace quodeck::extension
