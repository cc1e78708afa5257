// The settings-file handle of the extension's settings singleton: owns the product settings
// ("SWSettings.xml") and the link criteria ("LinkCriteriaSettings.xml" in Common Files), loads
// them at start-up, reloads them when their files change, and is the one place the settings
// are locked.
//
// Locking: one settings lock guards both file objects, and only this class takes it. A reader
// reads one setting with ReadSetting, or a short series from one model inside WithSettings;
// every lookup below holds the lock for the whole lookup and copies the value out. A reload
// takes the lock only with TryLock: request threads never wait for a reload, and a busy lock
// skips it.
//
// Reloads: a file's new date is remembered only after its reload succeeded, so a reload that
// failed is tried again at the next check (at most once per reload interval, setting 81); a
// reload skipped because the lock was busy is done by the next Refresh. Each file reloads on its own change. Once setting 74 has read 0, no file is
// looked at again until the process restarts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "common/CCritSec.h"
#include "common/ci_string.h"
#include "extension/settings/CLinkCriteria.h"
#include "extension/settings/CQDSettings.h"
#include "extension/settings/SettingIds.h"

class CHandleQDSettings {
 public:
  // The product's own service worker in the link criteria file.
  static constexpr std::int32_t kServiceWorkerID = 3;

  CHandleQDSettings() = default;
  virtual ~CHandleQDSettings() = default;
  CHandleQDSettings(const CHandleQDSettings&) = delete;
  CHandleQDSettings& operator=(const CHandleQDSettings&) = delete;

  // Start-up, before any request thread reads the settings (takes no lock). `settingsFolder`
  // is the folder of "SWSettings.xml"; the link criteria file lies in "Common Files/Settings/"
  // beside the product folder and is loaded first: when it is missing (0x80070002) or fails,
  // the product settings are not loaded either. E_FAIL for an empty folder. Otherwise the
  // product settings' load result.
  HRESULT LoadSettings(const std::string& settingsFolder);

  // Before each request. `changed` is true when a file changed (whether it was reloaded or
  // the reload was skipped because the lock was busy), false when none did; untouched while
  // reloading is switched off. S_OK, or the failing check's or reload's result (the settings
  // loaded before stay).
  HRESULT Refresh(bool& changed);

  // A reader's read of one setting under the settings lock: the setting-id table's default,
  // then the value; a failed read logs one line and gives false (CQDSettings::ReadSetting).
  bool ReadSetting(std::int32_t settingId, std::int32_t& out, SettingsSetId set, EngineId engine);
  bool ReadSetting(std::int32_t settingId, ci_string& out, SettingsSetId set, EngineId engine);
  bool ReadSetting(std::int32_t settingId, std::string& out, SettingsSetId set, EngineId engine);

  // Runs fn(const CQDSettings&) under the settings lock and gives back its result, for a short
  // series of reads that must come from one model (fn reads with CQDSettings::ReadSetting and
  // the other lookups). fn must be short (a reload due meanwhile is skipped), must not call
  // this handle (the lock is not re-entrant) and must keep no reference into the settings.
  template <class Fn>
  decltype(auto) WithSettings(Fn&& fn) {
    CSyncLock lock(m_csSettings);
    return std::forward<Fn>(fn)(std::as_const(m_Settings));
  }

  // Lookups under the settings lock, without defaults or log lines; see CQDSettings.
  bool GetSettingFromID(std::int32_t settingId, std::int32_t& out, SettingsSetId set, EngineId engine);
  bool GetSettingFromID(std::int32_t settingId, ci_string& out, SettingsSetId set, EngineId engine);
  bool GetSettingFromID(std::int32_t settingId, std::string& out, SettingsSetId set, EngineId engine);
  bool GetEngineOption(std::int32_t optionId, std::int32_t& out, EngineId engine, SettingsSetId set);
  bool GetEngineForExtension(EngineId& engine, const ci_string& extension, SettingsSetId set);
  bool IsBanned(const ci_string& extension, SettingsSetId set, EngineId engine);
  bool GetHighSpeedAction(const ci_string& extension, std::int32_t& action, EngineId engine, SettingsSetId set);

  // The settings-set id our service worker links to `criterionId`. Found: true and the id.
  // Not linked: false and 0. No service worker (id 0 or not in the file): false, `set`
  // untouched.
  bool GetSettingIDFromCriteria(std::int32_t criterionId, SettingsSetId& set);

  bool RefreshEnabled() const { return m_bRefresh.load(); }

  std::string m_strRegistryKey;  // set by the settings base; not read here
  CQDSettings m_Settings;
  CLinkCriteria m_LinkCriteria;
  std::int32_t m_nServiceWorkerID = kServiceWorkerID;

 private:
  // Setting 74 (general, default 1): 0 switches reloading off for good. Caller holds the lock
  // or runs at start-up.
  void ReadRefreshSwitch();

  // The settings lock. Not re-entrant. Lock order: taken first; while it is held only the log's
  // own lock may be taken (a failed read's line), never the other way round.
  CCritSec m_csSettings;

  std::atomic<bool> m_bRefresh{true};
  // A change seen while the lock was busy: reloaded at the next Refresh.
  std::atomic<bool> m_bSettingsPending{false};
  std::atomic<bool> m_bLinksPending{false};
};
