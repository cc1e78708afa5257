// Base of every class that owns one XML settings file: the file's path and last-write date, a
// hash text of that date, a reload check that looks at the file's date at most once per
// interval, the reload itself, and the generic element reader (attributes named in a list of
// items are read from each selected element and the filled list is handed to a member
// handler of the derived class). Also the small DOM helpers every settings file uses.
//
// Reload contract (what derived classes and the settings handler rely on):
//  - CheckFileDate flags a change when the file's date differs from the date of the last
//    successful load, later or earlier; it does not remember the new date itself.
//  - Refresh reloads through the derived Load and remembers the file's date only when Load
//    succeeded, so a failed reload is tried again at the next check.
//  - A derived Load that fails must leave the model it had (load into a new model, then
//    replace the old one in one assignment). One that succeeds calls StampLastCheck and then
//    HashFileDate: the load was a look at the file, so the next check waits the interval.
//
// Concurrency: CheckFileDate runs on request threads without a lock; Refresh and Load run
// under the settings handler's reload lock, and readers read a model no load changes any more. The path is set by the
// first Load, before any request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/Variant.h"
#include "platform/win32/Errors.h"
#include "platform/win32/FileTime.h"
#include "platform/win32/Types.h"
#include "platform/xml/XmlDocument.h"

// A failing HRESULT thrown by the element readers (as a COM error would be); the derived
// Load catches it. It never leaves a library.
struct CComError {
  HRESULT hr;
  HRESULT Error() const { return hr; }
};

class CBasicSettings {
 public:
  // One attribute of an element: its name and its value (empty until read; the default
  // value when the list is used as a question).
  struct TAGITEM {
    TAGITEM() = default;
    explicit TAGITEM(const char* attributeName, platform::com::Variant defaultValue = {})
        : name(platform::com::Utf8ToUtf16(attributeName)), value(std::move(defaultValue)) {}
    platform::com::Bstr name;
    platform::com::Variant value;
  };
  using ItemList = std::vector<TAGITEM>;

  // The handler an element's filled item list is handed to.
  struct _functBaseTrans {
    virtual ~_functBaseTrans() = default;
    virtual bool operator()(ItemList& items) = 0;
  };
  // Calls `handler` on `object` with the list and `context`; gives the handler's result.
  template <class T>
  struct _functTrans : _functBaseTrans {
    using Handler = bool (T::*)(ItemList& items, void* context);
    _functTrans(T* object, Handler handler, void* context = nullptr)
        : m_pObject(object), m_pHandler(handler), m_pContext(context) {}
    bool operator()(ItemList& items) override { return (m_pObject->*m_pHandler)(items, m_pContext); }
    T* m_pObject;
    Handler m_pHandler;
    void* m_pContext;
  };

  // Item record filled by GetItemInt from an (id, name, value) list.
  struct ITEM {
    int id = 0;
    platform::com::Bstr name;
    platform::com::Variant value;
  };

  // Item written by SaveItem.
  struct SAVEITEM {
    int id = 0;
    std::string name;
    VARTYPE vt = VT_I4;  // VT_I4 or VT_BSTR; anything else is refused
    int intValue = 0;
    std::string textValue;
  };
  // The three attribute names an item is written with (e.g. "ID", "DESCR", "VALUE").
  struct ATTRNAMES {
    std::string id;
    std::string name;
    std::string value;
  };

  // Monotonic time source of the reload check; tests inject their own.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  CBasicSettings();
  virtual ~CBasicSettings();
  CBasicSettings(const CBasicSettings&) = delete;
  CBasicSettings& operator=(const CBasicSettings&) = delete;

  // Per-node hook: forgets the node; 0.
  virtual HRESULT ReleaseNode(platform::xml::Node& node);
  // Reads the file at `path` (and keeps the path). On failure the model stays as it was.
  virtual HRESULT Load(const std::string& path) = 0;
  // Writes the model back; the base has nothing to write: E_NOTIMPL.
  virtual HRESULT Save();
  // Writes one item of `kind`; the base writes kind 1 through SaveItem and ignores others (0).
  // E_POINTER when the items node or the item is missing.
  virtual HRESULT DipatchSaveItem(platform::xml::Document& document, platform::xml::Node itemsNode,
                                  const ATTRNAMES& names, const SAVEITEM* item, const std::string& elementName,
                                  int kind);

  // Reads the file's date into m_ftLastWrite (kept when the read fails) and recomputes the
  // date hash from it. S_OK or the read's failure.
  HRESULT HashFileDate();
  // Reloads through Load; on success remembers the file's date (read before the load, so a
  // change during the load is seen at the next check) and its hash. Load's result.
  HRESULT Refresh();
  // The same with the model built elsewhere: `load(path)` reads the file into another object,
  // and this one only watches the file. On success this object takes `path` as its file,
  // remembers the date read before the load and counts the load as a look at the file (the
  // next check waits the interval). load's result; on failure nothing here changes.
  HRESULT RefreshThrough(const std::string& path, const std::function<HRESULT(const std::string&)>& load);
  // The reload check: at most once per interval (and never without a path) reads the file's
  // date; `changed` is set (never cleared) when it differs from the last loaded date.
  // 0 also when the interval has not passed; the read's failure otherwise (the check time then
  // stays, so the next call looks again).
  HRESULT CheckFileDate(bool& changed);

  // Reads each listed attribute of `node` into its item, in order, stopping at the first
  // attribute the node lacks (it and the later items keep their values). Always S_OK.
  static HRESULT ReadAttributes(platform::xml::Node node, ItemList& items);
  // For each element `xpath` selects below `parent`: a copy of `itemTemplate` filled by
  // ReadAttributes, handed to `handler` (whose result is not used). An empty template calls no
  // handler. 0 without a parent; a failing select is thrown as CComError.
  HRESULT ReadNodes(platform::xml::Document& document, platform::xml::Node parent, const std::string& xpath,
                    const ItemList& itemTemplate, _functBaseTrans& handler);
  // Two levels: ReadNodes with the outer arguments, and after each outer element's handler,
  // ReadNodes below that element with the inner ones (when an inner XPath and template are given).
  HRESULT ReadNodeTree(platform::xml::Document& document, platform::xml::Node parent, const std::string& outerXPath,
                       const ItemList& outerTemplate, _functBaseTrans& outerHandler, const std::string& innerXPath,
                       const ItemList& innerTemplate, _functBaseTrans& innerHandler);
  // (id, name, value) list into `item`: the id from a VT_I4 or from a text shorter than 30
  // characters (atoi); a longer text gives false and leaves the id. The name is copied when it
  // is a text; the value always. False also for a list of fewer than three items.
  static bool GetItemInt(const ItemList& items, ITEM& item);
  // Appends element `elementName` to `itemsNode` with the id, the name and the value as the
  // three named attributes. A value type other than VT_I4 or VT_BSTR gives E_FAIL (the element
  // stays with its first two attributes). Negative when any step failed.
  HRESULT SaveItem(platform::xml::Document& document, platform::xml::Node itemsNode, const ATTRNAMES& names,
                   const SAVEITEM& item, const std::string& elementName);

  // Extra attributes of a list's wrapper element: (name, text) in the order written.
  using AttributeList = std::vector<std::pair<std::string, std::string>>;
  // The list writer: a wrapper element `wrapperName` appended to `parent` (no wrapper, the
  // parent itself, when the name is empty) with `wrapperAttributes`, then `saveOne(wrapper,
  // record)` for each record in order. The wrapper is written also when it stays empty and is
  // handed back in `wrapperOut` when asked for. Stops at the first failing step and returns
  // its result; S_OK otherwise.
  template <class Records, class SaveOne>
  HRESULT SaveItemList(platform::xml::Document& document, platform::xml::Node parent, const std::string& wrapperName,
                       const AttributeList& wrapperAttributes, const Records& records, SaveOne saveOne,
                       platform::xml::Node* wrapperOut = nullptr) {
    platform::xml::Node wrapper = parent;
    if (!wrapperName.empty()) {
      const HRESULT created = platform::xml::AppendElement(parent, wrapperName, wrapper);
      if (FAILED(created)) return created;
    }
    for (const auto& [name, value] : wrapperAttributes) {
      const HRESULT set = SetWrapperAttribute(document, wrapper, name, value);
      if (FAILED(set)) return set;
    }
    if (wrapperOut != nullptr) *wrapperOut = wrapper;
    for (const auto& record : records) {
      const HRESULT saved = saveOne(wrapper, record);
      if (FAILED(saved)) return saved;
    }
    return S_OK;
  }

  int GetInterval() const { return m_nInterval.load(); }
  void SetInterval(int minutes) { m_nInterval.store(minutes); }
  void SetClock(Clock clock);

  const std::string& GetFilePath() const { return m_strFilePath; }
  // The last-write date of the last successful load (zero before it).
  FILETIME GetLastWrite() const { return UInt64ToFileTime(m_ftLastWrite.load()); }
  const std::string& GetFileDateHash() const { return m_strFileDateHash; }

 protected:
  // Sets the path (not written when unchanged, so readers on other threads see no write).
  void SetFilePath(const std::string& path);
  // SetXMLAttribute for SaveItemList (declared below the class).
  static HRESULT SetWrapperAttribute(platform::xml::Document& document, platform::xml::Node wrapper,
                                     const std::string& name, const std::string& value);
  void SetLastWrite(const FILETIME& ft) { m_ftLastWrite.store(FileTimeToUInt64(ft)); }
  // A derived Load calls this when its load succeeded: the load counts as a look at the file,
  // so the first reload check after it waits the whole interval.
  void StampLastCheck() { m_ftLastCheck.store(m_clock().time_since_epoch().count()); }

  std::string m_strFilePath;
  std::string m_strFileDateHash;

 private:
  static constexpr std::int64_t kNeverChecked = INT64_MIN;

  // The file's last-write time (a FILETIME as one 64-bit value, so the check on request
  // threads reads it whole); zero until the first successful load.
  std::atomic<std::uint64_t> m_ftLastWrite{0};
  // When the file was last looked at: a successful load or a reload check that read its date.
  // Ticks of the monotonic clock (an interval must not jump with the wall clock), not a
  // FILETIME; kNeverChecked at first, so a check before any load looks at once.
  std::atomic<std::int64_t> m_ftLastCheck{kNeverChecked};
  std::atomic<int> m_nInterval{15};
  Clock m_clock;
};

// The file's last-write time (UTC). S_OK, or the open or read error as an HRESULT.
HRESULT GetFileDate(const std::string& path, FILETIME& date);

// A non-null VT_BSTR as UTF-8 text: true. Anything else: false.
bool VariantToString(const platform::com::Variant& value, std::string& text);
// When `vt` is VT_BSTR: the text's leading integer (as _wtoi; a null text leaves `target`),
// true. Other types: false.
bool VariantToInt(int& target, const platform::com::Variant& value, VARTYPE vt);

// Loads `path` into `document` and checks the result (CheckXMLLoad): 0, or the parse error's
// code; a failing load call is returned as it is.
HRESULT LoadXMLFile(platform::xml::Document& document, const std::string& path);
// 0 when the last load succeeded; otherwise reports it (ReportXMLParseError) and returns the
// parse error's code.
HRESULT CheckXMLLoad(const platform::xml::Document& document);
// Sends "Error on line N,position  P in URL reason" to the XML error sink (when one is set)
// and the reason and "Error on line %d, position %d in \"%s\".\n" to the diagnostic stream.
// Always E_FAIL.
HRESULT ReportXMLParseError(const platform::xml::ParseError& error);
// Sets a text attribute; S_FALSE without a document or element; the set's result otherwise.
HRESULT SetXMLAttribute(platform::xml::Document* document, platform::xml::Node element, const std::string& name,
                        const std::string& value);
// The same with an integer written in decimal.
HRESULT SetXMLAttributeInt(platform::xml::Document* document, platform::xml::Node element, const std::string& name,
                           int value);

// Sets attributes of one element in the order of `names` and keeps the first failure: after
// it, later sets are skipped. The record writers of every settings file use it.
class XmlAttributeWriter {
 public:
  XmlAttributeWriter(platform::xml::Document& document, platform::xml::Node element,
                     const std::vector<std::string>& names)
      : document_(document), element_(element), names_(names) {}
  void Text(std::size_t i, std::string_view value);
  void Number(std::size_t i, std::int64_t value);
  // An item's three attributes, named by names 0 to 2: the ID, DESCR, and VALUE as an integer
  // (VT_I4) or a text (VT_BSTR), none when empty: an item read without VALUE reads back the
  // same. An item without DESCR fails with E_FAIL after its ID: reading stops at the first
  // missing attribute, so one read without DESCR lost the VALUE the file may hold, and written
  // back as its ID alone the file would lose it too. Another VALUE type fails with E_FAIL.
  // The one writer of the items of every settings file.
  void Item(std::int32_t id, const platform::com::Bstr& descr, const platform::com::Variant& value);
  void Fail(HRESULT hr) {
    if (SUCCEEDED(hr_)) hr_ = hr;
  }
  HRESULT Result() const { return hr_; }

 private:
  platform::xml::Document& document_;
  platform::xml::Node element_;
  const std::vector<std::string>& names_;
  HRESULT hr_ = S_OK;
};

// The stream the two diagnostic lines of ReportXMLParseError go to (null: standard error);
// its error line goes to LogControl's XML error sink. Tests capture both.
using XmlTextSink = void (*)(const char* text);
void SetXMLDiagnosticStream(XmlTextSink sink);
