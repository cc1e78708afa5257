// CTervalisSettings: writing the model back to "TervalisSettings.xml". The document is built
// whole in memory and written only when every step worked; the file is then replaced through
// a temporary file, so a reader never sees half of it.
#include "common/Log.h"
#include "filter/settings/CTervalisSettings.h"
#include "platform/win32/Errors.h"

using tervalis::JoinItems;
using tervalis::JoinPairs;
using platform::xml::Document;
using platform::xml::Node;

namespace {

const std::vector<std::string> kItemNames = {"ID", "DESCR", "VALUE"};
const std::vector<std::string> kInfoNames = {"Type", "PARAM", "SUBFOLDER", "EXTENSIONS", "PAGE", "SUBPAGE",
                                             "CONTENTTYPES"};
const std::vector<std::string> kPropertyNames = {"ID", "NAME", "TYPE", "GUID", "VALUE"};
const std::vector<std::string> kRedirectNames = {"FROM", "TO"};
constexpr std::size_t kNamesNeeded[] = {0, 3, 7, 5, 2};

// A wrapper that carries only its own attributes (SERVICEWORKER) has no records.
const std::vector<int> kNoRecords;
HRESULT NoRecord(Node, int) { return S_OK; }

}  // namespace

HRESULT CTervalisSettings::DipatchSaveItem(Document& document, Node parent, const std::vector<std::string>& names,
                                           SaveRecord record, const std::string& elementName, int kind) {
  if (kind < kItem || kind > kRedirect) return S_OK;
  const bool hasRecord = std::visit([](auto* p) { return p != nullptr; }, record);
  if (!parent || !hasRecord) {
    LogPrint("CBasicSettings::DipatchSaveItem pItemsNode NULL");
    return E_POINTER;
  }
  if (static_cast<std::size_t>(kind) != record.index() + 1 || names.size() < kNamesNeeded[kind]) return E_INVALIDARG;

  Node element;
  HRESULT hr = platform::xml::AppendElement(parent, elementName, element);
  if (FAILED(hr)) return hr;
  XmlAttributeWriter writer(document, element, names);
  switch (kind) {
    case kItem:
      tervalis::WriteSettingItem(writer, *std::get<0>(record));
      break;
    case kInfo: {
      const UrlRuleInfo& info = *std::get<1>(record);
      writer.Number(0, info.Type);
      writer.Text(1, JoinPairs(info.PARAM));
      writer.Text(2, to_std_string(info.SUBFOLDER));
      writer.Text(3, JoinItems(info.EXTENSIONS));
      writer.Text(4, to_std_string(info.PAGE));
      writer.Text(5, to_std_string(info.SUBPAGE));
      writer.Text(6, JoinItems(info.CONTENTTYPES));
      break;
    }
    case kProperty: {
      const CustomProperty& property = *std::get<2>(record);
      writer.Number(0, static_cast<std::int32_t>(property.ItemID));  // as it was read
      writer.Text(1, property.PropertyName);
      writer.Number(2, property.Type);
      writer.Text(3, property.GUID);
      writer.Text(4, property.Value);
      break;
    }
    default: {
      const Redirection& redirection = *std::get<3>(record);
      writer.Text(0, redirection.first);
      writer.Text(1, redirection.second);
      break;
    }
  }
  return writer.Result();
}

HRESULT CTervalisSettings::SaveRule(Document& document, Node parent, const UrlRule& rule, const std::string& ruleName,
                                    const std::string& infoName) {
  const AttributeList attributes = {{"FOLDER", to_std_string(rule.FOLDER)},
                                    {"FOLDERONLY", rule.FOLDERONLY ? "1" : "0"},
                                    {"Type", std::to_string(rule.Type)},
                                    {"PAGE", to_std_string(rule.PAGE)},
                                    {"SUBPAGE", to_std_string(rule.SUBPAGE)},
                                    {"CONTENTTYPES", JoinItems(rule.CONTENTTYPES)}};
  return SaveItemList(document, parent, ruleName, attributes, rule.infos, [&](Node element, const UrlRuleInfo& info) {
    return DipatchSaveItem(document, element, kInfoNames, &info, infoName, kInfo);
  });
}

HRESULT CTervalisSettings::SaveWorker(Document& document, Node workers, const ServiceWorkerSettings& worker) {
  Node node;
  HRESULT hr = SaveItemList(document, workers, "SERVICEWORKER", {{"ID", std::to_string(worker.ID)}, {"DESCR", worker.DESCR}},
                            kNoRecords, NoRecord, &node);
  if (SUCCEEDED(hr)) {
    hr = SaveItemList(document, node, "", {}, worker.items, [&](Node parent, const auto& entry) {
      return DipatchSaveItem(document, parent, kItemNames, &entry.second, "ITEM", kItem);
    });
  }
  if (SUCCEEDED(hr)) {
    hr = SaveItemList(document, node, "CUSTOMPROPERTIES", {}, worker.properties,
                      [&](Node parent, const CustomProperty& property) {
                        return DipatchSaveItem(document, parent, kPropertyNames, &property, "PROPERTY", kProperty);
                      });
  }
  // SUBSCRIBTIONS is always written; it holds the SUBSCRIBE rules, then the EXCLUDE rules.
  Node subscriptions;
  if (SUCCEEDED(hr)) {
    hr = SaveItemList(
        document, node, "SUBSCRIBTIONS", {}, worker.subscriptions,
        [&](Node parent, const UrlRule& rule) { return SaveRule(document, parent, rule, "SUBSCRIBE", "SEACHINFO"); },
        &subscriptions);
  }
  if (SUCCEEDED(hr)) {
    hr = SaveItemList(document, subscriptions, "", {}, worker.exclusions, [&](Node parent, const UrlRule& rule) {
      return SaveRule(document, parent, rule, "EXCLUDE", "EXCLUDEINFO");
    });
  }
  if (SUCCEEDED(hr)) {
    hr = SaveItemList(document, node, "REDIRECTIONS", {}, worker.redirections,
                      [&](Node parent, const Redirection& redirection) {
                        return DipatchSaveItem(document, parent, kRedirectNames, &redirection, "REDIRECT", kRedirect);
                      });
  }
  return hr;
}

HRESULT CTervalisSettings::Save() {
  const std::string path = GetFilePath();
  if (path.empty()) return E_UNEXPECTED;  // nothing was loaded: there is no file to replace
  Document document;
  Node root;
  HRESULT hr = platform::xml::AppendElement(document.Root(), "SETTINGS", root);
  if (SUCCEEDED(hr)) {
    hr = SaveItemList(document, root, "TERVALISSETTINGS", {}, m_mapItems, [&](Node parent, const auto& entry) {
      return DipatchSaveItem(document, parent, kItemNames, &entry.second, "ITEM", kItem);
    });
  }
  if (SUCCEEDED(hr)) {
    hr = SaveItemList(document, root, "EXCLUSIONS", {}, m_vecExclusions, [&](Node parent, const UrlRule& rule) {
      return SaveRule(document, parent, rule, "EXCLUDE", "EXCLUDEINFO");
    });
  }
  // The workers in ascending ID order; the file order of the last load is not kept.
  if (SUCCEEDED(hr)) {
    hr = SaveItemList(document, root, "SERVICEWORKERS", {}, m_mapServiceWorkers, [&](Node parent, const auto& entry) {
      return SaveWorker(document, parent, *entry.second);
    });
  }
  if (FAILED(hr)) {
    LogPrint("CTervalisSettings::Save failed HR 0x%x; %s is left as it was", static_cast<unsigned>(hr), path.c_str());
    return hr;
  }
  return document.Save(path);
}
