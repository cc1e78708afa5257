// "LinkCriteriaSettings.xml" in Common Files: for each service worker, the map from the
// criterion id the filter found for a request to the settings-set id of the product settings.
//
//   <SERVICEWORKERS>
//     <SW ID="3" DESCR="Quodeck"><LINK CRITERIA_ID="1" SETTINGS_ID="2"/></SW>
//   </SERVICEWORKERS>
//
// Only direct children are read. Two SW elements with one ID merge their links; a later LINK
// of the same criterion wins; an SW without an ID is ignored with its links. A load that
// fails keeps the links held before.
//
// Threading: a load reads the file into a new map outside any lock a reader takes and then
// publishes it whole as the links in force (SnapshotSlot); a load that fails publishes nothing.
// One load at a time (the settings handle's reload lock, or start-up); readers on any threads
// never wait for it. Each lookup reads the links in force when it is called; a series that must
// come from one file reads one Snapshot(). ServiceWorkers() points into the links in force and
// stays valid only until the next load publishes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/CBasicSettings.h"
#include "common/SnapshotSlot.h"

class CLinkCriteria : public CBasicSettings {
 public:
  struct ServiceWorker {
    std::int32_t id = 0;
    std::string description;
    std::map<std::int32_t, std::int32_t> links;  // criterion id -> settings-set id
  };
  using ServiceWorkerMap = std::map<std::int32_t, std::shared_ptr<ServiceWorker>>;

  CLinkCriteria();
  ~CLinkCriteria() override = default;

  // 0x80070002 (links kept) when no file is at `path`; the load's or the walk's failure
  // (links kept) otherwise; S_OK when the file's links replaced the old ones (the load then
  // counts as the last look at the file: the next reload check waits the interval).
  HRESULT Load(const std::string& path) override;
  // Writes the links back to the path of the last load, whole and owner-only (XmlDocument::Save).
  HRESULT Save() override;

  // The links in force: never null (no service worker before the first load).
  std::shared_ptr<const ServiceWorkerMap> Snapshot() const { return m_workers.Load(); }
  // Reads of the links that found a load publishing and had to wait for its swap.
  std::uint64_t WaitedReads() const { return m_workers.WaitedReads(); }

  // The settings-set id that service worker `serviceWorkerId` links to `criterionId` in
  // `workers`. Unknown service worker: false, `settingsSetId` untouched. No link: false and 0.
  static bool FindSettingsSet(const ServiceWorkerMap& workers, std::int32_t serviceWorkerId, std::int32_t criterionId,
                              std::int32_t& settingsSetId);
  // The same lookups in the links in force.
  bool GetSettingsSet(std::int32_t serviceWorkerId, std::int32_t criterionId, std::int32_t& settingsSetId) const {
    return FindSettingsSet(*Snapshot(), serviceWorkerId, criterionId, settingsSetId);
  }
  bool HasServiceWorker(std::int32_t serviceWorkerId) const { return Snapshot()->count(serviceWorkerId) != 0; }
  const ServiceWorkerMap& ServiceWorkers() const { return *Snapshot(); }

  // Element handlers of the walk (public for the walker's member-handler record).
  bool ReadServiceWorker(ItemList& items, void* context);
  bool ReadLink(ItemList& items, void* context);

 private:
  SnapshotSlot<ServiceWorkerMap> m_workers;
  // State of one load: the map being filled and the SW whose links are being read.
  ServiceWorkerMap* m_pLoading = nullptr;
  std::optional<std::int32_t> m_nCurrentServiceWorker;
};

// The path of "LinkCriteriaSettings.xml" for a product settings folder ("<base>/<product>/
// Settings/" gives "<base>/Common Files/Settings/LinkCriteriaSettings.xml"; backslash folders
// keep their backslashes). A folder without a separator keeps the folder as it is.
std::string LinkCriteriaPathFromSettingsFolder(const std::string& settingsFolder);
