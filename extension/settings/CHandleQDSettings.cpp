#include "extension/settings/CHandleQDSettings.h"

#include "common/Log.h"
#include "platform/win32/Errors.h"

void CHandleQDSettings::ReadRefreshSwitch() {
  if (!m_bRefresh.load()) return;
  std::int32_t value = 1;
  m_Settings.ReadSetting(ID_RELOAD_SETTINGS, value, SettingsSetId::General(), EngineId::None());
  m_bRefresh.store(value != 0);
}

HRESULT CHandleQDSettings::LoadSettings(const std::string& settingsFolder) {
  HRESULT hr = E_FAIL;
  std::string settingsPath = settingsFolder;
  if (settingsFolder.empty()) {
    LogPrint("HandleSWSettings::LoadSettings got a NULL path to service worker settings");
  } else {
    hr = m_LinkCriteria.Load(LinkCriteriaPathFromSettingsFolder(settingsFolder));
    settingsPath += "SWSettings.xml";
    if (SUCCEEDED(hr)) {
      hr = m_Settings.Load(settingsPath);
      if (SUCCEEDED(hr)) {
        ReadRefreshSwitch();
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

  // The date checks run outside the lock, possibly on several request threads at once.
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
  // A reload skipped earlier because the lock was busy is due now, whatever the interval.
  settingsChanged = m_bSettingsPending.exchange(false) || settingsChanged;
  linksChanged = m_bLinksPending.exchange(false) || linksChanged;
  if (!settingsChanged && !linksChanged) {
    changed = false;
    return S_OK;
  }

  if (m_csSettings.TryLock() == 0) {
    if (settingsChanged) m_bSettingsPending.store(true);
    if (linksChanged) m_bLinksPending.store(true);
    LogPrint("CHandleQDSettings Refresh was necessary but Critical Section was locked decided to skip the Refresh");
    changed = true;
    return S_OK;
  }
  hr = S_OK;
  if (settingsChanged) {
    hr = m_Settings.Refresh();
    if (FAILED(hr)) {
      m_csSettings.Unlock();
      changed = true;
      return hr;
    }
    ReadRefreshSwitch();
    m_LinkCriteria.SetInterval(m_Settings.GetInterval());
  }
  if (linksChanged) hr = m_LinkCriteria.Refresh();
  m_csSettings.Unlock();
  changed = true;
  return hr;
}

bool CHandleQDSettings::ReadSetting(std::int32_t settingId, std::int32_t& out, SettingsSetId set, EngineId engine) {
  CSyncLock lock(m_csSettings);
  return m_Settings.ReadSetting(settingId, out, set, engine);
}

bool CHandleQDSettings::ReadSetting(std::int32_t settingId, ci_string& out, SettingsSetId set, EngineId engine) {
  CSyncLock lock(m_csSettings);
  return m_Settings.ReadSetting(settingId, out, set, engine);
}

bool CHandleQDSettings::ReadSetting(std::int32_t settingId, std::string& out, SettingsSetId set, EngineId engine) {
  CSyncLock lock(m_csSettings);
  return m_Settings.ReadSetting(settingId, out, set, engine);
}

bool CHandleQDSettings::GetSettingFromID(std::int32_t settingId, std::int32_t& out, SettingsSetId set,
                                         EngineId engine) {
  CSyncLock lock(m_csSettings);
  return m_Settings.GetSettingFromID(settingId, out, set, engine);
}

bool CHandleQDSettings::GetSettingFromID(std::int32_t settingId, ci_string& out, SettingsSetId set,
                                         EngineId engine) {
  CSyncLock lock(m_csSettings);
  return m_Settings.GetSettingFromID(settingId, out, set, engine);
}

bool CHandleQDSettings::GetSettingFromID(std::int32_t settingId, std::string& out, SettingsSetId set,
                                         EngineId engine) {
  CSyncLock lock(m_csSettings);
  return m_Settings.GetSettingFromID(settingId, out, set, engine);
}

bool CHandleQDSettings::GetEngineOption(std::int32_t optionId, std::int32_t& out, EngineId engine,
                                        SettingsSetId set) {
  CSyncLock lock(m_csSettings);
  return m_Settings.GetEngineOption(optionId, out, engine, set);
}

bool CHandleQDSettings::GetEngineForExtension(EngineId& engine, const ci_string& extension, SettingsSetId set) {
  CSyncLock lock(m_csSettings);
  return m_Settings.GetEngineForExtension(engine, extension, set);
}

bool CHandleQDSettings::IsBanned(const ci_string& extension, SettingsSetId set, EngineId engine) {
  CSyncLock lock(m_csSettings);
  return m_Settings.IsBanned(extension, set, engine);
}

bool CHandleQDSettings::GetHighSpeedAction(const ci_string& extension, std::int32_t& action, EngineId engine,
                                           SettingsSetId set) {
  CSyncLock lock(m_csSettings);
  return m_Settings.GetHighSpeedAction(extension, action, engine, set);
}

bool CHandleQDSettings::GetSettingIDFromCriteria(std::int32_t criterionId, SettingsSetId& set) {
  CSyncLock lock(m_csSettings);
  const std::int32_t worker = m_nServiceWorkerID;
  if (worker == 0 || !m_LinkCriteria.HasServiceWorker(worker)) {
    LogPrint("SW is not LinkCriteria settings %d", worker);
    return false;
  }
  std::int32_t linked = 0;
  if (m_LinkCriteria.GetSettingsSet(worker, criterionId, linked)) {
    set = SettingsSetId(linked);
    LogPrint("Criteria %d is SETTING ID %d for SW %d", criterionId, linked, worker);
    return true;
  }
  set = SettingsSetId(0);
  LogPrint("Criteria %d for SW %d is not LinkCriteria settings", criterionId, worker);
  return false;
}
