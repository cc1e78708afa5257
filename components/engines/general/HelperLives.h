// HelperLives: the office helpers of a process and the stage each one's life is at, so that the
// helpers and their memory come back after a flood to what they were before it: a helper with no
// conversion ends after a short idle time, all but one warm spare.
//
// The stages of a life:
//   Starting    a spare's helper is being started ahead of any view (by its keeper thread).
//   Spare       the one warm helper, started and idle. A started spare (nobody's) is for any
//               conversion thread to take (TakeSpare); whose view may take it is the
//               admission's (the road asks the view); an idle helper kept as the spare stays its
//               thread's (a helper dies with the thread that started it): only that thread takes
//               it back. At most one life is Starting or Spare at a time.
//   Converting  a conversion thread (its owner) has the helper: nothing here ends it.
//   Idle        its owner's conversion ended at `since`; the owner takes it back for its next
//               conversion (Claim). Once the idle time has passed, Sweep ends it, unless no
//               spare is kept and Sweep is to make one: then the latest of them becomes the spare.
//
//   HelperLives<RoadHelper> lives;                // the steady clock, the idle time kIdleTime
//   const Id mine = lives.Add(thread, helper);    // Converting
//   ... lives.Park(mine, thread, true);           // Idle from now on
//   if (lives.Claim(mine, thread)) ...            // the thread's own helper again
//   lives.Sweep(); auto gone = lives.TakeLeaving();  // then stop `gone` outside the lock
//
// A life that ends leaves the unit: its helper waits in the leaving pile until its owner takes it
// (TakeLeaving) to stop it, outside the lock it guards the unit with: stopping a helper (kill and
// reap) may take seconds. What the lives that convert nothing hold in memory (IdleBytes) is what
// the budget counts for them beside the conversions' own.
// The clock is injectable: a test moves time by hand and needs no sleep; Sweep and NextSweep
// read it, and a life parked records it.
//
// Not thread-safe by itself: a unit of state with no thread and no lock of its own; its owner
// guards it with a lock (the office road's).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>


namespace quodeck::general {

// `Helper`: what a life keeps, movable; destroying it stops the helper (the road's: its
// converter, slot and folders).
template <class Helper>
class HelperLives {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Id = std::uint64_t;   // 0: none
  using Owner = const void*;  // a conversion thread (the road gives its state's address); null: none
  enum class Stage { Starting, Spare, Converting, Idle };
  // How long a helper with no conversion stays for its thread's next one before it ends: long
  // enough for the next view of a user who reads one attachment after another (the office
  // suite's start is most of a first view), short enough that a flood's helpers, a quarter of
  // a GiB resident each, are gone within a minute of its end.
  static constexpr std::chrono::seconds kIdleTime{30};

  explicit HelperLives(Now now = {}, Clock::duration idleTime = kIdleTime)
      : now_(now ? std::move(now) : Now(&Clock::now)), idle_(idleTime) {}
  HelperLives(const HelperLives&) = delete;
  HelperLives& operator=(const HelperLives&) = delete;

  Clock::time_point ClockNow() const { return now_(); }
  Clock::duration IdleTime() const { return idle_; }

  // A spare's start begins (Starting, nobody's). 0 when a spare is kept already (Starting or
  // Spare): `helper` is then given up.
  Id AddSpare(Helper helper) {
    if (Spare() != 0) return 0;
    const Id id = next_++;
    lives_.emplace(id, Life{Stage::Starting, nullptr, std::move(helper), {}, true});
    return id;
  }
  // The spare's helper is started: Starting becomes Spare. False when `id` is not Starting.
  bool SpareReady(Id id) {
    Life* life = Find(id, Stage::Starting);
    if (!life) return false;
    life->stage = Stage::Spare;
    return true;
  }
  // The spare (Starting or Spare), or 0 when none is kept.
  Id Spare() const {
    for (const auto& [id, life] : lives_)
      if ((life.stage == Stage::Starting && !life.unwanted) || life.stage == Stage::Spare) return id;
    return 0;
  }
  // Whether the Starting life `id` was ended by EndSpare while it started: its keeper stops the
  // helper once started instead of handing it over.
  bool Unwanted(Id id) const {
    const auto found = lives_.find(id);
    return found != lives_.end() && found->second.unwanted;
  }
  // `owner` takes the spare `id`: Spare becomes Converting, his. False when `id` is not the
  // Spare, or is a thread's own.
  bool TakeSpare(Id id, Owner owner) {
    Life* life = Find(id, Stage::Spare);
    if (!life || life->owner != nullptr) return false;
    life->stage = Stage::Converting;
    life->owner = owner;
    return true;
  }
  // A helper of `owner`'s, for the conversion he starts now (Converting).
  Id Add(Owner owner, Helper helper) {
    const Id id = next_++;
    lives_.emplace(id, Life{Stage::Converting, owner, std::move(helper), {}, false});
    return id;
  }
  // `owner` takes his helper `id` back for a conversion: Idle (or the Spare it became) becomes
  // Converting; one he converts with already stays so. False when it is not his or has ended.
  bool Claim(Id id, Owner owner) {
    const auto found = lives_.find(id);
    if (found == lives_.end() || found->second.owner != owner || owner == nullptr) return false;
    Life& life = found->second;
    if (life.stage == Stage::Starting) return false;
    life.stage = Stage::Converting;
    return true;
  }
  // `owner`'s conversion on `id` ended: Idle from now on. `running`: its helper still runs
  // (one that does not is never made the spare; its life only waits for its owner, or ends).
  bool Park(Id id, Owner owner, bool running) {
    Life* life = Find(id, Stage::Converting);
    if (!life || life->owner != owner) return false;
    life->stage = Stage::Idle;
    life->since = now_();
    life->running = running;
    return true;
  }
  // A thread's idle helper kept as the spare (Sweep) is Idle again from now, for another idle
  // time: a started spare is to take its place. False when `id` is no such spare.
  bool Unspare(Id id) {
    Life* life = Find(id, Stage::Spare);
    if (!life || life->owner == nullptr) return false;
    life->stage = Stage::Idle;
    life->since = now_();
    return true;
  }
  // Ends `id` whatever its stage (its helper stopped, replaced, or not wanted any more).
  void End(Id id) {
    const auto found = lives_.find(id);
    if (found != lives_.end()) Leave(found);
  }
  // `owner` ends (his thread ends): every life of his ends.
  void EndOwned(Owner owner) {
    if (owner == nullptr) return;
    for (auto it = lives_.begin(); it != lives_.end();) it = it->second.owner == owner ? Leave(it) : std::next(it);
  }
  // Ends the spare when it is Spare; true when a spare is still Starting (its owner stops it
  // once it is ready).
  bool EndSpare() {
    const Id id = Spare();
    if (id == 0) return false;
    if (lives_.at(id).stage == Stage::Starting) {
      // Its keeper still uses its slot: the life stays until the start ends, but it is no
      // spare any more, so a later warm-up or thread starts a new one instead of waiting for
      // a helper that is to be stopped.
      lives_.at(id).unwanted = true;
      return true;
    }
    End(id);
    return false;
  }
  // Ends the Idle lives whose idle time has passed; with `makeSpare`, all but one: when no spare
  // is kept, the latest of them whose helper runs becomes the spare (its owner's still). True
  // when it ended any or made a spare.
  bool Sweep(bool makeSpare = true) {
    const Clock::time_point now = now_();
    auto kept = lives_.end();
    if (makeSpare && Spare() == 0) {
      for (auto it = lives_.begin(); it != lives_.end(); ++it)
        if (Due(it->second, now) && it->second.running && (kept == lives_.end() || it->second.since >= kept->second.since))
          kept = it;
      if (kept != lives_.end()) kept->second.stage = Stage::Spare;
    }
    bool any = kept != lives_.end();
    for (auto it = lives_.begin(); it != lives_.end();) {
      if (Due(it->second, now)) {
        it = Leave(it);
        any = true;
      } else {
        ++it;
      }
    }
    return any;
  }
  // When the next Sweep has an Idle life to end (the earliest end of an idle time), or none when
  // no life is Idle.
  std::optional<Clock::time_point> NextSweep() const {
    std::optional<Clock::time_point> next;
    for (const auto& [id, life] : lives_)
      if (life.stage == Stage::Idle && (!next || life.since + idle_ < *next)) next = life.since + idle_;
    return next;
  }
  // The helpers of the lives that ended since the last call, to be stopped by destroying them.
  std::vector<Helper> TakeLeaving() { return std::exchange(leaving_, {}); }

  // What `id` keeps, or null when it has ended; stays valid until it ends.
  Helper* Find(Id id) {
    const auto found = lives_.find(id);
    return found == lives_.end() ? nullptr : &found->second.helper;
  }
  std::optional<Stage> StageOf(Id id) const {
    const auto found = lives_.find(id);
    if (found == lives_.end()) return std::nullopt;
    return found->second.stage;
  }
  // How many lives are at `stage` now.
  int Count(Stage stage) const {
    int n = 0;
    for (const auto& [id, life] : lives_) n += life.stage == stage ? 1 : 0;
    return n;
  }
  int Lives() const { return static_cast<int>(lives_.size()); }
  // The memory the lives that convert nothing hold: `starting` for each one Starting, and what
  // `resident` says of the helper of each one Spare or Idle.
  template <class Resident>
  std::uint64_t IdleBytes(Resident resident, std::uint64_t starting) const {
    std::uint64_t sum = 0;
    for (const auto& [id, life] : lives_) {
      if (life.stage == Stage::Starting) sum += starting;
      if (life.stage == Stage::Spare || life.stage == Stage::Idle) sum += resident(life.helper);
    }
    return sum;
  }

 private:
  struct Life {
    Stage stage;
    Owner owner;
    Helper helper;
    Clock::time_point since{};  // Idle: since when
    bool running = true;        // Idle: its helper still ran when it was parked
    bool unwanted = false;      // Starting only: EndSpare came first; stopped once started
  };
  using Map = std::map<Id, Life>;

  Life* Find(Id id, Stage stage) {
    const auto found = lives_.find(id);
    return found == lives_.end() || found->second.stage != stage ? nullptr : &found->second;
  }
  bool Due(const Life& life, Clock::time_point now) const { return life.stage == Stage::Idle && now - life.since >= idle_; }
  typename Map::iterator Leave(typename Map::iterator it) {
    leaving_.push_back(std::move(it->second.helper));
    return lives_.erase(it);
  }

  Now now_;
  Clock::duration idle_;
  Map lives_;
  std::vector<Helper> leaving_;
  Id next_ = 1;
};

}  // namespace quodeck::general
