#include "extension/pipeline/LoadSharedCache.h"

#include "common/Log.h"
#include "extension/pipeline/CCacheTable.h"
#include "extension/pipeline/ExtensionEvents.h"
#include "extension/pipeline/PersistenceCache.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"

namespace quodeck::extension {

namespace {
constexpr std::int32_t kCacheMinutesSetting = 9;
constexpr std::int32_t kDefaultCacheMinutes = 30;
}  // namespace

bool LoadSharedCache(IFileCache* cache, const SharedCacheSource& source) {
  const char* folder = source.tempFolder.c_str();
  bool clean = true;
  {
    CCacheTable table;
    table.SetFileCache(cache);
    table.SetLifetime(source.lifetimeMinutes);
    table.SetClock(source.clock);
    table.SetCounterSink(source.setCounter);
    if (table.ReadCache(source.tempFolder, clean)) {
      if (clean) {
        LogPrint("LoadSharedCache was read via  CacheTable for %s", folder);
      } else {
        LogPrint("LoadSharedCache was read via  CacheTable for %s. Some errors occured durring loading", folder);
        ReportExtensionEvent(EVENTLOG_WARNING_TYPE, kEventMessage,
                             "Loading Shared cache encountered some errors. Please flush the cache via Quodeck admin "
                             "console.");
      }
      return true;
    }
  }
  PersistenceCache scan;
  scan.SetFileCache(cache);
  scan.SetLifetime(source.lifetimeMinutes);
  scan.SetClock(source.clock);
  scan.SetCounterSink(source.setCounter);
  if (scan.ReadCache(source.tempFolder)) {
    LogPrint("LoadSharedCache was read via  PersistenceCache for %s", folder);
    return true;
  }
  LogPrint("LoadSharedCache failed for %s", folder);
  return false;
}

bool LoadSharedCache(IFileCache* cache, CQDGeneralSettings* settings) {
  if (settings == nullptr) return true;
  SharedCacheSource source;
  source.tempFolder = settings->m_strTempFolder;
  std::int32_t minutes = kDefaultCacheMinutes;
  if (!settings->GetSettingFromID(kCacheMinutesSetting, minutes, SettingsSetId::General(), EngineId(0))) {
    LogPrint("GetSettingFromID int failed ID %d, SettingID %d, EngineID %d", kCacheMinutesSetting, -1, 0);
    minutes = kDefaultCacheMinutes;
  }
  source.lifetimeMinutes = minutes;
  source.setCounter = [settings](std::int64_t counter) { settings->SetCounter(counter); };
  return LoadSharedCache(cache, source);
}

}  // namespace quodeck::extension
