#include "components/engines/general/OfficeRoad.h"

#include <memory>
#include <mutex>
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

}  // namespace

bool ThreadOfficeConverter(const OfficeRoadSetup& setup, ThreadOffice& out, std::string& error) {
  ThreadState& state = tState;
  if (state.slot < 0) state.slot = TheSlots().Take();
  const std::string slot = std::to_string(state.slot);
  const std::string profile = setup.stateFolder + "/office/" + slot;
  const std::string work = setup.stateFolder + "/work/" + slot;
  // Made once per thread and state folder: each making walks every folder of both paths.
  if (state.madeIn != setup.stateFolder) {
    if (platform::win32::MakeFolderPath(profile) != ERROR_SUCCESS ||
        platform::win32::MakeFolderPath(work) != ERROR_SUCCESS) {
      error = "The office converter's folders could not be made.";
      return false;
    }
    state.madeIn = setup.stateFolder;
  }
  if (!state.converter || !(state.setup == setup)) {
    state.converter.reset();
    office::OfficeConverterConfig config;
    config.helperProgram = setup.helperProgram;
    config.profileFolder = profile;
    config.timeLimit = setup.timeLimit;
    config.budget = setup.budget;
    state.converter = std::make_unique<office::OfficeConverter>(std::move(config));
    state.setup = setup;
  }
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
