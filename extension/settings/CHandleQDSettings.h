// The settings-file handle of the extension's settings singleton: owns the product settings
// ("SWSettings.xml") and the link criteria ("LinkCriteriaSettings.xml" in Common Files), loads
// them at start-up and reloads them when their files change.
//
// Threading: each file is published as an immutable snapshot (CQDSettings, CLinkCriteria). A
// reload parses its file and builds the whole new model without holding anything a reader
// takes, then publishes it in one pointer swap; a failed reload publishes nothing and the old
// snapshot stays. Readers never wait for a reload. A request takes one snapshot (Snapshot) and
// reads all its values from it; the single reads below (ReadSetting, GetSettingFromID, ...)
// each read the snapshot in force when they are called, and a reader that keeps a snapshot
// keeps its values, consistent with each other, after a newer one is published.
//
// Reloads: one at a time, under the reload lock, which no reader takes. Refresh takes it only
// with TryLock (LoadSettings, at start-up, outright): a Refresh that finds another reload
// running, or a WithSettings function running, skips its reload and the next Refresh does it. A file's new date is
// remembered only after its reload succeeded, so a reload that failed is tried again at the
// next check (at most once per reload interval, setting 81). Each file reloads on its own
// change. Once setting 74 has read 0, no file is looked at again until the process restarts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/CCritSec.h"
#include "extension/settings/CLinkCriteria.h"
#include "extension/settings/CQDSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/text/ci_string.h"

class CHandleQDSettings {
 public:
  // The product's own service worker in the link criteria file.
  static constexpr std::int32_t kServiceWorkerID = 3;

  CHandleQDSettings() = default;
  virtual ~CHandleQDSettings() = default;
  CHandleQDSettings(const CHandleQDSettings&) = delete;
  CHandleQDSettings& operator=(const CHandleQDSettings&) = delete;

  // Start-up, before any request thread reads the settings. `settingsFolder`
  // is the folder of "SWSettings.xml"; the link criteria file lies in "Common Files/Settings/"
  // beside the product folder and is loaded first: when it is missing (0x80070002) or fails,
  // the product settings are not loaded either. E_FAIL for an empty folder. Otherwise the
  // product settings' load result.
  HRESULT LoadSettings(const std::string& settingsFolder);

  // Before each request, on any request thread. `changed` is true when a file changed (whether
  // it was reloaded or the reload was skipped because another reload or a WithSettings
  // function was running), false when none did; untouched while reloading is switched off.
  // S_OK, or the failing check's or reload's result (the settings loaded before stay). The
  // thread that reloads parses the file; every other thread goes on reading the old snapshot.
  HRESULT Refresh(bool& changed);

  // The product settings in force, for a request to take once and read several values from
  // (CQDSettingsSnapshot): never null, and never waits for a reload.
  std::shared_ptr<const CQDSettingsSnapshot> Snapshot() const { return m_Settings.Snapshot(); }
  // Reads of either file's snapshot that found a reload publishing and had to wait for its
  // pointer swap (a reload never makes a reader wait for its parse).
  std::uint64_t WaitedReads() const { return m_Settings.WaitedReads() + m_LinkCriteria.WaitedReads(); }

  // A reader's read of one setting from the snapshot in force: the setting-id table's default,
  // then the value; a failed read logs one line and gives false (CQDSettingsSnapshot::ReadSetting).
  bool ReadSetting(std::int32_t settingId, std::int32_t& out, SettingsSetId set, EngineId engine);
  bool ReadSetting(std::int32_t settingId, ci_string& out, SettingsSetId set, EngineId engine);
  bool ReadSetting(std::int32_t settingId, std::string& out, SettingsSetId set, EngineId engine);

  // Runs fn(const CQDSettings&) over one snapshot and gives back its result, for a series of
  // reads that must come from one model (fn reads with CQDSettings::ReadSetting and the other
  // lookups). Takes no lock: fn runs while a reload parses too. A reload due while fn runs is
  // put off to the next Refresh, so fn must be short; fn keeps no reference into the settings
  // after it returns. Request code reads Snapshot() instead, which puts no reload off.
  template <class Fn>
  decltype(auto) WithSettings(Fn&& fn) {
    const ReloadDeferral deferral(m_nDeferringReaders);
    const CQDSettings pinned(Snapshot());
    return std::forward<Fn>(fn)(pinned);
  }

  // Lookups in the snapshot in force, without defaults or log lines; see CQDSettingsSnapshot.
  bool GetSettingFromID(std::int32_t settingId, std::int32_t& out, SettingsSetId set, EngineId engine);
  bool GetSettingFromID(std::int32_t settingId, ci_string& out, SettingsSetId set, EngineId engine);
  bool GetSettingFromID(std::int32_t settingId, std::string& out, SettingsSetId set, EngineId engine);
  bool GetEngineOption(std::int32_t optionId, std::int32_t& out, EngineId engine, SettingsSetId set);
  bool GetEngineForExtension(EngineId& engine, const ci_string& extension, SettingsSetId set);
  bool IsBanned(const ci_string& extension, SettingsSetId set, EngineId engine);
  bool GetHighSpeedAction(const ci_string& extension, std::int32_t& action, EngineId engine, SettingsSetId set);

  // The settings-set id our service worker links to `criterionId`, from one snapshot of the
  // links. Found: true and the id. Not linked: false and 0. No service worker (id 0 or not in
  // the file): false, `set` untouched.
  bool GetSettingIDFromCriteria(std::int32_t criterionId, SettingsSetId& set);

  bool RefreshEnabled() const { return m_bRefresh.load(); }

  std::string m_strRegistryKey;  // set by the settings base; not read here
  // The two files. Their loads run only under the reload lock (or at start-up); their lookups
  // anywhere.
  CQDSettings m_Settings;
  CLinkCriteria m_LinkCriteria;
  std::int32_t m_nServiceWorkerID = kServiceWorkerID;

 private:
  // Counts a running WithSettings function for its scope.
  class ReloadDeferral {
   public:
    explicit ReloadDeferral(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
    ~ReloadDeferral() { count_.fetch_sub(1); }
    ReloadDeferral(const ReloadDeferral&) = delete;
    ReloadDeferral& operator=(const ReloadDeferral&) = delete;

   private:
    std::atomic<int>& count_;
  };

  // Setting 74 (general, default 1): 0 switches reloading off for good. Caller holds the
  // reload lock or runs at start-up.
  void ReadRefreshSwitch();

  // The reload lock: held by the one thread that reloads, for the whole reload. No reader takes
  // it. Not re-entrant. Lock order: taken first; while it is held the snapshot slots' locks (a
  // publish) and the log's own lock may be taken, never the other way round.
  CCritSec m_csReload;
  // WithSettings functions running now; a reload is put off while any runs.
  std::atomic<int> m_nDeferringReaders{0};

  std::atomic<bool> m_bRefresh{true};
  // A change seen while a reload could not run: reloaded at the next Refresh.
  std::atomic<bool> m_bSettingsPending{false};
  std::atomic<bool> m_bLinksPending{false};
};
