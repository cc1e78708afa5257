#include "components/engines/general/OfficeRoad.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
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
struct ThreadState {
  int slot = -1;
  OfficeRoadSetup setup;
  std::unique_ptr<office::OfficeConverter> converter;
  // The state folder whose profile and work folders this thread made last; empty: none yet, or
  // forgotten after a failure, so the next call makes them again.
  std::string madeIn;

  ~ThreadState() {
    converter.reset();  // kills and reaps the helper before the slot goes to another thread
    if (slot >= 0) TheSlots().Give(slot);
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
  return std::make_unique<office::OfficeConverter>(std::move(config));
}

// The warm-up of the process (WarmOfficeHelper): what its keeper and the conversion threads
// share. Never destroyed: a keeper may sleep on past the process's static objects.
// Lock order: its lock, then the slots' lock.
enum class OfficeWarmUp { None, Starting, Ready, Failed };
struct Warm {
  std::mutex lock;
  std::condition_variable changed;
  OfficeWarmUp stage = OfficeWarmUp::None;
  OfficeRoadSetup setup;  // of the warm-up under way or waiting
  int slot = -1;          // its slot, held until a thread takes the helper (or the start fails)
  std::unique_ptr<office::OfficeConverter> converter;  // Ready: the started helper's
  bool awaited = false;   // a conversion thread waits for the helper still starting
  // How the last warm-up's start went, kept when a thread takes the helper (WaitOfficeHelperWarm):
  // None before any, Starting while its keeper starts the helper, then Ready or Failed.
  OfficeWarmUp lastStart = OfficeWarmUp::None;
};

Warm& TheWarm() {
  static Warm* warm = new Warm();
  return *warm;
}

// The keeper: starts the helper, hands it over, and stays while it lives (it dies with the
// thread that started it).
void Keep(OfficeRoadSetup setup, int slot) {
  Warm& warm = TheWarm();
  std::string error;
  std::unique_ptr<office::OfficeConverter> converter;
  bool ready = MakeFolders(setup, slot, error);
  if (ready) {
    converter = MakeConverter(setup, slot);
    ready = converter->Start(error);
  }
  // Opened while the helper is this thread's alone, so it names that process even once another
  // thread has reaped it.
  const int ended = ready ? static_cast<int>(::syscall(SYS_pidfd_open, converter->HelperPid(), 0)) : -1;
  {
    std::lock_guard<std::mutex> hold(warm.lock);
    warm.lastStart = ready ? OfficeWarmUp::Ready : OfficeWarmUp::Failed;
    if (ready) {
      warm.converter = std::move(converter);
      warm.stage = OfficeWarmUp::Ready;
    } else {
      warm.stage = OfficeWarmUp::Failed;
      TheSlots().Give(slot);
      warm.slot = -1;
    }
    warm.changed.notify_all();
  }
  if (!ready) return;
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

// The warm helper for `setup` and its slot, when there is one to take; waits while it still
// starts, unless another thread waits for it already.
bool TakeWarm(const OfficeRoadSetup& setup, std::unique_ptr<office::OfficeConverter>& converter, int& slot) {
  Warm& warm = TheWarm();
  std::unique_lock<std::mutex> hold(warm.lock);
  if (warm.stage != OfficeWarmUp::Starting && warm.stage != OfficeWarmUp::Ready) return false;
  if (!(warm.setup == setup)) {
    if (warm.stage == OfficeWarmUp::Ready) {
      // Started for a setup no conversion asks for any more (its time limit changed since): it
      // would wait for nobody. Stopped here (its keeper then ends), and its slot is free again.
      std::unique_ptr<office::OfficeConverter> stale = std::move(warm.converter);
      TheSlots().Give(std::exchange(warm.slot, -1));
      warm.stage = OfficeWarmUp::None;
      hold.unlock();
      stale.reset();
    }
    return false;
  }
  if (warm.stage == OfficeWarmUp::Starting) {
    if (warm.awaited) return false;
    warm.awaited = true;
    // The keeper always answers: the helper's start has a limit of its own.
    warm.changed.wait(hold, [&warm] { return warm.stage != OfficeWarmUp::Starting; });
    warm.awaited = false;
    if (warm.stage != OfficeWarmUp::Ready) return false;
  }
  converter = std::move(warm.converter);
  slot = std::exchange(warm.slot, -1);
  warm.stage = OfficeWarmUp::None;
  return true;
}

}  // namespace

bool WarmOfficeHelper(const OfficeRoadSetup& setup) {
  if (setup.helperProgram.empty() || setup.stateFolder.empty()) return false;
  Warm& warm = TheWarm();
  std::lock_guard<std::mutex> hold(warm.lock);
  if (warm.stage == OfficeWarmUp::Starting || warm.stage == OfficeWarmUp::Ready) return true;
  const int slot = TheSlots().Take();
  try {
    std::thread(Keep, setup, slot).detach();
  } catch (...) {
    TheSlots().Give(slot);
    return false;
  }
  warm.stage = OfficeWarmUp::Starting;
  warm.lastStart = OfficeWarmUp::Starting;
  warm.setup = setup;
  warm.slot = slot;
  warm.awaited = false;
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
  if (!state.converter) {
    // The thread's first office document: the warm helper, when there is one for this setup.
    std::unique_ptr<office::OfficeConverter> warm;
    int warmSlot = -1;
    if (TakeWarm(setup, warm, warmSlot)) {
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
  const std::string work = WorkFolder(setup, state.slot);
  out.converter = state.converter.get();
  out.workFolder = work;
  out.slot = state.slot;
  return true;
}

office::HelperBudget& ProcessOfficeBudget() {
  static office::HelperBudget* budget = new office::HelperBudget(0);
  return *budget;
}

void ForgetThreadOfficeFolders() { tState.madeIn.clear(); }

int ThreadOfficeSlot() { return tState.slot; }

}  // namespace quodeck::general
