#include "components/engines/general/OfficeRoad.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "components/engines/general/HelperLives.h"
#include "platform/win32/Errors.h"
#include "platform/win32/FileOps.h"

namespace quodeck::general {

namespace {

// The slot numbers in use. Never destroyed: a thread may end after the process's static
// objects are gone and must still give its slot back.
struct Slots {
  std::mutex lock;
  std::vector<bool> used;

  int Take() {
    std::lock_guard<std::mutex> hold(lock);
    for (std::size_t i = 0; i < used.size(); ++i) {
      if (!used[i]) {
        used[i] = true;
        return static_cast<int>(i);
      }
    }
    used.push_back(true);
    return static_cast<int>(used.size() - 1);
  }
  void Give(int slot) {
    std::lock_guard<std::mutex> hold(lock);
    if (slot >= 0 && static_cast<std::size_t>(slot) < used.size()) used[static_cast<std::size_t>(slot)] = false;
  }
};

Slots& TheSlots() {
  static Slots* slots = new Slots();
  return *slots;
}

std::string ProfileFolder(const OfficeRoadSetup& setup, int slot) {
  return setup.stateFolder + "/office/" + std::to_string(slot);
}

std::string WorkFolder(const OfficeRoadSetup& setup, int slot) {
  return setup.stateFolder + "/work/" + std::to_string(slot);
}

bool MakeFolders(const OfficeRoadSetup& setup, int slot, std::string& error) {
  if (platform::win32::MakeFolderPath(ProfileFolder(setup, slot)) != ERROR_SUCCESS ||
      platform::win32::MakeFolderPath(WorkFolder(setup, slot)) != ERROR_SUCCESS) {
    error = "The office converter's folders could not be made.";
    return false;
  }
  return true;
}

std::unique_ptr<office::OfficeConverter> MakeConverter(const OfficeRoadSetup& setup, int slot) {
  office::OfficeConverterConfig config;
  config.helperProgram = setup.helperProgram;
  config.profileFolder = ProfileFolder(setup, slot);
  config.timeLimit = setup.timeLimit;
  config.budget = setup.budget;
  return std::make_unique<office::OfficeConverter>(std::move(config));
}

// What one helper's life keeps: its converter (none until one is made), its slot and so its
// folders, the setup it was made for. Destroying it stops the helper (kill and reap) and then
// gives the slot back, so a slot is never reused while its helper still runs.
struct RoadHelper {
  std::unique_ptr<office::OfficeConverter> converter;
  int slot = -1;
  OfficeRoadSetup setup;
  std::string madeIn;  // the state folder the slot's folders were made in; empty: not yet
  // The helper's process as of its last hand-over under the road's lock (its start, or the end
  // of a conversion); 0: none. What the keeper of a spare waits on.
  pid_t pid = 0;

  RoadHelper(int slotTaken, OfficeRoadSetup made) : slot(slotTaken), setup(std::move(made)) {}
  RoadHelper(RoadHelper&& other) noexcept
      : converter(std::move(other.converter)),
        slot(std::exchange(other.slot, -1)),
        setup(std::move(other.setup)),
        madeIn(std::move(other.madeIn)),
        pid(std::exchange(other.pid, 0)) {}
  RoadHelper& operator=(RoadHelper&&) = delete;
  ~RoadHelper() {
    converter.reset();
    if (slot >= 0) TheSlots().Give(slot);
  }
};

using Lives = HelperLives<RoadHelper>;
using Stage = Lives::Stage;

// A failed start of a spare is not tried again before this (a missing helper is not started on
// every conversion).
constexpr std::chrono::minutes kSpareRetry{1};

// The office helpers of the process (HelperLives) and what the spare's warm-up, its keepers,
// the sweeper and the conversion threads share. Never destroyed: a keeper or the sweeper may
// wait on past the process's static objects. Lock order: its lock, then the slots' lock, then
// the budget's. No helper is stopped and no thread is made under it.
enum class OfficeWarmUp { None, Starting, Ready, Failed };
struct Road {
  std::mutex lock;
  // A life's stage or its helper changed, a life ended, a spare's start ended.
  std::condition_variable changed;
  Lives lives;
  // A warm-up was asked for: a spare is kept from then on, for the setup the conversions ask for.
  bool keeping = false;
  // The threads that hold an office converter: when the last of them ends (the server stopped
  // its conversion threads) the spare is stopped too, so that no helper outlives the server's
  // conversions; the next thread that wants one starts a spare again.
  int threads = 0;
  // The view of the conversion thread that waits for the spare still starting (null: none); a
  // view that may no longer use the spare leaves it when it is started, so another may wait.
  const office::ViewAdmission* awaited = nullptr;
  bool lastFailed = false;     // the last spare's start failed: none before retryAfter
  Lives::Clock::time_point retryAfter{};
  // How the last warm-up's start went, kept when a thread takes the helper (WaitOfficeHelperWarm):
  // None before any, Starting while its keeper starts the helper, then Ready or Failed. The
  // spares started after it leave it alone.
  OfficeWarmUp lastStart = OfficeWarmUp::None;
  bool sweeping = false;  // the sweeper runs (it ends once no helper is idle)
  // The setup the conversions (or the warm-up) asked for last: the sweeper's spare is for it.
  std::optional<OfficeRoadSetup> asked;
};

Road& TheRoad() {
  static Road* road = new Road();
  return *road;
}

// The helpers of the lives that ended, taken under the road's lock to be stopped after it; the
// keepers and the threads that wait for a life are told.
std::vector<RoadHelper> LeavingLocked(Road& road) {
  std::vector<RoadHelper> gone = road.lives.TakeLeaving();
  if (!gone.empty()) road.changed.notify_all();
  return gone;
}

// Tells the budget of the setup asked last what the helpers that convert nothing hold: each
// Spare or Idle one by its resident memory, each Starting one as a start. Under the road's lock
// (the budget's is taken after it), after any change of their lives.
void TellIdleLocked(Road& road) {
  if (!road.asked || road.asked->budget == nullptr) return;
  office::HelperBudget& budget = *road.asked->budget;
  budget.SetIdle(road.lives.IdleBytes(
      [](const RoadHelper& helper) { return helper.converter ? helper.converter->HelperResidentBytes() : 0; },
      budget.CurrentLimits().startBytes));
}

// A spare's start, registered (Starting) under the road's lock and made by its keeper thread,
// which is launched after the lock is let go.
struct SpareStart {
  Lives::Id id = 0;
  OfficeRoadSetup setup;
  int slot = -1;
  bool warmUp = false;       // the warm-up's own start, which WaitOfficeHelperWarm tells
};

// The keeper: starts the spare's helper, hands it over, and stays while it lives (a helper dies
// with the thread that started it), until the road tells it the helper has ended: its life has
// ended (the helper stopped), or the thread that took it no longer has that process (retired or
// replaced). It holds no lock while it waits, and it always ends with its helper.
void Keep(SpareStart start) {
  Road& road = TheRoad();
  std::string error;
  std::unique_ptr<office::OfficeConverter> converter;
  bool ready = MakeFolders(start.setup, start.slot, error);
  if (ready) {
    converter = MakeConverter(start.setup, start.slot);
    ready = converter->Start(error);
  }
  const pid_t pid = ready ? converter->HelperPid() : 0;
  bool kept = false;
  std::vector<RoadHelper> gone;
  {
    std::lock_guard<std::mutex> hold(road.lock);
    if (start.warmUp) road.lastStart = ready ? OfficeWarmUp::Ready : OfficeWarmUp::Failed;
    road.lastFailed = !ready;
    if (!ready) road.retryAfter = road.lives.ClockNow() + kSpareRetry;
    RoadHelper* helper = road.lives.Find(start.id);
    // The last conversion thread may have ended while it started: nobody is left to take it.
    if (ready && helper != nullptr && !road.lives.Unwanted(start.id)) {
      helper->converter = std::move(converter);
      helper->pid = pid;
      helper->madeIn = start.setup.stateFolder;
      kept = road.lives.SpareReady(start.id);
    } else {
      road.lives.End(start.id);
    }
    road.changed.notify_all();
    TellIdleLocked(road);
    gone = LeavingLocked(road);
  }
  gone.clear();
  converter.reset();  // a helper stopped before it was handed over
  if (!kept) return;
  std::unique_lock<std::mutex> hold(road.lock);
  road.changed.wait(hold, [&road, &start, pid] {
    const RoadHelper* helper = road.lives.Find(start.id);
    return helper == nullptr || helper->pid != pid;
  });
}

// Launches the keeper of `start`, outside the road's lock. False when no thread could be made:
// the spare's life ends.
bool LaunchKeeper(SpareStart start) {
  const Lives::Id id = start.id;
  const bool warmUp = start.warmUp;
  try {
    std::thread(Keep, std::move(start)).detach();
    return true;
  } catch (...) {
  }
  Road& road = TheRoad();
  std::vector<RoadHelper> gone;
  {
    std::lock_guard<std::mutex> hold(road.lock);
    road.lives.End(id);
    if (warmUp) road.lastStart = OfficeWarmUp::Failed;
    road.changed.notify_all();
    gone = LeavingLocked(road);
  }
  return false;
}

// Registers a spare's start for `setup`; its keeper is launched by the caller once the lock is
// let go.
std::optional<SpareStart> StartSpareLocked(Road& road, const OfficeRoadSetup& setup, bool warmUp) {
  SpareStart start;
  start.setup = setup;
  start.slot = TheSlots().Take();
  start.warmUp = warmUp;
  start.id = road.lives.AddSpare(RoadHelper(start.slot, setup));
  if (start.id == 0) return std::nullopt;
  road.awaited = nullptr;
  TellIdleLocked(road);
  return start;
}

// A new spare for `setup` when spares are kept and none is there or starting, and it fits in the
// budget (if any) now (HelperBudget::SpareFits: never before a view that may use the kept).
// Nothing otherwise: each conversion's end tries again, and so does the sweeper.
std::optional<SpareStart> RefillLocked(Road& road, const OfficeRoadSetup& setup) {
  if (!road.keeping || road.lives.Spare() != 0) return std::nullopt;
  if (road.lastFailed && road.lives.ClockNow() < road.retryAfter) return std::nullopt;
  if (setup.budget && !setup.budget->SpareFits()) return std::nullopt;
  return StartSpareLocked(road, setup, false);
}

// The spare for `setup`, taken by `me`, when there is one to take and `view` may use it (the
// admission says: a busy user's thread starts its own helper, so the spare stays for the quiet
// one whose view must not wait for a start); waits while it still starts, unless another
// thread whose view may still use it waits for it already, and asks `view` again once it is
// started. 0 when none is taken. `refill`: the spare to start behind the one taken, for the
// caller to launch after the lock. May let the lock go and take it again. `view` is asked under
// the road's lock (its ticket's and the admission's are leaves after it).
Lives::Id TakeSpareLocked(Road& road, std::unique_lock<std::mutex>& hold, const OfficeRoadSetup& setup,
                          const office::ViewAdmission& view, Lives::Owner me, std::optional<SpareStart>& refill) {
  Lives& lives = road.lives;
  Lives::Id spare = lives.Spare();
  if (spare == 0) {
    // None now: one is started (when spares are kept and the budget has its room), which a quiet
    // user's thread then waits for rather than start a second helper beside it.
    std::optional<SpareStart> start = RefillLocked(road, setup);
    if (!start) return 0;
    spare = start->id;
    hold.unlock();
    const bool launched = LaunchKeeper(std::move(*start));
    hold.lock();
    if (!launched || lives.Spare() != spare) return 0;
  }
  if (!(lives.Find(spare)->setup == setup)) {
    // Started for a setup no conversion asks for any more (its time limit changed since): it
    // would wait for nobody. Stopped (its keeper then ends), and its slot is free again.
    if (lives.StageOf(spare) == Stage::Spare) lives.End(spare);
    return 0;
  }
  if (!view.MayUseSpare()) return 0;
  if (lives.StageOf(spare) == Stage::Starting) {
    // One waits for it; another only when the one waiting may no longer use it (his view became
    // a crowd's while it started).
    if (road.awaited != nullptr && road.awaited->MayUseSpare()) return 0;
    road.awaited = &view;
    // The keeper always answers: the helper's start has a limit of its own.
    road.changed.wait(hold, [&lives, spare] { return lives.StageOf(spare) != Stage::Starting; });
    if (road.awaited == &view) road.awaited = nullptr;
    // Asked again: the seconds of a start under a crowd can change whose view it is for.
    if (!view.MayUseSpare()) return 0;
  }
  if (!lives.TakeSpare(spare, me)) return 0;
  refill = RefillLocked(road, setup);
  return spare;
}

// The sweeper: ends the helpers whose idle time has passed (HelperLives::Sweep), waking when the
// next one's comes, and ends itself once no helper is idle (the next conversion that ends starts
// it again). While spares are kept the one left is a started spare (its helper lives with its
// keeper, so any thread may take it): when there is none (a flood's budget had no room for
// one), one is started once the idle helpers have ended; without a warm-up the latest idle
// helper stays as its thread's spare.
void SweepIdle() {
  Road& road = TheRoad();
  std::unique_lock<std::mutex> hold(road.lock);
  for (;;) {
    road.lives.Sweep(!road.keeping);
    TellIdleLocked(road);
    std::vector<RoadHelper> gone = LeavingLocked(road);
    std::optional<SpareStart> refill;
    // Not once the server has stopped its conversion threads: no helper outlives them.
    if (road.keeping && road.asked && road.threads > 0 && road.lives.Count(Stage::Idle) == 0)
      refill = RefillLocked(road, *road.asked);
    if (!gone.empty() || refill) {
      hold.unlock();
      gone.clear();
      if (refill) LaunchKeeper(std::move(*refill));
      hold.lock();
      continue;
    }
    const std::optional<Lives::Clock::time_point> next = road.lives.NextSweep();
    if (!next) {
      road.sweeping = false;
      return;
    }
    road.changed.wait_for(hold, *next - road.lives.ClockNow());
  }
}

// Starts the sweeper, which the caller has marked running (Road::sweeping) under the lock; made
// after the lock is let go.
void StartSweeper() {
  try {
    std::thread(SweepIdle).detach();
  } catch (...) {
    // The next conversion that ends tries again.
    Road& road = TheRoad();
    std::lock_guard<std::mutex> hold(road.lock);
    road.sweeping = false;
  }
}

// One conversion thread's hold on the helpers; the destructor runs at the thread's exit.
struct ThreadState {
  Lives::Id life = 0;     // the thread's helper's life (it may have ended since: Claim says)
  bool remake = false;    // its next call makes its folders again (ForgetThreadOfficeFolders)
  bool counted = false;   // among the conversion threads the spare is kept for

  ~ThreadState() {
    Road& road = TheRoad();
    std::vector<RoadHelper> gone;
    {
      std::lock_guard<std::mutex> hold(road.lock);
      road.lives.EndOwned(this);
      if (counted && --road.threads <= 0) {
        road.threads = 0;
        // The last conversion thread ends: the spare goes too (one still starting once ready).
        road.lives.EndSpare();
      }
      TellIdleLocked(road);
      gone = LeavingLocked(road);
    }
    gone.clear();  // kills and reaps the helpers before their slots go to other threads
  }
};

thread_local ThreadState tState;

}  // namespace

bool WarmOfficeHelper(const OfficeRoadSetup& setup) {
  if (setup.helperProgram.empty() || setup.stateFolder.empty()) return false;
  Road& road = TheRoad();
  std::optional<SpareStart> start;
  bool sweep = false;
  // Runs after the lock is let go, however this returns.
  struct Sweeper {
    bool& start;
    ~Sweeper() {
      if (start) StartSweeper();
    }
  } sweeper{sweep};
  {
    std::lock_guard<std::mutex> hold(road.lock);
    road.keeping = true;
    road.asked = setup;
    // An idle helper kept as its thread's spare gives way to a started one, which any thread
    // may take: it is idle again, and ends after its idle time.
    if (road.lives.Unspare(road.lives.Spare())) sweep = !std::exchange(road.sweeping, true);
    if (road.lives.Spare() != 0) return true;
    // Counted in the budget like any spare; a budget it does not fit leaves the first office view
    // to start its own helper.
    if (setup.budget && !setup.budget->SpareFits()) return false;
    start = StartSpareLocked(road, setup, true);
    if (!start) return false;
    road.lastStart = OfficeWarmUp::Starting;
  }
  return LaunchKeeper(std::move(*start));
}

OfficeWarmState WaitOfficeHelperWarm(std::chrono::milliseconds limit) {
  Road& road = TheRoad();
  std::unique_lock<std::mutex> hold(road.lock);
  road.changed.wait_for(hold, limit, [&road] { return road.lastStart != OfficeWarmUp::Starting; });
  switch (road.lastStart) {
    case OfficeWarmUp::Starting:
      return OfficeWarmState::Starting;
    case OfficeWarmUp::Ready:
      return OfficeWarmState::Ready;
    case OfficeWarmUp::Failed:
      return OfficeWarmState::Failed;
    case OfficeWarmUp::None:
      break;
  }
  return OfficeWarmState::None;
}

bool ThreadOfficeConverter(const OfficeRoadSetup& setup, const office::ViewAdmission& view, ThreadOffice& out,
                           std::string& error) {
  ThreadState& state = tState;
  Road& road = TheRoad();
  const Lives::Owner me = &state;
  std::optional<SpareStart> refill;
  std::vector<RoadHelper> gone;
  RoadHelper* mine = nullptr;
  {
    std::unique_lock<std::mutex> hold(road.lock);
    road.asked = setup;
    const bool wasSpare = state.life != 0 && road.lives.StageOf(state.life) == Stage::Spare;
    if (state.life != 0 && !road.lives.Claim(state.life, me)) state.life = 0;  // it ended idle
    mine = state.life != 0 ? road.lives.Find(state.life) : nullptr;
    if (mine == nullptr || !mine->converter || mine->converter->HelperPid() == 0) {
      // A thread with no helper (its first office document, or its helper ended idle, was
      // retired after giving way, or died): the spare, when there is one for this setup and the
      // user is quiet; the life it had gives way to the spare's.
      const Lives::Id spare = TakeSpareLocked(road, hold, setup, view, me, refill);
      if (spare != 0) {
        if (state.life != 0) road.lives.End(state.life);
        state.life = spare;
      }
      mine = state.life != 0 ? road.lives.Find(state.life) : nullptr;
    }
    if (mine == nullptr) {
      state.life = road.lives.Add(me, RoadHelper(TheSlots().Take(), setup));
      mine = road.lives.Find(state.life);
    }
    // Its own idle helper had become the spare: another is started behind it.
    if (wasSpare && !refill) refill = RefillLocked(road, setup);
    if (!std::exchange(state.counted, true)) ++road.threads;
    TellIdleLocked(road);
    gone = LeavingLocked(road);
  }
  gone.clear();
  if (refill) LaunchKeeper(std::move(*refill));
  // Converting: the helper is this thread's alone until ThreadOfficeDone, so what follows needs
  // no lock. The folders are made once per slot and state folder: each making walks every
  // folder of both paths.
  if (std::exchange(state.remake, false) || mine->madeIn != setup.stateFolder) {
    mine->madeIn.clear();
    if (!MakeFolders(setup, mine->slot, error)) return false;
    mine->madeIn = setup.stateFolder;
  }
  if (!mine->converter || !(mine->setup == setup)) {
    mine->converter.reset();
    mine->converter = MakeConverter(setup, mine->slot);
    mine->setup = setup;
  }
  out.converter = mine->converter.get();
  out.workFolder = WorkFolder(setup, mine->slot);
  out.slot = mine->slot;
  return true;
}

void ThreadOfficeDone() {
  ThreadState& state = tState;
  if (state.life == 0) return;
  Road& road = TheRoad();
  bool sweep = false;
  std::optional<SpareStart> refill;
  {
    std::lock_guard<std::mutex> hold(road.lock);
    RoadHelper* mine = road.lives.Find(state.life);
    if (mine == nullptr || road.lives.StageOf(state.life) != Stage::Converting) return;
    mine->pid = mine->converter ? mine->converter->HelperPid() : 0;
    road.lives.Park(state.life, &state, mine->pid != 0);
    // The room this conversion gave back may be the spare's: a crowd's budget had none for it
    // when the last one was taken, and no other moment tries again while the crowd converts.
    TellIdleLocked(road);
    if (road.asked) refill = RefillLocked(road, *road.asked);
    road.changed.notify_all();
    sweep = !std::exchange(road.sweeping, true);
  }
  if (refill) LaunchKeeper(std::move(*refill));
  if (sweep) StartSweeper();
}

office::HelperBudget& ProcessOfficeBudget() {
  static office::HelperBudget* budget = new office::HelperBudget(office::HelperBudget::Limits{});
  return *budget;
}

void ForgetThreadOfficeFolders() { tState.remake = true; }

int ThreadOfficeSlot() {
  Road& road = TheRoad();
  std::lock_guard<std::mutex> hold(road.lock);
  const RoadHelper* mine = tState.life != 0 ? road.lives.Find(tState.life) : nullptr;
  return mine != nullptr ? mine->slot : -1;
}

}  // namespace quodeck::general
