/*
 * Collects the class ids of the enabled engines and warms those engines up on a background thread.
 * Run goes through the ids twice: first it asks each engine to begin, then it waits for those that
 * did, so their starts overlap. Start and Join share the stop flag and the thread object with Run,
 * which looks at the flag between wait slices. The outcome goes to the ended_ callback.
 */
#include "extension/pipeline/EngineWarmUp.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "abi/IEngineWarmUp.h"
#include "common/Log.h"
#include "extension/settings/CQDSettingsSnapshot.h"
#include "extension/settings/SettingIds.h"
#include "platform/com/ClassFactory.h"

namespace quodeck::extension {

namespace {

// How long one wait for an engine's start lasts before the thread looks whether it must stop.
constexpr DWORD kWaitSliceMs = 200;

HRESULT CreateFromRegistry(const std::string& classId, platform::com::ComPtr<IEngineWarmUp>& engine) {
  return platform::com::CreateInstance(classId, engine);
}

void WriteEndLine(WarmUpEnd end) {
  const char* text = WarmUpEndText(end);
  LogPrint("Quodeck engine warm-up ended: %s", text);
  std::fprintf(stderr, "Quodeck engine warm-up ended: %s\n", text);
  std::fflush(stderr);
}

}  // namespace

std::vector<std::string> EngineClassIds(const CQDSettingsSnapshot& settings) {
  std::vector<std::string> ids;
  for (const auto& [setId, set] : settings.GetModel().sets) {
    if (!set) continue;
    for (const auto& [engineId, engine] : set->engines) {
      // An engine without this setting counts as enabled, since the default stands when the lookup
      // fails.
      std::int32_t enabled = 1;
      if (settings.GetSettingFromID(ID_ENGINE_ENABLED, enabled, SettingsSetId(setId), EngineId(engineId)) &&
          enabled == 0) {
        continue;
      }
      std::string classId;
      // An id already in the list is skipped, so a class named by several sets is warmed once, at
      // its first position.
      if (!settings.GetSettingFromID(ID_ENGINE_CLASS_ID, classId, SettingsSetId(setId), EngineId(engineId)) ||
          classId.empty() || std::find(ids.begin(), ids.end(), classId) != ids.end()) {
        continue;
      }
      ids.push_back(std::move(classId));
    }
  }
  return ids;
}

const char* WarmUpEndText(WarmUpEnd end) {
  switch (end) {
    case WarmUpEnd::Ready:
      return "ready";
    case WarmUpEnd::Failed:
      return "failed";
    case WarmUpEnd::Nothing:
      return "nothing to warm";
    case WarmUpEnd::Stopped:
      return "stopped";
  }
  return "failed";
}

EngineWarmUp::EngineWarmUp() : EngineWarmUp(CreateFromRegistry, WriteEndLine) {}

EngineWarmUp::EngineWarmUp(Create create, Ended ended) : create_(std::move(create)), ended_(std::move(ended)) {}

bool EngineWarmUp::Start(std::vector<std::string> classIds) {
  // Join must come first: assigning to a std::thread that is still joinable ends the process. It
  // also leaves stop_ true, hence the reset that follows.
  Join();
  stop_.store(false);
  // Read before classIds is moved into the thread's lambda, because the return value still needs
  // it.
  const bool none = classIds.empty();
  bool started = false;
  if (!none) {
    try {
      thread_ = std::thread([this, ids = std::move(classIds)] { Run(ids); });
      started = true;
    } catch (...) {
      LogPrint("Engine warm-up: no thread to start it");
    }
  }
  if (!started) {
    try {
      ended_(WarmUpEnd::Nothing);
    } catch (...) {
    }
  }
  return started || none;
}

void EngineWarmUp::Join() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void EngineWarmUp::Run(const std::vector<std::string>& classIds) noexcept {
  // Stays Failed if an exception leaves the loops below, so an end is still reported.
  WarmUpEnd end = WarmUpEnd::Failed;
  try {
    bool failed = false;
    bool ready = false;
    std::vector<std::pair<std::string, platform::com::ComPtr<IEngineWarmUp>>> starting;
    for (const std::string& classId : classIds) {
      // A try block for each engine, so that one that throws does not keep the rest from being
      // asked.
      try {
        platform::com::ComPtr<IEngineWarmUp> engine;
        const HRESULT created = create_(classId, engine);
        if (FAILED(created) || !engine) {
          LogPrint("Engine warm-up: %s has nothing to start ahead (0x%x)", classId.c_str(),
                   static_cast<unsigned>(created));
          // Not counted as a failure: if no engine can be created, the end is Nothing.
          continue;
        }
        const HRESULT warmed = engine->WarmUp();
        LogPrint("Engine warm-up: %s 0x%x", classId.c_str(), static_cast<unsigned>(warmed));
        // Only S_OK is waited for. Another success code leaves both flags alone, as there is
        // nothing to wait for.
        if (warmed == S_OK) {
          starting.emplace_back(classId, std::move(engine));
        } else if (FAILED(warmed)) {
          failed = true;
        }
      } catch (...) {
        LogPrint("Engine warm-up: %s failed", classId.c_str());
        failed = true;
      }
    }
    // Every engine's start runs meanwhile; each is waited for in turn.
    bool stopped = false;
    for (auto& [classId, engine] : starting) {
      // S_FALSE means still starting, so this initial value makes the loop check stop_ before the
      // first wait and again after each unfinished slice.
      HRESULT waited = S_FALSE;
      while (waited == S_FALSE && !(stopped = stop_.load())) waited = engine->WaitWarm(kWaitSliceMs);
      if (stopped) break;
      LogPrint("Engine warm-up: %s ended 0x%x", classId.c_str(), static_cast<unsigned>(waited));
      if (waited == S_OK) {
        ready = true;
      } else {
        failed = true;
      }
    }
    starting.clear();
    // Stopped outranks Failed, and Failed outranks Ready: with one engine ready and another
    // failed, the end is Failed.
    end = stopped ? WarmUpEnd::Stopped : failed ? WarmUpEnd::Failed : ready ? WarmUpEnd::Ready : WarmUpEnd::Nothing;
  } catch (...) {
    LogPrint("Engine warm-up: failed");
  }
  try {
    ended_(end);
  } catch (...) {
  }
}

}  // namespace quodeck::extension
