// The engines' warm-up at the extension's start: every engine class the settings name is asked
// (abi/IEngineWarmUp.h) to start ahead what its first conversion would otherwise wait for (the
// general engine's office helper), so that the first view after the server's start is as quick
// as a later one.
//
// It runs on a thread of its own and never holds up the start: loading an engine's library, its
// WarmUp call and the wait until what it started is ready (WaitWarm, in slices, so that a stop
// never waits for a helper's start) are that thread's. An engine without the interface, a class
// id the registry does not name and a failing WarmUp are logged and cost nothing else: that
// engine's first conversion starts what it needs itself, as without the warm-up.
//
// Its end is reported once per Start, whichever way it ends (WarmUpEnd), as the line
//   "Quodeck engine warm-up ended: <ready|failed|nothing to warm|stopped>"
// on the process's standard error and in the log: the run command (scripts/serve.sh) waits for
// that line before it says the server is ready, so that the first view is not the one that waits
// for the office suite's start.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "abi/IEngineWarmUp.h"
#include "platform/com/Unknown.h"

class CQDSettingsSnapshot;

namespace quodeck::extension {

// The class ids (setting 31) of the engines the settings sets of `settings` name, each once, in
// the order of the sets and engines; an engine switched off (setting 32 at 0) is left out.
std::vector<std::string> EngineClassIds(const CQDSettingsSnapshot& settings);

// How the warm-up ended. Ready: at least one engine started something and all it started is
// ready. Failed: something an engine started failed to start (the first conversions start their
// own). Nothing: no engine had anything to start, or no thread could run the warm-up. Stopped:
// the extension stopped while something still started.
enum class WarmUpEnd { Ready, Failed, Nothing, Stopped };

// The words of `end` in the end line.
const char* WarmUpEndText(WarmUpEnd end);

class EngineWarmUp {
 public:
  // An engine class's warm-up interface (platform::com::CreateInstance in production).
  using Create = std::function<HRESULT(const std::string& classId, platform::com::ComPtr<IEngineWarmUp>& engine)>;
  // Told the end once per Start, on the warm-up's thread (or Start's caller when no thread runs).
  using Ended = std::function<void(WarmUpEnd)>;

  // The engines through the registry; the end written as the end line.
  EngineWarmUp();
  EngineWarmUp(Create create, Ended ended);
  ~EngineWarmUp() { Join(); }
  EngineWarmUp(const EngineWarmUp&) = delete;
  EngineWarmUp& operator=(const EngineWarmUp&) = delete;

  // Starts the thread that warms up the engines of `classIds` and returns at once; false when
  // no thread could be started (nothing is warmed: the conversions start what they need). A
  // warm-up still running is stopped first. No class id: the end (Nothing) is told at once.
  bool Start(std::vector<std::string> classIds);
  // Stops the wait for what the engines start (that goes on without it: the first conversion
  // takes it or waits for it) and waits for the thread, which ends within one slice of the wait.
  void Join();

 private:
  void Run(const std::vector<std::string>& classIds) noexcept;

  Create create_;
  Ended ended_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quodeck::extension
