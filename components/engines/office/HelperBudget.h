// HelperBudget: the office helpers' room in one process: how many conversions run at once, and
// how much memory the helpers hold between them. A mechanism: it counts, measures and waits;
// who goes next, who may use the kept place and the spare, and whether a conversion may be
// ended for the others' sake are the admission's, which each conversion asks through its view
// (ViewAdmission.h; the rules: extension/pipeline/Admission.h).
//
//   HelperBudget budget({PhysicalMemoryBytes() / 2, ProcessorCount()});
//   auto place = budget.Admit(view, std::chrono::steady_clock::now() + std::chrono::seconds(15));
//   if (!place) ... fail the conversion (no room: the server's capacity, not the document)
//   else convert, reporting place->Resident(helper's resident bytes) as it goes, and ending the
//   helper when place->Ended() says so; let `place` go when the conversion has ended.
//
// The rules of the room:
// - Places: at most `places` conversions at once at the normal priority (the processors: more
//   running together only share them), and one more, the kept place, for a view that may use
//   what is kept (ViewAdmission::MayUseKept: a quiet user). A conversion that
//   gave way (GaveWay: it runs on at a low priority, taking only what the others leave of the
//   processors) leaves its place, kept or not, to the next view, as it leaves its pool's thread;
//   those that gave way are bounded too, at most `places` of them (one that gives way past that
//   keeps its place until one of them ends, and then leaves it first). So at most `places` and
//   the kept one convert at once at the normal priority, and as many again at the low one.
// - Memory: the helpers' resident memory, measured and summed: each conversion's helper as its
//   place last reported it (a start's `startBytes` until it reports), and the helpers that
//   convert nothing (idle, the warm spare) as their keeper last set it (SetIdle). A conversion is
//   admitted while that sum and one more start stay within the share less one start kept for
//   the kept place (all of the share for a view that may use the kept place).
// - Turns: a request without room waits; when room frees the waiting requests are served in the
//   turn their views say (ViewAdmission::Turn, read anew at each round: a view that has waited
//   long comes first, so none starves), equals as they came. The kept place is a room of its own:
//   it goes to the views that may use it in their turn as if none had waited (a flood's views,
//   all of which have waited long, never go before a quiet one there), and a request that may
//   not use it holds nobody back from it. Every request needs the same room (one start), so no
//   small request starves a big one.
//   Admit waits until its deadline at most (steady clock; a past deadline: no wait) and then
//   has none. `noRoom`, when given, is called once, on the caller's thread and outside the
//   budget's lock, when the request is not granted at once (before it waits): the caller stops
//   there what must not live while it has no room (an idle helper of its own). Room is handed
//   over under the lock: when a release returns, the requests it made room for are granted.
//   Ask, Take and Withdraw are the same wait in steps, for a caller that waits its own way (a
//   test that plays many conversions on one thread and a clock of its own).
// - The guard: each report (Place::Resident) checks the sum. A helper that alone holds more than
//   its cap (`capBytes`, or the share when that is less) is ended as the document's doing
//   (EndCause::OwnCap); when the sum passes the share, the conversion whose helper grew the most
//   since its first report is ended for the others' sake (EndCause::ForOthers), unless its view
//   says it may not (a document ended so before: the next grows most in its stead). The ended
//   conversion's converter sees Ended() at its next look and stops its helper.
// - The spare: a started, idle helper kept ready for a view that may use the kept; it may be
//   started (SpareFits) while the sum and one start stay within the share less the kept start,
//   and no request that may use the kept waits.
//
// Thread-safe. The budget must outlive its places. Lock order: the budget's lock, then the views'
// tickets (each a leaf before the admission's); nothing else is called under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "components/engines/admission/ViewAdmission.h"

namespace quodeck::office {

using engines::ViewAdmission;

class HelperBudget {
 public:
  struct Limits {
    std::uint64_t shareBytes = 0;   // the helpers' share of memory (0: nothing is admitted)
    int places = 1;                 // conversions at once beside the kept place (at least 1)
    std::uint64_t startBytes = 512ull << 20;  // a helper's resident memory before it reports
    std::uint64_t capBytes = 4ull << 30;      // the most one helper may hold (its address space)
  };
  enum class EndCause { None, ForOthers, OwnCap };

  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();  // Release()

    void Release();
    // Its helper holds `bytes` resident now (the guard's measure; see above).
    void Resident(std::uint64_t bytes);
    // The conversion gave way: it leaves its place (see above). Once.
    void GaveWay();
    // Whether the guard ended this conversion, and why (None while it runs on).
    EndCause Ended() const;
    bool Kept() const;      // in the kept place now
    bool GivenWay() const;  // out of its place, among those that gave way

   private:
    friend class HelperBudget;
    Place(HelperBudget* budget, std::uint64_t id) : budget_(budget), id_(id) {}
    HelperBudget* budget_;
    std::uint64_t id_;
  };

  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // `now`: the clock a request's wait is read on (its turn); null: the steady clock.
  explicit HelperBudget(Limits limits, Now now = {});
  HelperBudget(const HelperBudget&) = delete;
  HelperBudget& operator=(const HelperBudget&) = delete;

  // A place for the conversion of `view` (see above), or none when the deadline came first or
  // no helper could ever fit (a share below one start). `view` must outlive the place.
  std::optional<Place> Admit(const ViewAdmission& view, std::chrono::steady_clock::time_point deadline,
                             const std::function<void()>& noRoom = {});
  // Admit in steps: Ask enters the request in turn (served at once when there is room; 0 when no
  // helper could ever fit), Take hands over its place once it is granted (once; none before),
  // Withdraw takes it out of the turn (a place granted and not taken goes back).
  using RequestId = std::uint64_t;
  RequestId Ask(const ViewAdmission& view);
  std::optional<Place> Take(RequestId request);
  void Withdraw(RequestId request);
  // The resident memory of the helpers that convert nothing now (idle ones, the spare).
  void SetIdle(std::uint64_t bytes);
  // Whether a spare helper may be started now (see above).
  bool SpareFits() const;
  // New limits for what follows (the share is read anew at each conversion); places granted stay.
  void SetLimits(Limits limits);
  Limits CurrentLimits() const;

  // Figures (tests, logs).
  std::uint64_t ResidentBytes() const;  // the sum the guard checks
  int Running() const;                  // places granted
  int Waiting() const;
  int RunningKept() const;
  int RunningGivenWay() const;  // the places left by conversions that gave way

 private:
  struct Granted {
    const ViewAdmission* view;
    bool kept;                   // in the kept place (until it gives way)
    bool gaveWay = false;        // out of its place, among those that gave way
    bool wantsOut = false;       // gave way while those were full: leaves at the next end
    bool reported = false;
    std::uint64_t resident = 0;  // as last reported (startBytes until then)
    std::uint64_t first = 0;     // at the first report: the growth is measured from it
    EndCause ended = EndCause::None;
  };
  struct Request {
    const ViewAdmission* view;
    bool mayKeep;             // read once, when it came
    Clock::time_point since;  // when it came
    bool granted = false;
    std::uint64_t place = 0;  // once granted
  };

  void Give(std::uint64_t id);
  void Report(std::uint64_t id, std::uint64_t bytes);
  void LeavePlace(std::uint64_t id);
  EndCause EndedOf(std::uint64_t id) const;
  bool KeptOf(std::uint64_t id) const;
  bool GivenWayOf(std::uint64_t id) const;
  // Moves the conversions that want out of their places into the given-way room while it has
  // room, the earliest first; true when any moved.
  bool MoveOutLocked();
  int GivenWayLocked() const;

  std::uint64_t SumLocked() const;
  // Whether one more start fits beside the sum: within the share, less one start unless `kept`.
  bool FitsLocked(bool kept) const;
  int OrdinaryLocked() const;
  int KeptLocked() const;
  // Grants the waiting requests whose turn it is and that have room; true when it granted any.
  bool ServeLocked();
  void GrantLocked(RequestId id, Request& request, bool kept);
  RequestId AskLocked(const ViewAdmission& view, bool mayKeep);
  // The guard, after a report.
  void GuardLocked(std::uint64_t reporter);

  Now now_;
  mutable std::mutex lock_;
  std::condition_variable served_;
  Limits limits_;
  std::uint64_t idle_ = 0;
  std::map<std::uint64_t, Granted> granted_;   // by place id
  std::map<RequestId, Request> requests_;     // asked, not yet taken (ids grow: as they came)
  std::uint64_t nextId_ = 1;
};

}  // namespace quodeck::office
