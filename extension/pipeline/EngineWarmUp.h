// The engines' warm-up at the extension's start: every engine class the settings name is asked
// (abi/IEngineWarmUp.h) to start ahead what its first conversion would otherwise wait for (the
// general engine's office helper), so that the first view after the server's start is as quick
// as a later one.
//
// It runs on a thread of its own and never holds up the start: loading an engine's library and
// its WarmUp call (which returns at once, its work going on in the engine's own background) are
// that thread's. An engine without the interface, a class id the registry does not name and a
// failing WarmUp are logged and cost nothing else: that engine's first conversion starts what it
// needs itself, as without the warm-up.
#pragma once

#include <string>
#include <thread>
#include <vector>

class CQDSettingsSnapshot;

namespace quodeck::extension {

// The class ids (setting 31) of the engines the settings sets of `settings` name, each once, in
// the order of the sets and engines; an engine switched off (setting 32 at 0) is left out.
std::vector<std::string> EngineClassIds(const CQDSettingsSnapshot& settings);

class EngineWarmUp {
 public:
  EngineWarmUp() = default;
  ~EngineWarmUp() { Join(); }
  EngineWarmUp(const EngineWarmUp&) = delete;
  EngineWarmUp& operator=(const EngineWarmUp&) = delete;

  // Starts the thread that warms up the engines of `classIds` and returns at once; false when
  // no thread could be started (nothing is warmed: the conversions start what they need). A
  // warm-up still running is waited for first.
  bool Start(std::vector<std::string> classIds);
  // Waits for the thread (its work is short: what the engines start goes on without it).
  void Join();

 private:
  std::thread thread_;
};

}  // namespace quodeck::extension
