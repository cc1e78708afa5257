// CQDSettings: writing the model back to "SWSettings.xml". The document is built whole in
// memory and written only when every step worked; the file is then replaced through a
// temporary file, so a reader never sees half of it.
#include "common/Log.h"
#include "extension/settings/CQDSettings.h"
#include "platform/win32/Errors.h"

using platform::xml::Document;
using platform::xml::Node;

namespace {

// Records are written by position, so these names must keep the order that the Save functions
// below number them by and that the reading templates use.
const std::vector<std::string> kItemNames = {"ID", "DESCR", "VALUE"};
const std::vector<std::string> kAppNames = {"NAME", "Extension", "ACTION"};
const std::vector<std::string> kInfoNames = {"ID", "DESCR", "VALUE", "ON"};

// A wrapper that carries only its own attributes (SETTING, ENGINE) has no records.
const std::vector<int> kNoRecords;
// Fills the callback parameter for the wrappers written with kNoRecords; the element itself and
// its attributes are all that is wanted there.
HRESULT NoRecord(Node, int) { return S_OK; }

}  // namespace

// All checks on the arguments come before the element is appended, so a refused call leaves
// `parent` without a half-made child.
HRESULT CQDSettings::DipatchSaveItem(Document& document, Node parent, const std::vector<std::string>& names,
                                     SaveRecord record, const std::string& elementName, int kind) {
  const bool hasRecord = std::visit([](auto* p) { return p != nullptr; }, record);
  // Tested before the pointers, so an unknown kind gives S_OK even with a null parent or record.
  if (kind < 1 || kind > 3) return S_OK;
  if (!parent || !hasRecord) {
    LogPrint("CBasicSettings::DipatchSaveItem pItemsNode NULL");
    return E_POINTER;
  }
  // The variant index is one below the kind: a SummaryInfo has index 2 and needs kind 3. This
  // match is what keeps the std::get calls below from throwing.
  if (static_cast<std::size_t>(kind) != record.index() + 1) return E_INVALIDARG;
  const std::size_t needed = kind == 3 ? 4 : 3;
  if (names.size() < needed) return E_INVALIDARG;

  Node element;
  HRESULT hr = platform::xml::AppendElement(parent, elementName, element);
  if (FAILED(hr)) return hr;
  switch (kind) {
    case 1:
      return SaveSettingItem(document, element, names, *std::get<0>(record));
    case 2:
      return SaveHighSpeedApp(document, element, names, *std::get<1>(record));
    // Only kind 3 can arrive here, since other values returned earlier.
    default:
      return SaveSummaryInfo(document, element, names, *std::get<2>(record));
  }
}

HRESULT CQDSettings::SaveSettingItem(Document& document, Node element, const std::vector<std::string>& names,
                                     const SettingItem& item) {
  XmlAttributeWriter writer(document, element, names);
  // One call covers all three attributes because the value is a variant: the writer has to pick
  // the form by its type, unlike the typed fields of the other two records.
  writer.Item(item.id, item.descr, item.value);
  return writer.Result();
}

HRESULT CQDSettings::SaveHighSpeedApp(Document& document, Node element, const std::vector<std::string>& names,
                                      const HighSpeedApp& app) {
  XmlAttributeWriter writer(document, element, names);
  // The first argument is the position in `names`, so 0 stands for NAME, 1 for Extension and 2 for
  // ACTION when called with kAppNames.
  writer.Text(0, app.name);
  writer.Text(1, app.extension);
  writer.Number(2, app.action);
  return writer.Result();
}

HRESULT CQDSettings::SaveSummaryInfo(Document& document, Node element, const std::vector<std::string>& names,
                                     const SummaryInfo& info) {
  XmlAttributeWriter writer(document, element, names);
  writer.Number(0, info.id);
  writer.Text(1, info.descr);
  writer.Text(2, info.value);
  writer.Number(3, info.on);
  return writer.Result();
}

HRESULT CQDSettings::SaveItems(Document& document, Node parent, const std::string& wrapperName,
                               const SettingItemMap& items, const std::string& elementName) {
  // The record is passed as a pointer into the map that is being written, so `items` has to stay
  // alive and unchanged during the call. Save ensures this by holding its snapshot.
  return SaveItemList(document, parent, wrapperName, {}, items, [&](Node wrapper, const auto& entry) {
    return DipatchSaveItem(document, wrapper, kItemNames, &entry.second, elementName, 1);
  });
}

HRESULT CQDSettings::SaveEngine(Document& document, Node engines, const EngineSettings& engine) {
  Node engineNode;
  // The wrapper is made first and its node handed back through the last argument, because GENERAL
  // and OPTIONS have to be appended beneath it. The option array and the extension set are not
  // written: LoadEngine derives both again from these two lists.
  HRESULT hr = SaveItemList(document, engines, "ENGINE", {{"ID", std::to_string(engine.id)}, {"DESCR", engine.name}},
                            kNoRecords, NoRecord, &engineNode);
  if (SUCCEEDED(hr)) hr = SaveItems(document, engineNode, "GENERAL", engine.measures, "MEASURE");
  if (SUCCEEDED(hr)) hr = SaveItems(document, engineNode, "OPTIONS", engine.options, "OPTION");
  return hr;
}

HRESULT CQDSettings::SaveEngines(Document& document, Node setNode, const SettingsSet& set) {
  // The engines in file order; an id that appeared twice is written twice. Engine 0 added for
  // the INI options is not in the order and is not written.
  return SaveItemList(document, setNode, "ENGINES", {}, set.engineOrder, [&](Node engines, std::int32_t id) {
    const auto it = set.engines.find(id);
    // An id in the order without an engine in the map is passed over and does not fail the save.
    return it == set.engines.end() ? S_OK : SaveEngine(document, engines, *it->second);
  });
}

// Writes the element with its attributes, then the engines, items and summary beneath it. The
// banned extensions and direct-access ranges have no elements of their own, since ParseSetLists
// rebuilds them from the items at the next load.
HRESULT CQDSettings::SaveSettingsSet(Document& document, Node root, const SettingsSet& set) {
  Node setNode;
  HRESULT hr = SaveItemList(document, root, "SETTING", {{"ID", std::to_string(set.id)}, {"DESCR", set.description}},
                            kNoRecords, NoRecord, &setNode);
  if (SUCCEEDED(hr)) hr = SaveEngines(document, setNode, set);
  if (SUCCEEDED(hr)) hr = SaveItems(document, setNode, "ITEMS", set.items, "ITEM");
  if (SUCCEEDED(hr)) {
    hr = SaveItemList(document, setNode, "SUMMARY", {}, set.summary, [&](Node summary, const SummaryInfo& info) {
      return DipatchSaveItem(document, summary, kInfoNames, &info, "INFO", 3);
    });
  }
  return hr;
}

HRESULT CQDSettings::Save() {
  const std::string path = GetFilePath();
  if (path.empty()) return E_UNEXPECTED;  // nothing was loaded: there is no file to replace
  Document document;
  Node root;
  HRESULT hr = platform::xml::AppendElement(document.Root(), "SETTINGS", root);
  // One snapshot for the whole write, so a file of one load is written even when another
  // load publishes meanwhile.
  const std::shared_ptr<const CQDSettingsSnapshot> snapshot = Snapshot();
  const Model& model = snapshot->GetModel();
  if (SUCCEEDED(hr)) hr = SaveItems(document, root, "GENERALSETTINGS", model.general, "ITEM");
  // Both lists have the same record form and differ only in the wrapper's name. highSpeedMap is
  // not written, because LoadHighSpeed rebuilds it from the list.
  auto saveApps = [&](const char* wrapper, const std::vector<HighSpeedApp>& apps) {
    return SaveItemList(document, root, wrapper, {}, apps, [&](Node list, const HighSpeedApp& app) {
      return DipatchSaveItem(document, list, kAppNames, &app, "APP", 2);
    });
  };
  if (SUCCEEDED(hr)) hr = saveApps("DEFAULTHIGHSPEED", model.defaultHighSpeed);
  if (SUCCEEDED(hr)) hr = saveApps("HIGHSPEED", model.highSpeed);
  // The result is tested before each pass, so the first set that fails ends the loop and its code
  // reaches the check below.
  for (auto s = model.sets.begin(); SUCCEEDED(hr) && s != model.sets.end(); ++s) {
    hr = SaveSettingsSet(document, root, *s->second);
  }
  // The file has not been touched up to this point, since everything so far went into the document
  // in memory.
  if (FAILED(hr)) {
    LogPrint("CQDSettings::Save failed HR 0x%x; %s is left as it was", static_cast<unsigned>(hr), path.c_str());
    return hr;
  }
  return document.Save(path);
}
