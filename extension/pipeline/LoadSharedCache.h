// The start-up reload of the folder cache: "CacheTable.txt" when the last stop wrote one
// (CCacheTable), else the folder scan (PersistenceCache).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "abi/IFileCache.h"
#include "platform/framework/FileCache.h"

class CQDGeneralSettings;

namespace quodeck::extension {

// What the reload reads from the extension's settings.
struct SharedCacheSource {
  std::string tempFolder;              // the settings' m_strTempFolder
  std::int32_t lifetimeMinutes = 30;   // setting 9
  platform::framework::CFileCache::UtcClock clock;  // null: the system's UTC time
  std::function<void(std::int64_t)> setCounter;     // the settings' SetCounter
};

// Reloads `cache` from `source.tempFolder`. With a table: true; a failed folder deletion logs
// and writes the warning event 0x60000074 "Loading Shared cache encountered some errors.
// Please flush the cache via Quodeck admin console.". Without one: the scan's result.
bool LoadSharedCache(IFileCache* cache, const SharedCacheSource& source);

// The same over the extension's settings: true at once when `settings` is null (not loaded);
// setting 9 read from the settings snapshot in force (30 when it cannot be read).
bool LoadSharedCache(IFileCache* cache, CQDGeneralSettings* settings);

// False for a temporary folder the extension must never empty: "/", the install root or one of
// its ancestors (links resolved), or an empty path.
bool IsDisposableTempFolder(const std::string& tempFolder);

// Start-up: reloads `cache` (LoadSharedCache), then cleans the settings' temporary folder: its
// loose files after a good reload, its sub-folders too after a failed one. False, with an
// error event, and nothing touched, when the folder is not disposable (IsDisposableTempFolder).
bool ReloadFolderCache(IFileCache* cache, CQDGeneralSettings* settings);

// Shut-down, before the folder cache stops (its delete flag clear): removes the temporary
// folder's loose files, then writes "CacheTable.txt" from `cache` (CCacheTable::WriteCache).
// A failed write is logged and written as the error event 0x60000074 "Quodeck couldn't save
// memory folder cache, you may experience a slow start up next time" with the error's text.
bool SaveFolderCache(platform::framework::CFileCache* cache, CQDGeneralSettings* settings);

}  // namespace quodeck::extension
