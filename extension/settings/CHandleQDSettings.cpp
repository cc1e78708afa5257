/*
 * Loads the product settings and the link criteria at start-up, reloads each when its file
 * changes, and answers lookups from the snapshot in force. Refresh checks both file dates, adds
 * the changes put off earlier, and reloads only if it gets m_csReload at once and no WithSettings
 * function runs. The product settings are reloaded first, since they supply the refresh switch and
 * the interval the link criteria use. Lookups take a snapshot and never that lock.
 */
#include "extension/settings/CHandleQDSettings.h"

#include "common/Log.h"
#include "platform/win32/Errors.h"

void CHandleQDSettings::ReadRefreshSwitch() {
  // Nothing here sets the switch back to true, so once it is off the setting is not read again.
  if (!m_bRefresh.load()) return;
  std::int32_t value = 1;
  m_Settings.ReadSetting(ID_RELOAD_SETTINGS, value, SettingsSetId::General(), EngineId::None());
  m_bRefresh.store(value != 0);
}

HRESULT CHandleQDSettings::LoadSettings(const std::string& settingsFolder) {
  CSyncLock reload(m_csReload);
  HRESULT hr = E_FAIL;
  std::string settingsPath = settingsFolder;
  if (settingsFolder.empty()) {
    LogPrint("HandleSWSettings::LoadSettings got a NULL path to service worker settings");
  } else {
    hr = m_LinkCriteria.Load(LinkCriteriaPathFromSettingsFolder(settingsFolder));
    // The name is appended as it is, so the folder must already end with its separator.
    settingsPath += "SWSettings.xml";
    if (SUCCEEDED(hr)) {
      hr = m_Settings.Load(settingsPath);
      if (SUCCEEDED(hr)) {
        ReadRefreshSwitch();
        // The interval is a product setting, so it can be handed to the link criteria only after
        // m_Settings has loaded.
        m_LinkCriteria.SetInterval(m_Settings.GetInterval());
        return hr;
      }
    }
  }
  LogPrintError(static_cast<DWORD>(hr), "HandleSWSettings::LoadSettings failed to load SW settings %s",
                settingsPath.c_str());
  return hr;
}

HRESULT CHandleQDSettings::Refresh(bool& changed) {
  if (!m_bRefresh.load()) return S_OK;

  // The date checks run outside the reload lock, possibly on several request threads at once.
  bool settingsChanged = false;
  HRESULT hr = m_Settings.CheckFileDate(settingsChanged);
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "CHandleQDSettings Check for SW  Refresh failed 0x%x",
                  static_cast<unsigned>(hr));
    changed = settingsChanged;
    return hr;
  }
  bool linksChanged = false;
  hr = m_LinkCriteria.CheckFileDate(linksChanged);
  if (FAILED(hr)) {
    // Nothing is reloaded; the product settings' new date is not remembered either, so their
    // reload happens at the next check.
    LogPrintError(static_cast<DWORD>(hr), "CHandleQDSettings Check for LinkSettings Refresh failed 0x%x",
                  static_cast<unsigned>(hr));
    changed = false;
    return hr;
  }
  // A reload put off earlier is due now, whatever the interval.
  settingsChanged = m_bSettingsPending.exchange(false) || settingsChanged;
  // The exchange stands left of || so that it always runs. The other way round, a change just seen
  // would skip it, and the flag left set would cause a second reload at the next Refresh.
  linksChanged = m_bLinksPending.exchange(false) || linksChanged;
  if (!settingsChanged && !linksChanged) {
    changed = false;
    return S_OK;
  }

  // Another reload is running, or a WithSettings function asked for its model to stay in force:
  // this one is put off, never waited for.
  bool reloading = m_csReload.TryLock() != 0;
  // Counted with the lock already held. A WithSettings function that starts after this puts
  // nothing off, but the snapshot it pinned keeps its values.
  if (reloading && m_nDeferringReaders.load() != 0) {
    m_csReload.Unlock();
    reloading = false;
  }
  if (!reloading) {
    // The exchanges above cleared both flags, so a change not reloaded now must be marked again.
    // Only true is ever stored here, so a mark set meanwhile by another thread is not wiped out.
    if (settingsChanged) m_bSettingsPending.store(true);
    if (linksChanged) m_bLinksPending.store(true);
    LogPrint("CHandleQDSettings Refresh was necessary but Critical Section was locked decided to skip the Refresh");
    changed = true;
    return S_OK;
  }
  // The reloads parse outside every reader's way and publish only a whole model.
  hr = S_OK;
  if (settingsChanged) {
    hr = m_Settings.Refresh();
    // The lock came from TryLock without a scope guard, so each way out has to unlock it.
    // Returning here also leaves the links unreloaded in this pass.
    if (FAILED(hr)) {
      m_csReload.Unlock();
      changed = true;
      return hr;
    }
    // Read after the reload, so that the switch and the interval come from the new model, and
    // before the unlock, as ReadRefreshSwitch requires.
    ReadRefreshSwitch();
    m_LinkCriteria.SetInterval(m_Settings.GetInterval());
  }
  // Still runs when the switch has just read 0; only the next Refresh stops at its first check.
  if (linksChanged) hr = m_LinkCriteria.Refresh();
  m_csReload.Unlock();
  changed = true;
  return hr;
}

bool CHandleQDSettings::ReadSetting(std::int32_t settingId, std::int32_t& out, SettingsSetId set, EngineId engine) {
  // The temporary shared_ptr lives until the call returns, so a model replaced meanwhile is not
  // freed during the read. Two such calls may read different models.
  return Snapshot()->ReadSetting(settingId, out, set, engine);
}

bool CHandleQDSettings::ReadSetting(std::int32_t settingId, ci_string& out, SettingsSetId set, EngineId engine) {
  return Snapshot()->ReadSetting(settingId, out, set, engine);
}

bool CHandleQDSettings::ReadSetting(std::int32_t settingId, std::string& out, SettingsSetId set, EngineId engine) {
  return Snapshot()->ReadSetting(settingId, out, set, engine);
}

bool CHandleQDSettings::GetSettingFromID(std::int32_t settingId, std::int32_t& out, SettingsSetId set,
                                         EngineId engine) {
  return Snapshot()->GetSettingFromID(settingId, out, set, engine);
}

bool CHandleQDSettings::GetSettingFromID(std::int32_t settingId, ci_string& out, SettingsSetId set,
                                         EngineId engine) {
  return Snapshot()->GetSettingFromID(settingId, out, set, engine);
}

bool CHandleQDSettings::GetSettingFromID(std::int32_t settingId, std::string& out, SettingsSetId set,
                                         EngineId engine) {
  return Snapshot()->GetSettingFromID(settingId, out, set, engine);
}

// Engine comes before set here, the reverse of ReadSetting and GetSettingFromID.
bool CHandleQDSettings::GetEngineOption(std::int32_t optionId, std::int32_t& out, EngineId engine,
                                        SettingsSetId set) {
  return Snapshot()->GetEngineOption(optionId, out, engine, set);
}

bool CHandleQDSettings::GetEngineForExtension(EngineId& engine, const ci_string& extension, SettingsSetId set) {
  return Snapshot()->GetEngineForExtension(engine, extension, set);
}

bool CHandleQDSettings::IsBanned(const ci_string& extension, SettingsSetId set, EngineId engine) {
  return Snapshot()->IsBanned(extension, set, engine);
}

bool CHandleQDSettings::GetHighSpeedAction(const ci_string& extension, std::int32_t& action, EngineId engine,
                                           SettingsSetId set) {
  return Snapshot()->GetHighSpeedAction(extension, action, engine, set);
}

bool CHandleQDSettings::GetSettingIDFromCriteria(std::int32_t criterionId, SettingsSetId& set) {
  const std::int32_t worker = m_nServiceWorkerID;
  // One snapshot serves both the check for the worker and the search, so a reload between them
  // cannot make the two disagree.
  const std::shared_ptr<const CLinkCriteria::ServiceWorkerMap> links = m_LinkCriteria.Snapshot();
  if (worker == 0 || links->count(worker) == 0) {
    LogPrint("SW is not LinkCriteria settings %d", worker);
    return false;
  }
  std::int32_t linked = 0;
  if (CLinkCriteria::FindSettingsSet(*links, worker, criterionId, linked)) {
    set = SettingsSetId(linked);
    LogPrint("Criteria %d is SETTING ID %d for SW %d", criterionId, linked, worker);
    return true;
  }
  // Unlike the return for an unknown worker, this one overwrites the caller's value, so a set id
  // held before the call is lost.
  set = SettingsSetId(0);
  LogPrint("Criteria %d for SW %d is not LinkCriteria settings", criterionId, worker);
  return false;
}
