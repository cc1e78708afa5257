// CTervalisSettings: reading "TervalisSettings.xml" into a new model that replaces the one in
// force only when the whole read worked.
#include "filter/settings/CTervalisSettings.h"

#include <filesystem>
#include <initializer_list>
#include <new>
#include <optional>
#include <utility>

#include "common/Log.h"
#include "common/TextHelpers.h"
#include "platform/win32/Errors.h"

using platform::xml::Document;
using platform::xml::Node;
using tervalis::CustomProperty;
using tervalis::ServiceWorkerSettings;
using tervalis::SettingItem;
using tervalis::UrlRule;
using tervalis::UrlRuleInfo;

struct CTervalisSettings::LoadingModel {
  std::vector<std::int32_t> order;
  tervalis::SettingItemMap items;
  std::map<std::int32_t, ServiceWorkerPtr> workers;
  // The worker the children being read belong to: the last SERVICEWORKER with an ID. None
  // before the first one, so the children of a leading SERVICEWORKER without ID are dropped.
  std::optional<std::int32_t> current;
  UrlRuleList exclusions;

  ServiceWorkerSettings* CurrentWorker() {
    if (!current) return nullptr;
    auto it = workers.find(*current);
    return it == workers.end() ? nullptr : it->second.get();
  }
};

namespace {

using ItemList = CBasicSettings::ItemList;

ItemList Template(std::initializer_list<const char*> names) {
  ItemList items;
  for (const char* name : names) items.emplace_back(name);
  return items;
}

// The attribute lists, in the order they are read: reading stops at the first attribute an
// element lacks, so order decides what a partial element keeps.
const ItemList& ItemNames() {
  static const ItemList names = Template({"ID", "DESCR", "VALUE"});
  return names;
}
const ItemList& RuleNames() {
  static const ItemList names = Template({"FOLDER", "FOLDERONLY", "Type", "PAGE", "SUBPAGE", "CONTENTTYPES"});
  return names;
}
const ItemList& InfoNames() {
  static const ItemList names =
      Template({"Type", "PARAM", "SUBFOLDER", "EXTENSIONS", "PAGE", "SUBPAGE", "CONTENTTYPES"});
  return names;
}
const ItemList& WorkerNames() {
  static const ItemList names = Template({"ID", "DESCR"});
  return names;
}
const ItemList& PropertyNames() {
  static const ItemList names = Template({"ID", "NAME", "TYPE", "GUID", "VALUE"});
  return names;
}
const ItemList& RedirectNames() {
  static const ItemList names = Template({"FROM", "TO"});
  return names;
}

bool IsPresent(const CBasicSettings::TAGITEM& item) { return item.value.vt() == VT_BSTR && item.value.AsBstr(); }
std::string TextOf(const CBasicSettings::TAGITEM& item) { return item.value.AsUtf8(); }
// _wtoi's reading: leading decimal digits, 0 for anything else; clamped to 32 bits.
std::int32_t NumberOf(const CBasicSettings::TAGITEM& item) {
  if (item.value.vt() == VT_I4) return item.value.AsI4();
  return SaturatingToInt(TextOf(item));
}
void SplitList(const CBasicSettings::TAGITEM& item, std::vector<ci_string>& out) {
  if (IsPresent(item)) SplitString(to_ci_string(TextOf(item)), ";", out);
}

UrlRule BuildRule(const ItemList& a) {
  UrlRule rule;
  if (IsPresent(a[0])) rule.FOLDER = to_ci_string(TextOf(a[0]));
  if (IsPresent(a[1])) rule.FOLDERONLY = NumberOf(a[1]) == 1;
  if (IsPresent(a[2])) rule.Type = NumberOf(a[2]);
  if (IsPresent(a[3])) rule.PAGE = to_ci_string(TextOf(a[3]));
  if (IsPresent(a[4])) rule.SUBPAGE = to_ci_string(TextOf(a[4]));
  SplitList(a[5], rule.CONTENTTYPES);
  return rule;
}

UrlRuleInfo BuildInfo(const ItemList& a) {
  UrlRuleInfo info;
  if (IsPresent(a[0])) info.Type = NumberOf(a[0]);
  if (IsPresent(a[1])) SplitToMap(to_ci_string(TextOf(a[1])), ";", info.PARAM, SplitNameValue{});
  if (IsPresent(a[2])) info.SUBFOLDER = to_ci_string(TextOf(a[2]));
  SplitList(a[3], info.EXTENSIONS);
  if (IsPresent(a[4])) info.PAGE = to_ci_string(TextOf(a[4]));
  if (IsPresent(a[5])) info.SUBPAGE = to_ci_string(TextOf(a[5]));
  SplitList(a[6], info.CONTENTTYPES);
  return info;
}

// Hands an element's attribute list to a lambda (the readers below keep their state in the
// model they capture).
template <class F>
struct Reader : CBasicSettings::_functBaseTrans {
  explicit Reader(F f) : f_(std::move(f)) {}
  bool operator()(ItemList& items) override {
    f_(items);
    return true;
  }
  F f_;
};
template <class F>
Reader<F> MakeReader(F f) {
  return Reader<F>(std::move(f));
}

// The first child `name` of `node` (empty when none); a failing select is thrown.
Node FirstChild(Node node, const char* name) {
  Node child;
  const HRESULT hr = platform::xml::SelectSingleNode(node, name, child);
  if (FAILED(hr)) throw CComError{hr};
  return child;
}

}  // namespace

CTervalisSettings::CTervalisSettings() = default;
CTervalisSettings::~CTervalisSettings() = default;

HRESULT CTervalisSettings::Load(const std::string& path) {
  SetFilePath(path);
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) {
    LogPrint("Load LoadSettings can not find file %s error %d", path.c_str(), static_cast<int>(ERROR_FILE_NOT_FOUND));
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }

  LoadingModel model;
  HRESULT hr = S_OK;
  try {
    Document document;
    hr = LoadXMLFile(document, path);
    if (FAILED(hr)) throw hr;
    const Node top = document.Root();
    auto section = [&](const char* xpath) {
      Node node;
      hr = platform::xml::SelectSingleNode(top, xpath, node);
      if (FAILED(hr)) throw hr;
      return node;
    };

    Node general = section("SETTINGS/TERVALISSETTINGS");
    auto onItem = MakeReader([&](ItemList& items) {
      SettingItem item;
      if (SettingItem::FromTagItems(items, item)) model.items[item.ID] = std::move(item);
    });
    ReadNodes(document, general, "ITEM", ItemNames(), onItem);

    ReadRules(document, section("SETTINGS/EXCLUSIONS"), "EXCLUDE", "EXCLUDEINFO", &model.exclusions);

    // The last section decides the normal result: S_FALSE when the file has no workers.
    Node workers = section("SETTINGS/SERVICEWORKERS");
    ReadServiceWorkers(document, workers, model);
  } catch (HRESULT failed) {
    LogPrintError(static_cast<DWORD>(failed), "LoadTervalisSettings HRESULT exception %x", static_cast<unsigned>(failed));
    hr = FAILED(failed) ? failed : E_FAIL;
  } catch (const CComError& error) {
    LogPrintError(static_cast<DWORD>(error.Error()), "LoadTervalisSettings com exception %x",
                  static_cast<unsigned>(error.Error()));
    hr = FAILED(error.Error()) ? error.Error() : E_FAIL;
  } catch (const std::bad_alloc&) {
    LogPrintError(static_cast<DWORD>(E_OUTOFMEMORY), "LoadTervalisSettings com exception %x",
                  static_cast<unsigned>(E_OUTOFMEMORY));
    hr = E_OUTOFMEMORY;
  } catch (...) {
    LogPrint("LoadTervalisSettings General exception");
    hr = E_FAIL;
  }
  if (FAILED(hr)) return hr;  // the model in force stays as it was

  m_mapItems = std::move(model.items);
  m_mapServiceWorkers = std::move(model.workers);
  m_vecWorkerOrder = std::move(model.order);
  m_vecExclusions = std::move(model.exclusions);
  StampLastCheck();
  HashFileDate();
  GetDefaultCustomProperties();
  MergeRedirections();
  return hr;
}

HRESULT CTervalisSettings::ReadServiceWorkers(Document& document, Node parent, LoadingModel& model) {
  if (!parent) return S_OK;
  std::vector<Node> nodes;
  const HRESULT hr = platform::xml::SelectNodes(parent, "SERVICEWORKER", nodes);
  if (FAILED(hr)) throw CComError{hr};
  auto onItem = MakeReader([&](ItemList& items) {
    SettingItem item;
    ServiceWorkerSettings* worker = model.CurrentWorker();
    if (worker != nullptr && SettingItem::FromTagItems(items, item)) worker->items[item.ID] = std::move(item);
  });
  for (Node node : nodes) {
    ItemList attributes = WorkerNames();
    ReadAttributes(node, attributes);
    // Without an ID the element starts no worker: its children feed the current one.
    if (IsPresent(attributes[0])) {
      const std::int32_t id = NumberOf(attributes[0]);
      auto [it, added] = model.workers.try_emplace(id);
      if (added) {
        it->second = std::make_shared<ServiceWorkerSettings>();
        it->second->ID = id;
        model.order.push_back(id);
      }
      if (added || IsPresent(attributes[1])) it->second->DESCR = TextOf(attributes[1]);
      model.current = id;
    }
    ReadNodes(document, node, "ITEM", ItemNames(), onItem);
    LoadServiceWorkerDetails(document, node, &model);
  }
  return S_OK;
}

void CTervalisSettings::ReadRules(Document& document, Node parent, const char* ruleName, const char* infoName,
                                  UrlRuleList* rules) {
  if (!parent) return;
  std::vector<Node> nodes;
  const HRESULT hr = platform::xml::SelectNodes(parent, ruleName, nodes);
  if (FAILED(hr)) throw CComError{hr};
  auto onInfo = MakeReader([&](ItemList& items) {
    if (rules != nullptr) rules->back().infos.push_back(BuildInfo(items));
  });
  for (Node node : nodes) {
    ItemList attributes = RuleNames();
    ReadAttributes(node, attributes);
    if (rules != nullptr) rules->push_back(BuildRule(attributes));
    ReadNodes(document, node, infoName, InfoNames(), onInfo);
  }
}

HRESULT CTervalisSettings::LoadServiceWorkerDetails(Document& document, Node node, void* context) {
  if (!node || context == nullptr) return E_POINTER;
  // The details belong to the current worker; without one they are read and dropped.
  ServiceWorkerSettings* worker = static_cast<LoadingModel*>(context)->CurrentWorker();

  auto onProperty = MakeReader([&](ItemList& a) {
    if (worker == nullptr) return;
    CustomProperty property;
    property.SWID = static_cast<std::uint32_t>(worker->ID);
    property.ItemID = static_cast<std::uint32_t>(NumberOf(a[0]));
    property.PropertyName = TextOf(a[1]);
    property.Type = NumberOf(a[2]);
    property.GUID = TextOf(a[3]);
    property.Value = TextOf(a[4]);
    worker->properties.push_back(std::move(property));
  });
  ReadNodes(document, FirstChild(node, "CUSTOMPROPERTIES"), "PROPERTY", PropertyNames(), onProperty);

  Node subscriptions = FirstChild(node, "SUBSCRIBTIONS");
  ReadRules(document, subscriptions, "SUBSCRIBE", "SEACHINFO", worker ? &worker->subscriptions : nullptr);
  ReadRules(document, subscriptions, "EXCLUDE", "EXCLUDEINFO", worker ? &worker->exclusions : nullptr);

  auto onRedirect = MakeReader([&](ItemList& a) {
    if (worker == nullptr) return;
    // An empty FROM would be found in every URL and rewrite them all.
    if (TextOf(a[0]).empty()) {
      LogPrint("LoadTervalisSettings ignores a REDIRECT without FROM for SW %d", worker->ID);
      return;
    }
    worker->redirections.emplace_back(TextOf(a[0]), TextOf(a[1]));
  });
  ReadNodes(document, FirstChild(node, "REDIRECTIONS"), "REDIRECT", RedirectNames(), onRedirect);
  return subscriptions ? S_OK : S_FALSE;
}
