// CQDSettings: reading "SWSettings.xml" into a new model, the lists parsed from it (high-speed,
// banned extensions, direct-access ranges, groups) and the engine INI options of every set.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <utility>

#include "common/Log.h"
#include "common/TextHelpers.h"
#include "extension/settings/CQDSettings.h"
#include "extension/settings/LoadInit.h"
#include "platform/win32/Errors.h"

using platform::com::SafeArray;
using platform::com::SafeArrayPtr;
using platform::com::Variant;
using platform::xml::Document;
using platform::xml::Node;
using namespace settings_model;

namespace {

// The text of a read attribute ("" when it was absent).
std::string TextOf(const CBasicSettings::TAGITEM& item) { return item.value.AsUtf8(); }
// Presence is judged by the variant type and not by the text, since TextOf gives "" for an absent
// attribute as well as for an empty one.
bool IsPresent(const CBasicSettings::TAGITEM& item) { return item.value.vt() == VT_BSTR; }

// The order of the names matters: the record builders below read the list by position, so index 0
// has to be the ID (or NAME) and index 2 the VALUE (or ACTION).
CBasicSettings::ItemList Template(std::initializer_list<const char*> names) {
  CBasicSettings::ItemList items;
  for (const char* name : names) items.emplace_back(name);
  return items;
}

// atoi of a text shorter than 30 characters; 0 for a longer or absent one.
std::int32_t ShortNumber(const CBasicSettings::TAGITEM& item) {
  // atoi stops at the first character that is no digit and never reports an error: "12abc" gives
  // 12, "abc" gives 0.
  const std::string text = TextOf(item);
  return text.size() < 30 ? std::atoi(text.c_str()) : 0;
}

// Takes over the array and hands it to a new holder. A null array gives an empty handle, and an
// array that already has a lock is not locked a second time.
OptionArrayHandle HoldArray(SafeArrayPtr array) {
  if (!array) return OptionArrayHandle();
  if (array->LockCount() == 0) array->Lock();  // held arrays stay locked; the policy unlocks
  return OptionArrayHandle(new CSafeArrayHolder{std::move(array)});
}

// Engine-0 INI path from setting 1: absolute (a leading "/"), or relative to the install
// folder's Engine/ini folder (the settings folder cut before its "/Settings"). Settings files
// written for Windows may use backslashes: a leading one marks a relative path, the others
// become "/". False when a relative root cannot be placed.
bool ResolveIniPath(const std::string& root, const std::string& settingsFolder, std::string& path) {
  // Cleared first, so an empty root succeeds with an empty path: having no INI root set is not a
  // failure.
  path.clear();
  if (root.empty()) return true;
  std::string text = root;
  const bool absolute = text.front() == '/';
  // Has to come before the replacement below, which would turn the leading backslash into a second
  // "/" after the folder. With the settings folder "/opt/app/Settings/", the root "\sub\a.ini"
  // becomes "/opt/app/Engine/ini/sub/a.ini".
  if (!absolute && text.front() == '\\') text.erase(0, 1);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (absolute) {
    path = text;
    return true;
  }
  // Only the search runs on the converted text. The position it finds, that of the first
  // "/Settings", is then used to cut the original folder string.
  const ci_string folder = to_ci_string(settingsFolder);
  const std::size_t cut = folder.find("/Settings");
  if (cut == ci_string::npos) {
    LogPrint("LoadEngineINI settings folder %s has no Settings folder for the relative INI path",
             settingsFolder.c_str());
    return false;
  }
  path = settingsFolder.substr(0, cut) + "/Engine/ini/" + text;
  return true;
}

}  // namespace

// ---- Records from an element's attribute list ----

bool SettingItem::FromTagItems(const CBasicSettings::ItemList& items, SettingItem& out) {
  // An item needs all three slots and an ID. `out` is written only after GetItemInt has succeeded,
  // so on false the caller's record is unchanged.
  if (items.size() < 3 || !IsPresent(items[0])) return false;
  CBasicSettings::ITEM item;
  if (!CBasicSettings::GetItemInt(items, item)) return false;
  out.id = item.id;
  out.descr = item.name;
  out.value = item.value;
  return true;
}

// Never fails: a short list gives a default record, and a missing ACTION counts as 0.
HighSpeedApp HighSpeedApp::FromTagItems(const CBasicSettings::ItemList& items) {
  HighSpeedApp app;
  if (items.size() < 3) return app;
  app.name = TextOf(items[0]);
  app.extension = TextOf(items[1]);
  app.action = IsPresent(items[2]) ? TextToInt(TextOf(items[2])) : 0;
  return app;
}

// An absent ID or ON becomes 0 through ShortNumber, and OnSummaryInfo treats an ON of 0 as "not
// listed".
SummaryInfo SummaryInfo::FromTagItems(const CBasicSettings::ItemList& items) {
  SummaryInfo info;
  if (items.size() < 4) return info;
  info.id = ShortNumber(items[0]);
  info.descr = TextOf(items[1]);
  info.value = TextOf(items[2]);
  info.on = ShortNumber(items[3]);
  return info;
}

// Options 5 = "a" and 9 = "b" give a 2 x 2 array: (0,0) = 5, (0,1) = "a", (1,0) = 9, (1,1) = "b".
// One option gives 1 x 2, three give 3 x 3 with the last column unfilled, and none gives 0 x 0. A
// cell that cannot be stored gives null, and the partly filled array is released.
SafeArrayPtr BuildEngineOptions(const SettingItemMap& options) {
  const ULONG n = static_cast<ULONG>(options.size());
  SafeArrayPtr array = SafeArray::Create2D(VT_VARIANT, n, n == 0 ? 0 : std::max<ULONG>(n, 2));
  if (!array) return nullptr;
  LONG k = 0;
  for (const auto& [id, item] : options) {
    if (FAILED(array->PutElement({k, 0}, Variant::I4(id))) || FAILED(array->PutElement({k, 1}, item.value))) {
      return nullptr;
    }
    ++k;
  }
  return array;
}

// Starts with an empty snapshot instead of null, because the lookups dereference Snapshot()
// without a check.
CQDSettings::CQDSettings() : m_snapshot(std::make_shared<const CQDSettingsSnapshot>()) {}

CQDSettings::CQDSettings(std::shared_ptr<const CQDSettingsSnapshot> snapshot)
    : m_snapshot(snapshot ? std::move(snapshot) : std::make_shared<const CQDSettingsSnapshot>()) {}

CQDSettings::~CQDSettings() = default;

// Works in three stages: the XML handlers fill a local model through m_pLoading, then the groups
// and INI options are derived from that model, and only then is it moved into a snapshot and
// published. Every failure returns before the publishing step.
HRESULT CQDSettings::Load(const std::string& path) {
  std::error_code ec;
  // The overload with an error code does not throw. A path that cannot be examined counts as
  // missing.
  if (path.empty() || !std::filesystem::exists(path, ec)) {
    LogPrint("Load LoadSettings can not find file %s error %d", path.c_str(), static_cast<int>(ERROR_FILE_NOT_FOUND));
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  SetFilePath(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    LogPrint("Invaliud path format %s", path.c_str());
  } else if (m_strSettingsFolder.compare(0, std::string::npos, path, 0, slash + 1) != 0) {
    // Keeps the closing "/": "/srv/Settings/SWSettings.xml" gives "/srv/Settings/". It has to be
    // set before LoadEngineINI runs, which places relative INI paths by it.
    m_strSettingsFolder = path.substr(0, slash + 1);
  }

  // The new model starts with the high-speed lists in force: a file without DEFAULTHIGHSPEED
  // and HIGHSPEED keeps them. Built here alone; readers keep reading the snapshot in force.
  const std::shared_ptr<const CQDSettingsSnapshot> previous = Snapshot();
  Model model;
  model.defaultHighSpeed = previous->GetModel().defaultHighSpeed;
  model.highSpeed = previous->GetModel().highSpeed;
  model.highSpeedMap = previous->GetModel().highSpeedMap;
  // The element handlers get only their container as context, so LoadHighSpeed, OnSetting and
  // CurrentSet reach the rest of the new model through this pointer. It refers to a local variable
  // and must not outlive this call.
  m_pLoading = &model;
  m_nCurrentSet = 0;

  HRESULT hr = S_OK;
  try {
    Document document;
    hr = LoadXMLFile(document, path);
    if (FAILED(hr)) throw hr;
    const Node top = document.Root();
    Node node;
    // Turns a failed query into a thrown HRESULT, which the first catch below turns back into a
    // return code. The one `node` is reused, so each result has to be consumed before the next
    // select.
    auto select = [&](const char* xpath) {
      const HRESULT selected = platform::xml::SelectSingleNode(top, xpath, node);
      if (FAILED(selected)) throw selected;
      return node;
    };
    _functTrans<CQDSettings> onGeneral(this, &CQDSettings::OnGeneralItem, &model.general);
    hr = ReadNodes(document, select("SETTINGS/GENERALSETTINGS"), "ITEM", Template({"ID", "DESCR", "VALUE"}),
                   onGeneral);
    if (FAILED(hr)) throw hr;
    hr = LoadHighSpeed(document, select("SETTINGS/DEFAULTHIGHSPEED"));
    if (FAILED(hr)) throw hr;
    // LoadHighSpeed always fills highSpeed, so the default list is copied out here before
    // HIGHSPEED is read over it. When the file has no HIGHSPEED element, the default list just
    // read also stays as highSpeed.
    model.defaultHighSpeed = model.highSpeed;
    hr = LoadHighSpeed(document, select("SETTINGS/HIGHSPEED"));
    if (FAILED(hr)) throw hr;
    hr = LoadSettingsSets(document, select("SETTINGS"));
    if (FAILED(hr)) throw hr;
  } catch (HRESULT failed) {
    LogPrint("LoadSettings HRESULT exception %x", static_cast<unsigned>(failed));
    hr = failed;
  } catch (const CComError& error) {
    LogPrint("LoadSettings com exception %x", static_cast<unsigned>(error.Error()));
    // An exception that carries a success code still has to fail the load, hence E_FAIL in its
    // place.
    hr = FAILED(error.Error()) ? error.Error() : E_FAIL;
  } catch (...) {
    LogPrint("LoadSettings General exception");
    hr = E_FAIL;
  }
  // Cleared on the success and failure paths alike, before the model is moved away or destroyed.
  m_pLoading = nullptr;
  if (FAILED(hr)) return hr;  // the model in force stays as it was

  // The returned code is not used: an unreadable SID costs only its own group and not the load.
  ReadGroups(model);
  if (m_midLoadHook) m_midLoadHook();
  if (!LoadEngineINI(model)) {
    LogPrint("LoadSettings failed to load the engine INI options; the settings in force stay");
    return E_FAIL;
  }
  // The reload interval follows setting 81 when it is there, else it stays.
  std::int32_t interval = GetInterval();
  // Has to be read before the next statement, which moves the model's contents away.
  const bool hasInterval =
      LookupNumber(model, ID_RELOAD_INTERVAL, interval, SettingsSetId::General(), EngineId::None());
  // From here on new lookups see the new model, while a reader that still holds the previous
  // snapshot keeps it alive through its shared pointer.
  m_snapshot.Store(std::make_shared<const CQDSettingsSnapshot>(std::move(model)));
  StampLastCheck();
  HashFileDate();
  if (hasInterval) SetInterval(interval);
  return hr;
}

// S_FALSE for a missing element leaves the lists in the model untouched and still passes the
// caller's FAILED test.
HRESULT CQDSettings::LoadHighSpeed(Document& document, Node node) {
  if (!node) return S_FALSE;
  std::vector<HighSpeedApp> list;
  _functTrans<CQDSettings> onApp(this, &CQDSettings::OnHighSpeedApp, &list);
  const HRESULT hr = ReadNodes(document, node, "APP", Template({"NAME", "Extension", "ACTION"}), onApp);
  m_pLoading->highSpeed = std::move(list);
  // The map is derived from the list, so it is rebuilt whole; otherwise extensions of the list
  // read before would remain in it. The pieces of one app's extension text share that app's
  // action, and an app without an extension stays in the list only.
  m_pLoading->highSpeedMap.clear();
  for (const HighSpeedApp& app : m_pLoading->highSpeed) {
    if (!app.extension.empty()) SplitString(to_ci_string(app.extension), ";", m_pLoading->highSpeedMap, app.action);
  }
  return hr;
}

// A file without SETTINGS elements to read gives a model with no sets, which is not an error.
HRESULT CQDSettings::LoadSettingsSets(Document& document, Node settings) {
  if (!settings) return S_OK;
  std::vector<Node> nodes;
  HRESULT hr = platform::xml::SelectNodes(settings, "SETTING", nodes);
  if (FAILED(hr)) return hr;
  for (Node node : nodes) {
    ItemList attributes = Template({"ID", "DESCR"});
    ReadAttributes(node, attributes);
    if (!IsPresent(attributes[0])) continue;  // a SETTING without ID is skipped with its children
    // Has to precede ReadEngines, which finds its set through the current id noted here. Two
    // SETTING elements with the same ID share one set, so the second adds to the first.
    SettingsSet& set = OnSetting(TextToInt(TextOf(attributes[0])), TextOf(attributes[1]));

    hr = ReadEngines(document, node);
    if (FAILED(hr)) return hr;

    Node child;
    hr = platform::xml::SelectSingleNode(node, "SUMMARY", child);
    if (FAILED(hr)) return hr;
    _functTrans<CQDSettings> onInfo(this, &CQDSettings::OnSummaryInfo, &set);
    // The context is the whole set here, but the item map itself for the items below. The handlers
    // cast it back from void*, so a wrong pointer would compile and corrupt memory.
    hr = ReadNodes(document, child, "INFO", Template({"ID", "DESCR", "VALUE", "ON"}), onInfo);
    if (FAILED(hr)) return hr;

    hr = platform::xml::SelectSingleNode(node, "ITEMS", child);
    if (FAILED(hr)) return hr;
    _functTrans<CQDSettings> onItem(this, &CQDSettings::OnSetItem, &set.items);
    hr = ReadNodes(document, child, "ITEM", Template({"ID", "DESCR", "VALUE"}), onItem);
    if (FAILED(hr)) return hr;

    // Comes last because both lists are parsed from the items read just above.
    ParseSetLists(set);
  }
  return hr;
}

HRESULT CQDSettings::ReadEngines(Document& document, Node setNode) {
  Node engines;
  HRESULT hr = platform::xml::SelectSingleNode(setNode, "ENGINES", engines);
  if (FAILED(hr) || !engines) return hr;
  std::vector<Node> nodes;
  hr = platform::xml::SelectNodes(engines, "ENGINE", nodes);
  if (FAILED(hr)) return hr;
  SettingsSet& set = CurrentSet();
  for (Node node : nodes) {
    ItemList attributes = Template({"ID", "DESCR"});
    ReadAttributes(node, attributes);
    // Skipping the engine here also skips its measures and options, since LoadEngine is not
    // reached.
    if (!IsPresent(attributes[0])) {
      LogPrint("AddEngine failed to read ID");
      continue;
    }
    if (!IsPresent(attributes[1])) LogPrint("AddEngine failed to read EngineName");
    // AddEngine: a new engine in place of one of the same id; the id joins the file order.
    auto* engine = new EngineSettings();
    engine->id = TextToInt(TextOf(attributes[0]));
    engine->name = TextOf(attributes[1]);
    // The handle in the map owns the engine, and the raw pointer is used only until the end of
    // this pass. A repeated id replaces the earlier engine but is still added to engineOrder, so
    // that list can hold duplicates.
    set.engines[engine->id] = EngineHandle(engine);
    set.engineOrder.push_back(engine->id);
    hr = LoadEngine(document, node, *engine);
    if (FAILED(hr)) return hr;
  }
  return hr;
}

// Fills measures and options from the XML first, then derives the option array and the extension
// set from them. Exceptions end here as failure codes, so ReadEngines only has to test the result.
HRESULT CQDSettings::LoadEngine(Document& document, Node engineNode, EngineSettings& engine) {
  try {
    Node child;
    HRESULT hr = platform::xml::SelectSingleNode(engineNode, "GENERAL", child);
    if (FAILED(hr)) throw hr;
    _functTrans<CQDSettings> onMeasure(this, &CQDSettings::OnEngineMeasure, &engine.measures);
    hr = ReadNodes(document, child, "MEASURE", Template({"ID", "DESCR", "VALUE"}), onMeasure);
    if (FAILED(hr)) throw hr;
    hr = platform::xml::SelectSingleNode(engineNode, "OPTIONS", child);
    if (FAILED(hr)) throw hr;
    _functTrans<CQDSettings> onOption(this, &CQDSettings::OnEngineOption, &engine.options);
    hr = ReadNodes(document, child, "OPTION", Template({"ID", "DESCR", "VALUE"}), onOption);
    if (FAILED(hr)) throw hr;

    // BuildEngineOptions
    SafeArrayPtr array = BuildEngineOptions(engine.options);
    // The builder reports any failure as null, so the exact cause is not known here.
    if (!array) throw E_OUTOFMEMORY;
    engine.optionArray = HoldArray(std::move(array));
    const SettingItem* extensions = FindIn(engine.measures, ID_ENGINE_EXTENSIONS);
    if (extensions != nullptr && extensions->value.vt() == VT_BSTR && extensions->value.AsBstr()) {
      // Every piece that a ";" ends, untrimmed: "doc;docx" gives only doc.
      const std::string text = extensions->value.AsUtf8();
      // "doc;docx;" is cut at 3 and 8 and gives doc and docx; two separators in a row insert an
      // empty extension.
      std::size_t start = 0;
      for (std::size_t end = text.find(';'); end != std::string::npos; end = text.find(';', start)) {
        engine.extensions.insert(to_ci_string(text.substr(start, end - start)));
        start = end + 1;
      }
    }
    return hr;
  } catch (HRESULT failed) {
    LogPrint("LoadEngine HRESULT exception %x", static_cast<unsigned>(failed));
    return FAILED(failed) ? failed : E_FAIL;
  } catch (const CComError& error) {
    LogPrint("LoadEngine com exception %x", static_cast<unsigned>(error.Error()));
    return FAILED(error.Error()) ? error.Error() : E_FAIL;
  } catch (...) {
    LogPrint("LoadEngine General exception");
    return E_FAIL;
  }
}

void CQDSettings::ParseSetLists(SettingsSet& set) {
  // Rebuilt from the set's own items (no fall-back to the general items), so a set whose
  // SETTING element appears twice is not parsed into doubles.
  set.banned.clear();
  set.directAccessRanges.clear();

  const SettingItem* banned = FindIn(set.items, ID_BANNED_EXTENSIONS);
  // Both tests are needed: the type says the value is text, and the pointer test excludes a null
  // string.
  if (banned != nullptr && banned->value.vt() == VT_BSTR && banned->value.AsBstr()) {
    const std::string text = banned->value.AsUtf8();
    if (text.empty()) {
      LogPrint("Empty banned list for criteria ");
    } else {
      SplitString(to_ci_string(text), ";", set.banned);
    }
  }

  const SettingItem* ranges = FindIn(set.items, ID_DIRECT_ACCESS_RANGES);
  if (ranges != nullptr && ranges->value.vt() == VT_BSTR && ranges->value.AsBstr()) {
    const std::string text = ranges->value.AsUtf8();
    if (text.empty()) {
      LogPrint("[CNotificationsHelper::CheckClientIPAgainstDirectAccessIPRange] Direct access IP ranges setting is empty.");
      return;
    }
    // start;end;start;end;... A start without an end is dropped, and an empty end stops.
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = text.find(';', start);
      // Empty pieces are kept so that starts and ends stay paired by position: "a;b;" gives the
      // three tokens a, b and "".
      tokens.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // The size test comes first and guards the access to tokens[i + 1]. "a;b;c" gives one range, a
    // to b; "a;;c;d" gives none, since the empty end stops the loop before c and d.
    for (std::size_t i = 0; i + 1 < tokens.size() && !tokens[i + 1].empty(); i += 2) {
      const IPRange range = NormalizeIPRange({to_ci_string(tokens[i]), to_ci_string(tokens[i + 1])});
      if (range.valid) {
        set.directAccessRanges.push_back(range);
      } else {
        LogPrint("Direct access IP range %s;%s of settings set %d is skipped", tokens[i].c_str(),
                 tokens[i + 1].c_str(), set.id);
      }
    }
  }
}

// Joins the texts of two settings into one list and parses it. The result is 0 when all pieces
// parse, else ERROR_INVALID_SID; the groups that did parse are kept either way.
DWORD CQDSettings::ReadGroups(Model& model) const {
  model.groups.clear();
  std::string groups;
  LookupText(model, ID_GROUP_SIDS, groups, SettingsSetId(0), EngineId(0));
  std::string more;
  if (LookupText(model, ID_MORE_GROUP_SIDS, more, SettingsSetId(0), EngineId(0))) {
    // Without the separator the last SID of the first text and the first of the second would run
    // together: "A" and "B" have to become "A;B".
    if (!groups.empty() && groups.back() != ';') groups += ';';
    groups += more;
  }
  if (groups.empty()) return 0;
  std::vector<std::string> pieces;
  SplitString(groups, ";", pieces);
  DWORD last = 0;
  for (const std::string& piece : pieces) {
    platform::security::Sid sid;
    if (platform::security::Sid::Parse(piece, sid)) {
      model.groups.push_back(sid);
    } else {
      last = ERROR_INVALID_SID;
      LogPrintError(last, "Reading Groups from Global settings got an error %d . This group %s will be ignored",
                    static_cast<int>(last), piece.c_str());
    }
  }
  return last;
}

// Gives engine 0 of every set an option array made of its own options and what the INI reader does
// with them. It needs the sets already read and the settings folder already set.
bool CQDSettings::LoadEngineINI(Model& model) const {
  std::string root;
  LookupText(model, ID_INI_ROOT, root, SettingsSetId::General(), EngineId(0));
  std::string path;
  if (!ResolveIniPath(root, m_strSettingsFolder, path)) return false;
  CLoadInitINI reader;
  reader.SetPath(path);  // a path of 260 characters or more leaves the reader's path empty

  bool ok = true;
  for (auto& [id, setHandle] : model.sets) {
    SettingsSet& set = *setHandle;
    // The reference is to the handle inside the map, so filling it below adds engine 0 to the set.
    // Such an engine has no options of its own and starts from a 0 x 0 array.
    EngineHandle& engine0 = set.engines[0];
    if (!engine0) {
      engine0 = EngineHandle(new EngineSettings());
    }
    // Each set passes its own looked-up value to the reader; -1 is the starting value.
    std::int32_t engine8Option = -1;
    LookupEngineOption(model, kEngine8OptionForIni, engine8Option, EngineId(kEngineForIniOption), SettingsSetId(id));
    // Rebuilt from engine 0's own options every time, so reloads never grow the array.
    SafeArrayPtr array = BuildEngineOptions(engine0->options);
    if (!array) return false;
    const LONG result = reader.Load(array, {{kIniExtraOptionId, Variant::I4(engine8Option)}});
    if (array) engine0->optionArray = HoldArray(std::move(array));
    // One failing set does not stop the others from being read, but it makes the whole result
    // false, and Load then publishes nothing.
    ok = ok && result == 0;
  }
  return ok;
}

// ---- Element handlers ----

bool CQDSettings::OnGeneralItem(ItemList& items, void* context) {
  // Items are stored by id, so a later item with the same id replaces the earlier one. An item
  // without an ID is refused and stores nothing.
  SettingItem item;
  if (!SettingItem::FromTagItems(items, item)) return false;
  (*static_cast<SettingItemMap*>(context))[item.id] = std::move(item);
  return true;
}

// These three share the general handler because their contexts are all a SettingItemMap.
bool CQDSettings::OnSetItem(ItemList& items, void* context) { return OnGeneralItem(items, context); }
bool CQDSettings::OnEngineMeasure(ItemList& items, void* context) { return OnGeneralItem(items, context); }
bool CQDSettings::OnEngineOption(ItemList& items, void* context) { return OnGeneralItem(items, context); }

bool CQDSettings::OnSummaryInfo(ItemList& items, void* context) {
  SummaryInfo info = SummaryInfo::FromTagItems(items);
  auto& summary = static_cast<SettingsSet*>(context)->summary;
  // The last entry for an id wins, even when it switches the entry off. After ids 1 and 2, another
  // 1 with ON = 1 leaves the order 2, 1; with ON = 0 only 2 remains.
  summary.erase(std::remove_if(summary.begin(), summary.end(), [&](const SummaryInfo& s) { return s.id == info.id; }),
                summary.end());
  if (info.on != 0) summary.push_back(std::move(info));
  return true;
}

bool CQDSettings::OnHighSpeedApp(ItemList& items, void* context) {
  static_cast<std::vector<HighSpeedApp>*>(context)->push_back(HighSpeedApp::FromTagItems(items));
  return true;
}

SettingsSet& CQDSettings::OnSetting(std::int32_t id, const std::string& description) {
  m_nCurrentSet = id;
  // Indexing creates an empty handle for a new id, which the test below then fills. For a known id
  // the set is kept and only its description is replaced.
  SettingsSetHandle& handle = m_pLoading->sets[id];
  if (!handle) {
    handle = SettingsSetHandle(new SettingsSet());
    handle->id = id;
  }
  handle->description = description;
  return *handle;
}

SettingsSet& CQDSettings::CurrentSet() {
  SettingsSetHandle& handle = m_pLoading->sets[m_nCurrentSet];
  if (!handle) {
    handle = SettingsSetHandle(new SettingsSet());
    handle->id = m_nCurrentSet;
  }
  return *handle;
}
