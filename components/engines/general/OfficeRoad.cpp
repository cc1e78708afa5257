#include "components/engines/general/OfficeRoad.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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

// One thread's converter and slot; the destructor runs at the thread's exit.
void LeaveSpare();

struct ThreadState {
  int slot = -1;
  OfficeRoadSetup setup;
  std::unique_ptr<office::OfficeConverter> converter;
  // The state folder whose profile and work folders this thread made last; empty: none yet, or
  // forgotten after a failure, so the next call makes them again.
  std::string madeIn;
  // Counted among the conversion threads the spare is kept for (LeaveSpare at its end).
  bool counted = false;

  ~ThreadState() {
    converter.reset();  // kills and reaps the helper before the slot goes to another thread
    if (slot >= 0) TheSlots().Give(slot);
    if (counted) LeaveSpare();
  }
};

thread_local ThreadState tState;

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
  config.giveWayAfter = setup.giveWayAfter;
  return std::make_unique<office::OfficeConverter>(std::move(config));
}

// The spare helper of the process (WarmOfficeHelper): what its keepers and the conversion
// threads share. Never destroyed: a keeper may sleep on past the process's static objects.
// Lock order: its lock, then the slots' lock, then the budget's.
enum class OfficeWarmUp { None, Starting, Ready, Failed };
struct Warm {
  std::mutex lock;
  std::condition_variable changed;
  OfficeWarmUp stage = OfficeWarmUp::None;  // of the spare: none, starting, ready, or its start failed
  OfficeRoadSetup setup;  // of the spare under way or waiting, or of the next one
  int slot = -1;          // its slot, held until a thread takes the helper (or the start fails)
  std::unique_ptr<office::OfficeConverter> converter;  // Ready: the started helper's
  // Its room in the memory budget (with a budget), from before its start until it is taken.
  std::optional<office::HelperBudget::Reservation> room;
  bool awaited = false;   // a conversion thread waits for the helper still starting
  // A warm-up was asked for: a spare is kept from then on, for the setup the conversions ask for.
  bool keeping = false;
  // The threads that hold an office converter: when the last of them ends (the server stopped
  // its conversion threads) the spare is stopped too, so that no helper outlives the server's
  // conversions; the next thread that wants one starts a spare again.
  int threads = 0;
  bool stopWhenReady = false;  // the spare still starting is to be stopped once it is ready
  // A start that failed is not tried again before this (a missing helper is not started on
  // every conversion).
  std::chrono::steady_clock::time_point retryAfter{};
  // How the last warm-up's start went, kept when a thread takes the helper (WaitOfficeHelperWarm):
  // None before any, Starting while its keeper starts the helper, then Ready or Failed. The
  // spares started after it leave it alone.
  OfficeWarmUp lastStart = OfficeWarmUp::None;
};

Warm& TheWarm() {
  static Warm* warm = new Warm();
  return *warm;
}

// The address space a spare helper is held to while it waits, and so the room it holds in the
// budget: half a helper's cap, enough for the office suite's start (about half a GiB) and the
// least a quiet user's conversion is granted anyway (OfficeConverterConfig::budgetLeastShare).
std::uint64_t SpareBytes() { return office::OfficeConverterConfig::DefaultLimits().addressSpaceBytes / 2; }

// The keeper: starts the helper, hands it over, and stays while it lives (it dies with the
// thread that started it). `warmUp`: the warm-up's own start, which WaitOfficeHelperWarm tells.
void Keep(OfficeRoadSetup setup, int slot, std::uint64_t heldTo, bool warmUp) {
  Warm& warm = TheWarm();
  std::string error;
  std::unique_ptr<office::OfficeConverter> converter;
  bool ready = MakeFolders(setup, slot, error);
  if (ready) {
    converter = MakeConverter(setup, slot);
    ready = converter->Start(error, heldTo);
  }
  // Opened while the helper is this thread's alone, so it names that process even once another
  // thread has reaped it.
  const int ended = ready ? static_cast<int>(::syscall(SYS_pidfd_open, converter->HelperPid(), 0)) : -1;
  std::optional<office::HelperBudget::Reservation> room;
  {
    std::lock_guard<std::mutex> hold(warm.lock);
    if (warmUp) warm.lastStart = ready ? OfficeWarmUp::Ready : OfficeWarmUp::Failed;
    if (ready && std::exchange(warm.stopWhenReady, false)) {
      // The last conversion thread ended while it started: nobody is left to take it.
      warm.stage = OfficeWarmUp::None;
      TheSlots().Give(slot);
      warm.slot = -1;
      room = std::move(warm.room);
      warm.room.reset();
      ready = false;
    } else if (ready) {
      warm.converter = std::move(converter);
      warm.stage = OfficeWarmUp::Ready;
    } else {
      warm.stage = OfficeWarmUp::Failed;
      warm.retryAfter = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      TheSlots().Give(slot);
      warm.slot = -1;
      room = std::move(warm.room);
      warm.room.reset();
    }
    warm.changed.notify_all();
  }
  converter.reset();  // a helper stopped before it was handed over
  room.reset();       // given back outside the lock: the budget serves its waiters
  if (!ready) {
    if (ended >= 0) ::close(ended);
    return;
  }
  if (ended >= 0) {
    pollfd wait{ended, POLLIN, 0};
    while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(ended);
    return;
  }
  // No process descriptor to wait on (an old kernel): the keeper never ends.
  std::unique_lock<std::mutex> hold(warm.lock);
  for (;;) warm.changed.wait(hold);
}

// Starts a spare for `setup` under the warm lock (its keeper does the start): with `room` (its
// reservation, or none without a budget). False when no thread could be made for it.
bool StartSpareLocked(Warm& warm, const OfficeRoadSetup& setup, std::optional<office::HelperBudget::Reservation> room,
                      bool warmUp) {
  const int slot = TheSlots().Take();
  try {
    std::thread(Keep, setup, slot, room ? room->Bytes() : 0, warmUp).detach();
  } catch (...) {
    TheSlots().Give(slot);
    return false;
  }
  warm.stage = OfficeWarmUp::Starting;
  warm.setup = setup;
  warm.slot = slot;
  warm.room = std::move(room);
  warm.awaited = false;
  warm.stopWhenReady = false;
  return true;
}

// Starts a new spare for `setup` when spares are kept and none is there or starting, and the
// budget (if any) has its room now (HelperBudget::ReserveSpare: never before a quiet user's
// conversion). Nothing happens otherwise: the next conversion tries again.
void RefillLocked(Warm& warm, const OfficeRoadSetup& setup) {
  if (!warm.keeping || warm.stage == OfficeWarmUp::Starting || warm.stage == OfficeWarmUp::Ready) return;
  if (warm.stage == OfficeWarmUp::Failed && std::chrono::steady_clock::now() < warm.retryAfter) return;
  std::optional<office::HelperBudget::Reservation> room;
  if (setup.budget) {
    room = setup.budget->ReserveSpare(SpareBytes(), SpareBytes());
    if (!room) return;
  }
  if (!StartSpareLocked(warm, setup, std::move(room), false)) warm.stage = OfficeWarmUp::None;
}

// The spare for `setup` and its slot, when there is one to take and `quiet` (the converting
// user has converted next to nothing lately: a busy user's thread starts its own helper, so the
// spare stays for the quiet one whose view must not wait for a start); waits while it still
// starts, unless another thread waits for it already. A spare taken is replaced at once when
// the budget allows.
bool TakeWarm(const OfficeRoadSetup& setup, bool quiet, std::unique_ptr<office::OfficeConverter>& converter,
              int& slot) {
  Warm& warm = TheWarm();
  std::unique_lock<std::mutex> hold(warm.lock);
  if (warm.stage != OfficeWarmUp::Starting && warm.stage != OfficeWarmUp::Ready) {
    // None now: one is started (when spares are kept and the budget has its room), which a quiet
    // user's thread then waits for rather than start a second helper beside it.
    RefillLocked(warm, setup);
    if (warm.stage != OfficeWarmUp::Starting) return false;
  }
  if (!(warm.setup == setup)) {
    if (warm.stage == OfficeWarmUp::Ready) {
      // Started for a setup no conversion asks for any more (its time limit changed since): it
      // would wait for nobody. Stopped here (its keeper then ends), and its slot is free again.
      std::unique_ptr<office::OfficeConverter> stale = std::move(warm.converter);
      std::optional<office::HelperBudget::Reservation> room = std::move(warm.room);
      warm.room.reset();
      TheSlots().Give(std::exchange(warm.slot, -1));
      warm.stage = OfficeWarmUp::None;
      hold.unlock();
      stale.reset();
      room.reset();
    }
    return false;
  }
  if (!quiet) return false;
  if (warm.stage == OfficeWarmUp::Starting) {
    if (warm.awaited) return false;
    warm.awaited = true;
    warm.stopWhenReady = false;  // this thread takes it
    // The keeper always answers: the helper's start has a limit of its own.
    warm.changed.wait(hold, [&warm] { return warm.stage != OfficeWarmUp::Starting; });
    warm.awaited = false;
    if (warm.stage != OfficeWarmUp::Ready) return false;
  }
  converter = std::move(warm.converter);
  slot = std::exchange(warm.slot, -1);
  warm.stage = OfficeWarmUp::None;
  // Its room goes back before the next spare's is asked for: the conversion that takes it
  // reserves its own (a quiet user's, which the kept room holds).
  std::optional<office::HelperBudget::Reservation> room = std::move(warm.room);
  warm.room.reset();
  room.reset();
  RefillLocked(warm, setup);
  return true;
}

// The calling thread holds an office converter from now on: it counts among the threads the
// spare is kept for.
void JoinSpare() {
  Warm& warm = TheWarm();
  std::lock_guard<std::mutex> hold(warm.lock);
  ++warm.threads;
}

// A thread that held an office converter ends; the last one's end stops the spare (a spare
// still starting is stopped once it is ready).
void LeaveSpare() {
  Warm& warm = TheWarm();
  std::unique_ptr<office::OfficeConverter> spare;
  std::optional<office::HelperBudget::Reservation> room;
  {
    std::lock_guard<std::mutex> hold(warm.lock);
    if (--warm.threads > 0) return;
    if (warm.stage == OfficeWarmUp::Ready) {
      spare = std::move(warm.converter);
      room = std::move(warm.room);
      warm.room.reset();
      TheSlots().Give(std::exchange(warm.slot, -1));
      warm.stage = OfficeWarmUp::None;
    } else if (warm.stage == OfficeWarmUp::Starting) {
      warm.stopWhenReady = true;
    }
  }
  spare.reset();  // its keeper then ends
  room.reset();
}

}  // namespace

bool WarmOfficeHelper(const OfficeRoadSetup& setup) {
  if (setup.helperProgram.empty() || setup.stateFolder.empty()) return false;
  Warm& warm = TheWarm();
  std::lock_guard<std::mutex> hold(warm.lock);
  warm.keeping = true;
  if (warm.stage == OfficeWarmUp::Starting || warm.stage == OfficeWarmUp::Ready) return true;
  // Counted against the budget like any spare; a budget without room for it leaves the first
  // office view to start its own helper.
  std::optional<office::HelperBudget::Reservation> room;
  if (setup.budget) {
    room = setup.budget->ReserveSpare(SpareBytes(), SpareBytes());
    if (!room) return false;
  }
  if (!StartSpareLocked(warm, setup, std::move(room), true)) return false;
  warm.lastStart = OfficeWarmUp::Starting;
  return true;
}

OfficeWarmState WaitOfficeHelperWarm(std::chrono::milliseconds limit) {
  Warm& warm = TheWarm();
  std::unique_lock<std::mutex> hold(warm.lock);
  warm.changed.wait_for(hold, limit, [&warm] { return warm.lastStart != OfficeWarmUp::Starting; });
  switch (warm.lastStart) {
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

bool ThreadOfficeConverter(const OfficeRoadSetup& setup, ThreadOffice& out, std::string& error) {
  ThreadState& state = tState;
  if (!state.converter || state.converter->HelperPid() == 0) {
    // A thread with no helper (its first office document, or its helper was retired or died):
    // the spare, when there is one for this setup and the user is quiet.
    const bool quiet = !setup.budget || setup.budget->Quiet(office::ThreadBudgetUser());
    std::unique_ptr<office::OfficeConverter> warm;
    int warmSlot = -1;
    if (TakeWarm(setup, quiet, warm, warmSlot)) {
      if (state.slot >= 0) TheSlots().Give(state.slot);
      state.slot = warmSlot;
      state.converter = std::move(warm);
      state.setup = setup;
      state.madeIn = setup.stateFolder;  // the keeper made them
    }
  }
  if (state.slot < 0) state.slot = TheSlots().Take();
  // Made once per thread and state folder: each making walks every folder of both paths.
  if (state.madeIn != setup.stateFolder) {
    if (!MakeFolders(setup, state.slot, error)) return false;
    state.madeIn = setup.stateFolder;
  }
  if (!state.converter || !(state.setup == setup)) {
    state.converter.reset();
    state.converter = MakeConverter(setup, state.slot);
    state.setup = setup;
  }
  if (!std::exchange(state.counted, true)) JoinSpare();
  const std::string work = WorkFolder(setup, state.slot);
  out.converter = state.converter.get();
  out.workFolder = work;
  out.slot = state.slot;
  return true;
}

office::HelperBudget& ProcessOfficeBudget() {
  static office::HelperBudget* budget = [] {
    auto* made = new office::HelperBudget(0);
    // Users are ordered and kept by their conversion time lately; a whole cap at the top of
    // twice the budget is kept from busy users: room for the spare (held to half a cap) and a
    // quiet user's conversion (granted half a cap at least).
    made->MeasureUse(std::make_shared<office::HelperBudget::Use>());
    made->SetKept(office::OfficeConverterConfig::DefaultLimits().addressSpaceBytes);
    return made;
  }();
  return *budget;
}

void ForgetThreadOfficeFolders() { tState.madeIn.clear(); }

int ThreadOfficeSlot() { return tState.slot; }

}  // namespace quodeck::general
