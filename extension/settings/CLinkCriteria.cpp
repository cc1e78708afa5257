/*
 * Reads service-worker links from an XML file into a fresh map, publishes that map for readers and
 * writes it back. Load hands ReadServiceWorker and ReadLink to the tree walk; they share
 * m_pLoading and m_nCurrentServiceWorker, so a LINK lands in the SW accepted just before it.
 * Nothing is published until the walk has succeeded. Save works on a published map, not on the one
 * being filled.
 */
#include "extension/settings/CLinkCriteria.h"

#include <filesystem>
#include <memory>
#include <utility>
#include <system_error>

#include "common/Log.h"
#include "platform/win32/Errors.h"
#include "platform/win32/FileTime.h"

namespace {

// A number value as it is, a text by the decimal rule (no number: 0); anything else: none.
std::optional<std::int32_t> ItemNumber(const platform::com::Variant& value) {
  if (value.vt() == VT_I4 || value.vt() == VT_I2) return value.AsI4();
  if (value.vt() == VT_BSTR) {
    int number = 0;
    VariantToInt(number, value, VT_BSTR);
    return number;
  }
  return std::nullopt;
}

}  // namespace

CLinkCriteria::CLinkCriteria() : m_workers(std::make_shared<const ServiceWorkerMap>()) {}

HRESULT CLinkCriteria::Load(const std::string& path) {
  std::error_code ec;
  // The overload with ec does not throw, so a path that cannot be examined counts as no file. The
  // logged 2 is the Win32 code in the low word of 0x80070002.
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    LogPrint("Load LoadLinkCriteria can not find file %s error %d", path.c_str(), 2);
    return static_cast<HRESULT>(0x80070002);
  }
  SetFilePath(path);

  ServiceWorkerMap loaded;
  HRESULT hr = S_OK;
  try {
    platform::xml::Document document;
    hr = LoadXMLFile(document, path);
    if (FAILED(hr)) throw CComError{hr};
    platform::xml::Node root;
    hr = platform::xml::SelectSingleNode(document.Root(), "SERVICEWORKERS", root);
    if (FAILED(hr)) throw CComError{hr};

    // The map is a local of this call, so m_pLoading has to be null again on each way out; the
    // handlers refuse to work while it is null.
    m_pLoading = &loaded;
    m_nCurrentServiceWorker.reset();
    ItemList swTemplate{TAGITEM("ID"), TAGITEM("DESCR")};
    ItemList linkTemplate{TAGITEM("CRITERIA_ID"), TAGITEM("SETTINGS_ID")};
    _functTrans<CLinkCriteria> onServiceWorker(this, &CLinkCriteria::ReadServiceWorker);
    _functTrans<CLinkCriteria> onLink(this, &CLinkCriteria::ReadLink);
    hr = ReadNodeTree(document, root, "SW", swTemplate, onServiceWorker, "LINK", linkTemplate, onLink);
    m_pLoading = nullptr;
    if (FAILED(hr)) throw CComError{hr};
  } catch (const CComError& error) {
    m_pLoading = nullptr;
    LogPrint("LoadLinkCriteria HRESULT exception %x", static_cast<unsigned>(error.Error()));
    return error.Error();
  } catch (...) {
    m_pLoading = nullptr;
    LogPrint("LoadLinkCriteria General exception");
    return E_FAIL;
  }

  m_workers.Store(std::make_shared<const ServiceWorkerMap>(std::move(loaded)));
  StampLastCheck();
  return HashFileDate();
}

bool CLinkCriteria::ReadServiceWorker(ItemList& items, void*) {
  // Reset before the checks: if this SW is refused, its LINK elements find no current worker
  // instead of being added to the SW before it.
  m_nCurrentServiceWorker.reset();
  if (m_pLoading == nullptr || items.size() < 2) return false;
  std::optional<std::int32_t> id = ItemNumber(items[0].value);
  if (!id) return false;  // no usable ID: this SW and its links are ignored
  std::string description;
  bool hasDescription = VariantToString(items[1].value, description);
  // A new ID makes a null entry here, filled below; a repeated one finds its entry and keeps the
  // links. Two SW with ID 3, linking 1 to 2 and then 1 to 5, end as one worker that links 1 to 5.
  auto& entry = (*m_pLoading)[*id];
  if (!entry) {
    entry = std::make_shared<ServiceWorker>();
    entry->id = *id;
  }
  if (hasDescription) entry->description = description;
  m_nCurrentServiceWorker = *id;
  return true;
}

bool CLinkCriteria::ReadLink(ItemList& items, void*) {
  if (m_pLoading == nullptr || !m_nCurrentServiceWorker || items.size() < 2) return false;
  auto it = m_pLoading->find(*m_nCurrentServiceWorker);
  if (it == m_pLoading->end()) return false;
  // A missing or unusable attribute becomes 0, so such a LINK is still stored, under criterion 0
  // or with settings set 0.
  std::int32_t criterion = ItemNumber(items[0].value).value_or(0);
  std::int32_t settingsSet = ItemNumber(items[1].value).value_or(0);
  it->second->links.insert_or_assign(criterion, settingsSet);
  return true;
}

HRESULT CLinkCriteria::Save() {
  platform::xml::Document document;
  HRESULT hr = document.LoadXml("<SERVICEWORKERS/>");
  if (FAILED(hr)) return hr;
  platform::xml::Node root = document.DocumentElement();
  // One snapshot is held for the whole walk, so a load that publishes meanwhile cannot mix two
  // files in the output. Each failure below returns before document.Save is reached.
  const std::shared_ptr<const ServiceWorkerMap> workers = Snapshot();
  for (const auto& [id, worker] : *workers) {
    platform::xml::Node sw;
    hr = platform::xml::AppendElement(root, "SW", sw);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = SetXMLAttributeInt(&document, sw, "ID", id))) return hr;
    if (FAILED(hr = SetXMLAttribute(&document, sw, "DESCR", worker->description))) return hr;
    for (const auto& [criterion, settingsSet] : worker->links) {
      platform::xml::Node link;
      if (FAILED(hr = platform::xml::AppendElement(sw, "LINK", link))) return hr;
      if (FAILED(hr = SetXMLAttributeInt(&document, link, "CRITERIA_ID", criterion))) return hr;
      if (FAILED(hr = SetXMLAttributeInt(&document, link, "SETTINGS_ID", settingsSet))) return hr;
    }
  }
  return document.Save(GetFilePath());
}

bool CLinkCriteria::FindSettingsSet(const ServiceWorkerMap& workers, std::int32_t serviceWorkerId,
                                    std::int32_t criterionId, std::int32_t& settingsSetId) {
  auto worker = workers.find(serviceWorkerId);
  if (worker == workers.end()) return false;
  auto link = worker->second->links.find(criterionId);
  if (link == worker->second->links.end()) {
    settingsSetId = 0;
    return false;
  }
  settingsSetId = link->second;
  return true;
}

std::string LinkCriteriaPathFromSettingsFolder(const std::string& settingsFolder) {
  std::string folder = settingsFolder;
  if (!folder.empty()) {
    // "/Settings/" is 10 characters, so size - 11 is the last character of the product name and
    // rfind finds the separator before it. "/a/Prod/Settings/" has 17: the search starts at 6,
    // finds 2 and keeps "/a". A shorter folder is searched from its last character.
    std::size_t start = folder.size() >= 11 ? folder.size() - 11 : folder.size() - 1;
    std::size_t at = folder.rfind('\\', start);
    char separator = '\\';
    if (at == std::string::npos) {
      at = folder.rfind('/', start);
      separator = '/';
    }
    if (at != std::string::npos) {
      folder = folder.substr(0, at) + separator + "Common Files" + separator + "Settings" + separator;
    }
  }
  return folder + "LinkCriteriaSettings.xml";
}
