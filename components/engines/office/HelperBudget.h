// The memory budget of the office helpers of one process. A helper runs under an address-space
// cap (setrlimit), the most it can ever come to use; a hostile document can drive it there while
// the helper converts it. So a conversion holds a reservation of its helper's whole cap while the
// helper has the document, and the caps of the conversions under way never add up to more than
// the budget (twice it, with the spare room of users who hold nothing; below), whatever they
// read: the server cannot be run out of memory by its helpers, only a conversion is refused. A
// helper between documents holds no reservation (what it keeps resident then is bounded by the
// converter's restart of a helper that grew; OfficeConverter.h).
//
//   HelperBudget budget(PhysicalMemoryBytes() / 2);
//   auto held = budget.Reserve(user, cap, std::chrono::steady_clock::now() + std::chrono::seconds(15));
//   if (!held) ... fail the conversion (no room); else convert, and let `held` go when the
//   conversion has ended (its helper idle again, or killed and reaped).
//
// The budget is shared fairly by user, as the extension shares its threads and queue places: a
// user's crowd of conversions must not keep another user's one conversion waiting. `user` is an
// opaque key compared exactly (the caller gives one spelling per user: OfficeConverter gives the
// lower-cased "domain\user"); an empty key is the unknown user, one user like any other but
// never given the spare room below.
//
// The rules:
// - Places: a user who holds no reservation is granted at once even when the budget is full,
//   as long as the reservations alive plus `bytes` stay within twice the budget (the spare
//   room: at least one conversion each, up to twice, as the pools give a thread). When less
//   than `bytes` is left there but at least his request's `leastBytes`, he is granted what is
//   left (the reservation's Bytes() says how much; the caller holds its helper to that: its
//   conversion runs under a smaller cap rather than waiting for another user's to end). Every
//   other request needs room for all its `bytes` within the budget itself. The trade: a cap is the most a helper can
//   come to use, not what it uses, and the budget keeps half of physical memory by default, so
//   twice the budget still stays within the machine's memory; with a budget set above half of
//   it, hostile documents of several users at once could together take the helpers past
//   physical memory.
// - Recent use (MeasureUse): the seconds each user has held reservations lately, his
//   conversion time over the last minutes (common/RecentUse.h); without a meter every user's
//   use is equal and every user is quiet. A user is quiet when his use is next to nothing.
// - The kept room (SetKept): the top `kept` bytes of twice the budget are kept for quiet users
//   and the spare helper: a user who is not quiet and holds nothing is granted spare room only
//   below them. So a crowd whose users each hold nothing between two views cannot fill the
//   spare room before a quiet user's one conversion: his is granted at once.
// - The spare helper (ReserveSpare): one started, idle helper kept ready counts against the
//   budget by what it is held to; it is granted only at once, never waiting, never while a
//   quiet user waits, and only while it leaves room below twice the budget for a quiet user's
//   conversion. It holds its room until it is adopted (or stopped) and released.
// - Turns: requests without room wait, and when room frees they are served by user in turn:
//   the waiting request of the user with the least recent use goes first (in whole seconds);
//   of equals, the user who holds the fewest reservations; of equals, the user who has waited
//   longest for his turn: the one served longest ago (a user who held and awaited nothing
//   since counts as never served), then the request waiting longest; a user's own requests in
//   their order. (Of a crowd, a user's next request is often queued
//   before a quiet user's first and would otherwise always go before it once he holds as few.)
//   A request that cannot have the room it needs holds back the ones after it in turn from that
//   room (a small request does not starve a big one); the kept room counts as a room of its own
//   there, so a request that may not go into it holds no quiet user's request back from it. A
//   fair share (the budget's places divided among the users who
//   hold some, at least one each) is the same for every user, so this is the fair-share rule:
//   a user above his share waits while a user below his waits; with nobody else waiting he
//   takes the room the others leave unused. A new request takes its turn among the waiting
//   ones, never before one whose turn comes first. Room is handed over under the budget's
//   lock: when Release (or SetBudget) returns, the requests it made room for are granted (Held
//   counts them) even if their threads have not woken yet.
// - Long conversions (Reservation::RanLong): a conversion whose document has kept its helper past
//   the give-way time marks its user's use long (RecentUse::MarkLong): he is not quiet for a
//   while, however few seconds he has had yet. A crowd that arrives at once has, seconds in, no
//   more use than a quiet user; its long conversions tell it apart.
// - Busy users (MarkBusy): a user whom the pool that runs his views has seen ask for several
//   views at once is not quiet for a while, like a user whose conversion ran long: a crowd's users
//   ask so from their first moment, before any conversion of theirs has run long, and without the
//   mark they would take the kept room and the spare as a quiet user's first view does.
// - Ending early (Reservation::GaveWay): a conversion that has run past the give-way time may
//   be ended for a quiet user who runs none. When a request of a known, quiet user who holds no
//   reservation finds no room, the conversion of another user who is not quiet that gave way
//   first (that has run longest past its give-way time) and is not ended yet is asked to end (its
//   EndedEarly turns true; its converter ends it, answered as a conversion past the time limit
//   is, and releases its room), and the request goes first in turn, so the room that comes back
//   is his. One such conversion per request; none when no such conversion gave way. So a crowd's
//   long conversions cannot keep a user who converts nothing now out of the budget; what stays
//   bounded is how many run at once. Why only for a quiet user, and only of a user who is not: an
//   ended conversion's work is lost, and its user views it again; the crowd's users ending each
//   other's long conversions would convert nothing at all, and a quiet user's slow start (it
//   gives way too) must not be ended for a crowd.
// - Reserve(user, bytes, leastBytes, deadline) waits for its turn until `deadline` (steady
//   clock; a past deadline: no wait) and answers none when it has had none: it never waits
//   beyond the deadline. `noRoom`, when given, is called once, on the caller's thread and
//   outside the budget's lock, when the request is not granted at once (before it waits, or
//   before it is answered none): the caller stops there what must not live outside the budget
//   while it has no room (a helper kept idle for the request's conversion). The request keeps
//   its place meanwhile, and may be granted while `noRoom` runs. A request for which a
//   conversion was asked to end early (below) is not told: that room comes back at once. A request of 0 bytes, or of more than the whole budget, is refused at
//   once (no release can make room); one the budget is lowered under while it waits stops
//   waiting. `leastBytes` above `bytes`, or 0, is `bytes` (no smaller grant); the overload
//   without it asks for all of `bytes`.
// - A reservation gives its bytes back when it is destroyed or Release()d (once; moving it moves
//   the duty), and that serves the waiters.
// - SetBudget changes the budget for the requests that follow (and serves the waiters);
//   reservations already granted stay valid (the total may stay above a lowered budget until
//   they end).
//
// Thread-safe. The budget must outlive its reservations. Lock order: the budget's lock is taken
// before the meter's (a leaf); nothing else is called while it is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/RecentUse.h"

namespace quodeck::office {

class HelperBudget {
 public:
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();  // Release()

    std::uint64_t Bytes() const { return bytes_; }  // 0 once released
    void Release();
    // The conversion this room is for has run past the give-way time: from now on it may be
    // ended early for a user who runs none (see above). Once; nothing once released.
    void GaveWay();
    // Whether the budget has asked this conversion to end now (see above).
    bool EndedEarly() const;
    // The document has kept its helper past the give-way time: the user's use is long (see
    // above). Nothing once released.
    void RanLong();

   private:
    friend class HelperBudget;
    Reservation(HelperBudget* budget, std::string user, std::uint64_t bytes, bool spare = false, std::uint64_t id = 0)
        : budget_(budget), user_(std::move(user)), bytes_(bytes), spare_(spare), id_(id) {}
    HelperBudget* budget_;
    std::string user_;
    std::uint64_t bytes_;
    bool spare_;  // the spare helper's: nobody's
    std::uint64_t id_;  // the budget's name for it (0: the spare's)
  };
  using Use = RecentUse<std::string>;

  explicit HelperBudget(std::uint64_t budgetBytes) : budget_(budgetBytes) {}
  HelperBudget(const HelperBudget&) = delete;
  HelperBudget& operator=(const HelperBudget&) = delete;

  std::optional<Reservation> Reserve(const std::string& user, std::uint64_t bytes, std::uint64_t leastBytes,
                                     std::chrono::steady_clock::time_point deadline,
                                     const std::function<void()>& noRoom = {});
  std::optional<Reservation> Reserve(const std::string& user, std::uint64_t bytes,
                                     std::chrono::steady_clock::time_point deadline) {
    return Reserve(user, bytes, bytes, deadline);
  }
  // The spare helper's room (see above): `bytes`, granted at once or not at all, leaving at
  // least `leaveBytes` below twice the budget.
  //
  // With `claim`, a request refused stays as the spare's claim: the next room that frees up to
  // twice the budget is set aside for it before any waiting request is served (counted in
  // Reserved), and a later ReserveSpare of the same `bytes` is granted that room at once. Why: a
  // crowd's waiting requests take every byte a conversion gives back, so a spare asked for only
  // at moments would never find room again while the crowd lasts, and a quiet user's view would
  // start its helper cold each time. One claim at a time (a claim of other bytes replaces it);
  // DropSpareClaim gives its room back.
  std::optional<Reservation> ReserveSpare(std::uint64_t bytes, std::uint64_t leaveBytes, bool claim = false);
  // Forgets the spare's claim, giving back the room set aside for it (no spare is kept any more).
  void DropSpareClaim();
  // The meter of the users' recent use (shared, so a test can move its clock); null: none. Set
  // before the first reservation.
  void MeasureUse(std::shared_ptr<Use> use);
  // The room kept at the top of twice the budget for quiet users and the spare helper.
  void SetKept(std::uint64_t keptBytes);
  // Whether `user` has converted next to nothing lately (always without a meter).
  bool Quiet(const std::string& user) const;
  // `user` is not quiet for a while (see above; RecentUse::MarkLong). Nothing without a meter.
  void MarkBusy(const std::string& user) { MarkLong(user); }
  // Whether the spare helper is for a conversion of `user`: he is quiet, or he is alone (no other
  // user holds or awaits room), when nobody else's view can need it.
  bool SpareFor(const std::string& user) const;
  void SetBudget(std::uint64_t budgetBytes);
  std::uint64_t Budget() const;
  std::uint64_t Reserved() const;
  // How many requests wait for their turn now.
  int Waiting() const;
  // How many reservations `user` holds now.
  int Held(const std::string& user) const;

 private:
  struct Request {
    std::string user;
    std::uint64_t bytes;
    std::uint64_t least;  // the least a user holding nothing takes from the spare room
    std::uint64_t order;  // when it came: lower waited longer
    bool granted = false;
    std::uint64_t grantedBytes = 0;  // once granted: `bytes`, or less (at least `least`)
    bool first = false;              // a conversion was ended for it: it goes first in turn
  };
  // A conversion past its give-way time, by its reservation's id.
  struct GivenWay {
    std::string user;
    std::uint64_t since;  // an order: lower gave way earlier
    bool ended = false;   // asked to end early
  };
  // Only users who hold or await a reservation.
  struct User {
    int held = 0;
    int waiting = 0;
    std::uint64_t lastServed = 0;  // when he was last granted one (an order); 0: never
  };

  void Give(const std::string& user, std::uint64_t bytes, bool spare, std::uint64_t id);
  void MarkGaveWay(std::uint64_t id, const std::string& user);
  void MarkLong(const std::string& user);
  bool EndedEarlyOf(std::uint64_t id) const;
  // For `request`, of a known user who holds none and found no room: asks the conversion of
  // another user that gave way first to end, and puts the request first in turn; false when
  // none may be ended for it.
  bool EndLongestLocked(Request& request);
  // Asks conversions to end for the waiting requests that may have one ended and have none yet
  // (a conversion gave way, or a user's use turned long, since they came).
  void EndForWaitingLocked();
  bool QuietLocked(const std::string& user) const { return !use_ || use_->Quiet(user); }
  std::uint64_t TwiceLocked() const { return budget_ > UINT64_MAX / 2 ? UINT64_MAX : 2 * budget_; }
  // Forgets `user` when he holds and awaits nothing.
  void ForgetIdleLocked(const std::string& user);
  // Grants the waiting requests whose turn it is and that have room; true when it granted any.
  bool ServeLocked();
  void GrantLocked(Request& request, std::uint64_t bytes);
  // Sets the spare's claimed room aside when there is room for it.
  void ClaimLocked();
  bool HopelessLocked(std::uint64_t bytes) const { return bytes == 0 || bytes > budget_; }

  mutable std::mutex lock_;
  std::condition_variable served_;
  std::uint64_t budget_;
  std::uint64_t reserved_ = 0;
  std::uint64_t kept_ = 0;
  std::shared_ptr<Use> use_;
  std::map<std::string, User> users_;
  std::list<Request*> waiting_;  // not yet granted, in the order they came (each on its caller's stack)
  std::uint64_t nextOrder_ = 1;
  std::map<std::uint64_t, GivenWay> givenWay_;  // the live reservations that gave way
  std::uint64_t spareClaim_ = 0;  // the spare's claim (bytes; 0: none)
  bool spareClaimHeld_ = false;   // its room is set aside (counted in reserved_)
  std::uint64_t nextId_ = 1;
};

}  // namespace quodeck::office
