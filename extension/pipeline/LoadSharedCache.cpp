/*
 * Rebuilds the folder cache at start-up from the temporary folder and writes it back there at
 * shut-down. Loading tries the saved table first and walks the folders only when the table cannot
 * be read; both readers get the same cache, lifetime, clock and counter sink. The start-up path
 * checks the folder before it loads, because the scan and the cleaning that follows both delete
 * from it.
 */
#include "extension/pipeline/LoadSharedCache.h"

#include <filesystem>

#include "common/CQDUtil.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "extension/commands/ExtensionEvents.h"
#include "extension/pipeline/CCacheTable.h"
#include "extension/pipeline/PersistenceCache.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/config/PlatformConfig.h"
#include "platform/win32/LastError.h"

namespace quodeck::extension {

namespace {
// Used both before the setting is read and again when that read fails.
constexpr std::int32_t kDefaultCacheMinutes = 30;
}  // namespace

// The table's return value alone decides whether the scan runs; `clean` only chooses the log line
// and the warning event, so a table read with errors still counts as loaded.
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

// The settings pointer is captured by the counter sink, so it must stay valid until the load
// returns; the source is local and goes no further than this call.
bool LoadSharedCache(IFileCache* cache, CQDGeneralSettings* settings) {
  if (settings == nullptr) return true;
  SharedCacheSource source;
  source.tempFolder = settings->m_strTempFolder;
  std::int32_t minutes = kDefaultCacheMinutes;
  if (!settings->GetSettingFromID(ID_CACHE_MINUTES, minutes, SettingsSetId::General(), EngineId(0))) {
    LogPrint("GetSettingFromID int failed ID %d, SettingID %d, EngineID %d", -1, ID_CACHE_MINUTES, 0);
    // The failed read took `minutes` by reference, so the default is set again rather than trusted
    // to have survived.
    minutes = kDefaultCacheMinutes;
  }
  source.lifetimeMinutes = minutes;
  source.setCounter = [settings](std::int64_t counter) { settings->SetCounter(counter); };
  return LoadSharedCache(cache, source);
}

// Compares whole path parts, not characters. With the install root /opt/q/app, the folder /opt/q
// matches on every part and gives false; /opt/q/app/tmp runs past the root's last part at "tmp"
// and gives true, as does /opt/qx, which differs at "qx".
bool IsDisposableTempFolder(const std::string& tempFolder) {
  if (tempFolder.empty()) return false;
  namespace fs = std::filesystem;
  std::error_code error;
  // Resolves links and dot parts while still accepting a path whose tail does not exist yet.
  const fs::path temp = fs::weakly_canonical(fs::path(tempFolder), error);
  if (error || temp == temp.root_path()) return false;
  const fs::path root = platform::config::InstallRoot();
  if (root.empty()) return true;
  const fs::path install = fs::weakly_canonical(root, error);
  if (error) return true;
  // The temp folder is the install root or above it when the root starts with all its parts.
  auto part = install.begin();
  for (const fs::path& piece : temp) {
    // A trailing slash yields an empty part; these are skipped on both sides so that it cannot
    // pass for a difference.
    if (piece.empty()) continue;
    while (part != install.end() && part->empty()) ++part;
    if (part == install.end() || *part != piece) return true;
    ++part;
  }
  return false;
}

bool ReloadFolderCache(IFileCache* cache, CQDGeneralSettings* settings) {
  if (settings == nullptr) return false;
  const std::string& temp = settings->m_strTempFolder;
  if (!IsDisposableTempFolder(temp)) {
    LogPrint("GetExtensionVersion refuses the temporary folder %s: it holds the install tree", temp.c_str());
    ReportExtensionEvent(EVENTLOG_ERROR_TYPE, kEventMessage,
                         ("Quodeck refuses the temporary folder " + temp +
                          ": it is the root folder, the install folder or one of its parents.")
                             .c_str());
    return false;
  }
  const bool reloaded = LoadSharedCache(cache, settings);
  // A good reload keeps its folders; after a failed one nothing there is worth keeping.
  if (!DeleteFolderContents(temp, !reloaded)) {
    LogPrint("GetExtensionVersion couldn't finish to clean folder %s", temp.c_str());
  }
  return true;
}

bool SaveFolderCache(platform::framework::CFileCache* cache, CQDGeneralSettings* settings) {
  if (settings == nullptr) return false;
  const std::string& temp = settings->m_strTempFolder;
  // Must come before the write: the table is itself a loose file of this folder and would be
  // removed by a later cleaning.
  if (!DeleteFolderContents(temp, false)) {
    LogPrint("TerminateExtension couldn't finish to clean files from folder %s", temp.c_str());
  }
  CCacheTable table;
  table.SetFolderCache(cache);
  DWORD error = 0;
  if (table.WriteCache(temp, error)) {
    LogPrint("TerminateExtension Cache Table saved succesfuly");
    return true;
  }
  std::string text = "Quodeck couldn't save memory folder cache, you may experience a slow start up next time";
  FormatErrorText(static_cast<std::int32_t>(error), text);
  ReportExtensionEvent(EVENTLOG_ERROR_TYPE, kEventMessage, text.c_str());
  LogPrint("TerminateExtension Cache Table failed to save %d", static_cast<int>(error));
  return false;
}

}  // namespace quodeck::extension
