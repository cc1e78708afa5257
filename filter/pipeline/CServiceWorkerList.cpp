/*
 * Turns the settings' worker entries into a sorted list of loaded workers, then asks those serving
 * this pool which notifications they want. LoadWorkerList checks each path, reads the entry's
 * values, initializes the record and keeps it only if that succeeds; one bad entry never stops the
 * rest. InitializeServiceWorkers must run after it, as it walks the finished list. The active flag
 * set at the end of loading is what the filter's entry points test before using the list.
 */
#include "filter/pipeline/CServiceWorkerList.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/CFileVersionInfo.h"
#include "common/Log.h"
#include "common/TextHelpers.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "filter/settings/ItemIds.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "platform/win32/VersionInfo.h"

namespace {


// A worker path must stay inside the install tree: no leading "/" and no ".." component.
bool IsConfinedWorkerPath(const std::string& path) {
  // An empty path is refused too, as it would name the install folder itself.
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  // Walks the components between slashes. Only a component that is exactly ".." is refused:
  // "a/../b.dll" fails at its second one, while "a..b/c.dll" passes. The last component sets
  // `start` to size + 1, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// An existing file (not a folder) at `path`; otherwise false with the reason as the last error.
bool NamesAFile(const std::string& path, DWORD& error) {
  std::error_code ec;
  // The error_code overload reports a failure in `ec` instead of throwing, so an unreadable path
  // is treated like an absent one.
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  if (std::filesystem::is_directory(status)) {
    error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  return true;
}

// The "FileVersion" of the library's version record; empty when any step fails.
std::string FileVersionOf(const std::string& path) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  // A size of zero means there is no version record to read. The version serves only traces and
  // events, so the worker is used regardless.
  if (size == 0) return {};
  CFileVersionInfo info;
  if (!info.Open(path.c_str(), handle, size)) return {};
  return info.GetFileVersion();
}

}  // namespace

std::string ServiceWorkerFolder(const std::string& settingsFolder) {
  std::size_t last = settingsFolder.rfind('/');
  if (last == std::string::npos) return settingsFolder;
  // A trailing slash does not count as a component, so the search moves one slash back:
  // "/srv/Tervalis/Settings/" and "/srv/Tervalis/Settings" both give "/srv/".
  if (last + 1 == settingsFolder.size()) {
    // With the only slash at position 0, `last - 1` would wrap round and search the whole text
    // again.
    if (last == 0) return settingsFolder;
    last = settingsFolder.rfind('/', last - 1);
    if (last == std::string::npos) return settingsFolder;
  }
  // A single component below the root, as in "/Settings", has no second parent to drop, so the
  // root "/" is the answer.
  if (last == 0) return settingsFolder.substr(0, 1);
  const std::size_t before = settingsFolder.rfind('/', last - 1);
  if (before == std::string::npos) return settingsFolder;
  return settingsFolder.substr(0, before + 1);
}

bool LoadWorkerList(CServiceWorkerList* host) {
  CTervalisGeneralSettings* settings = GetTervalisGeneralSettings();
  const std::string& pool = settings->m_strAppPoolName;
  const std::string folder = ServiceWorkerFolder(settings->m_strSettingsFolder);
  // The IDs are copied out, so the loop runs outside WithSettings and each value below is read
  // through its own call.
  const std::vector<std::int32_t> ids =
      settings->m_Handle.WithSettings([](const CTervalisSettings& s) { return s.WorkerOrder(); });

  auto readText = [&](std::int32_t item, std::int32_t id, std::string& out) {
    return settings->m_Handle.WithSettings(
        [&](const CTervalisSettings& s) { return s.GetSWSettingString(item, out, id); });
  };
  auto readNumber = [&](std::int32_t item, std::int32_t id, std::int32_t& out) {
    return settings->m_Handle.WithSettings(
        [&](const CTervalisSettings& s) { return s.GetSWSettingInt(item, out, id); });
  };

  bool allSkipProxied = true;
  for (std::int32_t id : ids) {
    std::string relative;
    if (settings->m_strSettingsFolder.empty() || !readText(tervalis::worker_item::kPath, id, relative)) {
      LogPrint("LoadServiceWorkers path not found for SW ID: %d", static_cast<int>(id));
      continue;
    }
    // A backslash in a worker path is a folder separator here.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const std::string path = folder + relative;
    // This code is reported when the confinement test refuses the path, since NamesAFile is then
    // not run; otherwise NamesAFile replaces it with its own. The separators must already be
    // converted here, or "..\x.dll" would look like one harmless component.
    DWORD error = ERROR_INVALID_PARAMETER;
    if (!IsConfinedWorkerPath(relative) || !NamesAFile(path, error)) {
      LogPrintError(error, "LoadServiceWorkers path to service worker dll invalid %s", path.c_str());
      settings->LogFilterEvent(EVENTLOG_ERROR_TYPE, "Zorbane path to service worker dll invalid Path: %s AppPool: %s",
                               path.c_str(), pool.c_str());
      continue;
    }
    std::int32_t load = 0;
    // A worker with no load flag, or with 0, is skipped without an event and before its library is
    // touched.
    if (!readNumber(tervalis::worker_item::kLoad, id, load) || load == 0) continue;

    // Name and pools are set before Initialize because its pool check and its messages use them.
    CSmartHandle<CServiceWorkerDLLInfo*> worker(new CServiceWorkerDLLInfo(path, load, static_cast<DWORD>(id)));
    settings->GetSWSettingInt(tervalis::worker_item::kOrder, &worker->m_nOrder, id);
    readText(tervalis::worker_item::kName, id, worker->m_strName);
    std::string pools;
    if (readText(tervalis::worker_item::kAppPools, id, pools)) SplitString(pools, ";", worker->m_vecAppPools);
    // A worker whose library did not load is gone: nothing more of it is read, so it has no
    // say in whether every worker skips proxied requests.
    if (!worker->Initialize()) continue;
    // The list and the local handle refer to the same record, so the proxy flag set below reaches
    // the listed worker. Workers of other pools are listed as well, and their proxy setting counts
    // in `allSkipProxied`.
    host->m_vecServiceWorkers.push_back(worker);

    std::int32_t skip = 1;
    readNumber(tervalis::worker_item::kSkipProxied, id, skip);
    worker->m_bSkipProxied = (skip == 1);
    if (skip == 0) allSkipProxied = false;
  }

  bool result = false;
  if (host->m_vecServiceWorkers.empty()) {
    LogPrint("LoadServiceWorkers no Service workers are loaded");
  } else {
    // Written only when there are workers; with an empty list the setting keeps its earlier value.
    settings->m_bAllWorkersSkipProxy = allSkipProxied;
    // Not stable: workers of equal order have no defined relative order.
    std::sort(host->m_vecServiceWorkers.begin(), host->m_vecServiceWorkers.end(),
              [](const auto& a, const auto& b) { return a->m_nOrder < b->m_nOrder; });
    result = true;
  }
  // A list holding only workers of other pools is not empty but stays inactive: LoadWorkerList
  // then returns true with m_bActive false, so callers need to check both.
  host->m_bActive = std::any_of(host->m_vecServiceWorkers.begin(), host->m_vecServiceWorkers.end(),
                                [](const auto& w) { return w->m_nLoadFlag != 0 && w->m_bPoolSubscribed; });

  return result;
}

bool CServiceWorkerList::InitializeServiceWorkers(HTTP_FILTER_VERSION* version) {
  if (m_vecServiceWorkers.empty()) return false;
  CTervalisGeneralSettings* settings = GetTervalisGeneralSettings();
  const std::string& pool = settings->m_strAppPoolName;
  bool result = false;
  for (const auto& worker : m_vecServiceWorkers) {
    if (!worker->m_bPoolSubscribed) continue;
    // Read before the worker is called, so that both the success and the failure message can name
    // the version.
    const std::string fileVersion = FileVersionOf(worker->m_strPath);
    // Each accepting worker adds its flags to `version`, which ends up with the union of their
    // requests. One that refuses stays in the list with its enabled flag false and does not stop
    // the next.
    if (worker->CallGetFilterVersion(version)) {
      LogPrint("GetFilterVersion SW %s, Version: %s", worker->m_strName.c_str(), fileVersion.c_str());
      settings->LogFilterEvent(EVENTLOG_INFORMATION_TYPE, "Zorbane loaded and initialized SW %s, Version: %s AppPool: %s",
                               worker->m_strName.c_str(), fileVersion.c_str(), pool.c_str());
      result = true;
    } else {
      LogPrint("GetFilterVersion failed SW %s, Version: %s", worker->m_strName.c_str(), fileVersion.c_str());
      settings->LogFilterEvent(EVENTLOG_ERROR_TYPE, "Zorbane failed to initialize SW %s, Version: %s AppPool: %s",
                               worker->m_strName.c_str(), fileVersion.c_str(), pool.c_str());
    }
  }
  // The filter's end steps release the request's state: always asked for.
  if (result && version != nullptr) version->dwFlags |= SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_END_OF_NET_SESSION;
  return result;
}

// Lowering the flag makes a later entry point call return before it reaches the list. Repeated
// calls find an empty list and change nothing.
void CServiceWorkerList::ClearWorkers() {
  for (auto& worker : m_vecServiceWorkers) worker.Release();
  m_vecServiceWorkers.clear();
  m_bActive = false;
}
