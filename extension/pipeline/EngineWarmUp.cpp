#include "extension/pipeline/EngineWarmUp.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "abi/IEngineWarmUp.h"
#include "common/Log.h"
#include "extension/settings/CQDSettingsSnapshot.h"
#include "extension/settings/SettingIds.h"
#include "platform/com/ClassFactory.h"

namespace quodeck::extension {

namespace {

void WarmUpEngines(const std::vector<std::string>& classIds) noexcept {
  for (const std::string& classId : classIds) {
    try {
      platform::com::ComPtr<IEngineWarmUp> engine;
      const HRESULT created = platform::com::CreateInstance(classId, engine);
      if (FAILED(created) || !engine) {
        LogPrint("Engine warm-up: %s has nothing to start ahead (0x%x)", classId.c_str(),
                 static_cast<unsigned>(created));
        continue;
      }
      const HRESULT warmed = engine->WarmUp();
      LogPrint("Engine warm-up: %s 0x%x", classId.c_str(), static_cast<unsigned>(warmed));
    } catch (...) {
      LogPrint("Engine warm-up: %s failed", classId.c_str());
    }
  }
}

}  // namespace

std::vector<std::string> EngineClassIds(const CQDSettingsSnapshot& settings) {
  std::vector<std::string> ids;
  for (const auto& [setId, set] : settings.GetModel().sets) {
    if (!set) continue;
    for (const auto& [engineId, engine] : set->engines) {
      std::int32_t enabled = 1;
      if (settings.GetSettingFromID(ID_ENGINE_ENABLED, enabled, SettingsSetId(setId), EngineId(engineId)) &&
          enabled == 0) {
        continue;
      }
      std::string classId;
      if (!settings.GetSettingFromID(ID_ENGINE_CLASS_ID, classId, SettingsSetId(setId), EngineId(engineId)) ||
          classId.empty() || std::find(ids.begin(), ids.end(), classId) != ids.end()) {
        continue;
      }
      ids.push_back(std::move(classId));
    }
  }
  return ids;
}

bool EngineWarmUp::Start(std::vector<std::string> classIds) {
  Join();
  if (classIds.empty()) return true;
  try {
    thread_ = std::thread([ids = std::move(classIds)] { WarmUpEngines(ids); });
    return true;
  } catch (...) {
    LogPrint("Engine warm-up: no thread to start it");
    return false;
  }
}

void EngineWarmUp::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace quodeck::extension
