/*
 * Loads settings from an XML file, notices when the file's date changes, and writes items back as
 * XML attributes. CheckFileDate compares the file's date with the kept one at most once per
 * interval, and RefreshThrough replaces the kept date only after a successful load. ReadNodes and
 * ReadNodeTree select nodes by XPath, fill a fresh copy of an item template from each node's
 * attributes and pass it to a handler. Failures travel as HRESULTs, except that these two readers
 * throw CComError when a selection or attribute read fails.
 */
#include "common/CBasicSettings.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/Log.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

using platform::com::Bstr;
using platform::com::Variant;
using platform::xml::Document;
using platform::xml::Node;

namespace {

std::atomic<XmlTextSink> g_xmlDiagnostic{nullptr};

void Diagnostic(const char* text) {
  XmlTextSink sink = g_xmlDiagnostic.load();
  if (sink != nullptr) {
    sink(text);
  } else {
    std::fputs(text, stderr);
  }
}

// The product's text hash: h = h * 33 + byte (signed), modulo 2^32.
std::string HashText(const std::string& text) {
  // For "ab" this gives 97, then 97 * 33 + 98 = 3299. The cast through signed char makes bytes
  // above 127 count as negative on every platform, whatever the signedness of plain char.
  std::uint32_t h = 0;
  for (char c : text) h = h * 33u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
  return std::to_string(h);
}

}  // namespace

void SetXMLDiagnosticStream(XmlTextSink sink) { g_xmlDiagnostic.store(sink); }

CBasicSettings::CBasicSettings() : m_clock([] { return std::chrono::steady_clock::now(); }) {}

CBasicSettings::~CBasicSettings() = default;

// Empties the caller's handle only; nothing is removed from the document here.
HRESULT CBasicSettings::ReleaseNode(Node& node) {
  node = Node();
  return S_OK;
}

HRESULT CBasicSettings::Save() { return E_NOTIMPL; }

HRESULT CBasicSettings::DipatchSaveItem(Document& document, Node itemsNode, const ATTRNAMES& names,
                                        const SAVEITEM* item, const std::string& elementName, int kind) {
  // Tested before the null checks, so another kind succeeds without writing even when the node or
  // item is missing.
  if (kind != 1) return S_OK;
  if (!itemsNode || item == nullptr) {
    LogPrint("CBasicSettings::DipatchSaveItem pItemsNode NULL");
    return E_POINTER;
  }
  return SaveItem(document, itemsNode, names, *item, elementName);
}

HRESULT CBasicSettings::SetWrapperAttribute(Document& document, Node wrapper, const std::string& name,
                                            const std::string& value) {
  return SetXMLAttribute(&document, wrapper, name, value);
}

void CBasicSettings::SetClock(Clock clock) {
  // CheckFileDate calls m_clock without testing it, so an empty function is replaced by the steady
  // clock.
  m_clock = clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); });
}

void CBasicSettings::SetFilePath(const std::string& path) {
  if (m_strFilePath != path) m_strFilePath = path;
}

// Hashes the kept date as "low_high", for example "5_7". When the file's date can't be read, the
// previous date stays and is hashed again, so hash and date still agree, and the failure is
// returned.
HRESULT CBasicSettings::HashFileDate() {
  FILETIME date;
  HRESULT hr = GetFileDate(m_strFilePath, date);
  if (SUCCEEDED(hr)) {
    SetLastWrite(date);
  } else {
    LogPrintError(static_cast<DWORD>(hr), "CBasicSettings::HashFileDate failed to read filedate %s. HR 0x%x",
                  m_strFilePath.c_str(), static_cast<unsigned>(hr));
  }
  FILETIME kept = GetLastWrite();
  m_strFileDateHash = HashText(std::to_string(kept.dwLowDateTime) + "_" + std::to_string(kept.dwHighDateTime));
  return hr;
}

HRESULT CBasicSettings::Refresh() {
  return RefreshThrough(m_strFilePath, [this](const std::string& path) { return Load(path); });
}

HRESULT CBasicSettings::RefreshThrough(const std::string& path,
                                       const std::function<HRESULT(const std::string&)>& load) {
  // Read before the load on purpose: if the file is rewritten while loading, its new date differs
  // from the stored one and the next due check reports it. A date read afterwards would hide that
  // change.
  FILETIME before;
  HRESULT dateResult = GetFileDate(path, before);
  HRESULT hr = load(path);
  if (FAILED(hr)) {
    // The old model and its date stay: the next check sees the change again and retries.
    LogPrintError(static_cast<DWORD>(hr), "Refresh failed to load %s HR= 0x%x", path.c_str(),
                  static_cast<unsigned>(hr));
    return hr;
  }
  SetFilePath(path);
  StampLastCheck();
  if (SUCCEEDED(dateResult)) {
    SetLastWrite(before);
    m_strFileDateHash =
        HashText(std::to_string(before.dwLowDateTime) + "_" + std::to_string(before.dwHighDateTime));
  } else {
    // The load worked although the earlier date read failed, so the date is tried once more; a
    // second failure keeps the old one.
    HashFileDate();
  }
  return hr;
}

// Sets changed to true but never to false, so the caller must initialise it. The new date is not
// stored here: until a refresh succeeds, every due check reports the change again.
HRESULT CBasicSettings::CheckFileDate(bool& changed) {
  const std::int64_t now = m_clock().time_since_epoch().count();
  const std::int64_t last = m_ftLastCheck.load();
  if (m_strFilePath.empty()) return S_OK;
  if (last != kNeverChecked) {
    auto elapsed = std::chrono::steady_clock::duration(now - last);
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count();
    // A clock that went backwards (only possible with an injected one) counts as no time.
    if (minutes < m_nInterval.load()) return S_OK;
  }
  FILETIME date;
  HRESULT hr = GetFileDate(m_strFilePath, date);
  if (FAILED(hr)) {
    LogPrintError(static_cast<DWORD>(hr), "GetFileDate %s", m_strFilePath.c_str());
    // Returns without stamping the check time, so the next call tries again at once instead of
    // waiting out the interval.
    return hr;
  }
  FILETIME previous = GetLastWrite();
  // Any difference counts, so a file replaced by an older copy is reported too.
  if (CompareFileTime(date, previous) != 0) {
    changed = true;
    SYSTEMTIME s{};
    SYSTEMTIME p{};
    FileTimeToSystemTime(date, s);
    FileTimeToSystemTime(previous, p);
    std::string text = "Reload Settings " + m_strFilePath;
    LogPrint("%s. Curent LastModifiedDate %d.%d.%d - %d:%d:%d:%d Interval: %d minutes", text.c_str(), s.wDay,
             s.wMonth, s.wYear, s.wHour, s.wMinute, s.wSecond, s.wMilliseconds, m_nInterval.load());
    LogPrint("Previous LastModifiedDate %d.%d.%d - %d:%d:%d:%d", p.wDay, p.wMonth, p.wYear, p.wHour, p.wMinute,
             p.wSecond, p.wMilliseconds);
  }
  m_ftLastCheck.store(now);
  return S_OK;
}

// Fills items in template order and stops at the first one whose name is empty or whose attribute
// is missing. With a template of ID, NAME, VALUE and a node lacking NAME, only ID is filled; VALUE
// keeps its template content even if the node has it.
HRESULT CBasicSettings::ReadAttributes(Node node, ItemList& items) {
  if (!node) return S_OK;
  if (!node.first_attribute()) return S_OK;
  for (TAGITEM& item : items) {
    std::string name = item.name ? platform::com::Utf16ToUtf8(*item.name) : std::string();
    platform::xml::Attribute attribute = node.attribute(name.c_str());
    if (name.empty() || !attribute) break;
    // Values are stored as strings whatever they hold, which is why GetItemInt parses a text id.
    item.value = Variant::StrUtf8(attribute.value());
  }
  return S_OK;
}

HRESULT CBasicSettings::ReadNodes(Document& document, Node parent, const std::string& xpath,
                                  const ItemList& itemTemplate, _functBaseTrans& handler) {
  (void)document;
  if (!parent) return S_OK;
  std::vector<Node> nodes;
  HRESULT hr = platform::xml::SelectNodes(parent, xpath, nodes);
  if (FAILED(hr)) throw CComError{hr};
  for (Node node : nodes) {
    if (!node || itemTemplate.empty()) continue;
    // A fresh copy for each node keeps values from the previous node out of items this node leaves
    // unfilled.
    ItemList copy = itemTemplate;
    hr = ReadAttributes(node, copy);
    if (FAILED(hr)) throw CComError{hr};
    handler(copy);
    ReleaseNode(node);
  }
  return hr;
}

HRESULT CBasicSettings::ReadNodeTree(Document& document, Node parent, const std::string& outerXPath,
                                     const ItemList& outerTemplate, _functBaseTrans& outerHandler,
                                     const std::string& innerXPath, const ItemList& innerTemplate,
                                     _functBaseTrans& innerHandler) {
  if (!parent) return S_OK;
  std::vector<Node> nodes;
  HRESULT hr = platform::xml::SelectNodes(parent, outerXPath, nodes);
  if (FAILED(hr)) throw CComError{hr};
  for (Node node : nodes) {
    if (!node || outerTemplate.empty()) continue;
    ItemList copy = outerTemplate;
    hr = ReadAttributes(node, copy);
    if (FAILED(hr)) throw CComError{hr};
    // The outer handler runs before the inner nodes are read, so inner handler calls follow the
    // call for the node that contains them.
    outerHandler(copy);
    if (!innerXPath.empty() && !innerTemplate.empty()) {
      hr = ReadNodes(document, node, innerXPath, innerTemplate, innerHandler);
    }
    ReleaseNode(node);
  }
  return hr;
}

// Items are taken by position: id, name, value. Fewer than three return false with item untouched.
bool CBasicSettings::GetItemInt(const ItemList& items, ITEM& item) {
  if (items.size() < 3) return false;
  bool result = true;
  const Variant& id = items[0].value;
  if (id.vt() == VT_BSTR) {
    std::string text = id.AsUtf8();
    // A text of 30 or more characters leaves item.id as it was and makes the result false, yet
    // name and value are still filled in. Shorter text goes through atoi, so "12abc" gives 12 and
    // "abc" gives 0.
    if (text.size() < 30) {
      item.id = std::atoi(text.c_str());
    } else {
      result = false;
    }
  } else if (id.vt() == VT_I4) {
    item.id = id.AsI4();
  }
  if (items[1].value.vt() == VT_BSTR) item.name = items[1].value.AsBstr();
  item.value = items[2].value.DeepCopy();
  return result;
}

// The element is appended first, so a later failure, including an unsupported vt, returns an error
// with the element already in the document.
HRESULT CBasicSettings::SaveItem(Document& document, Node itemsNode, const ATTRNAMES& names, const SAVEITEM& item,
                                 const std::string& elementName) {
  Node element;
  HRESULT hr = platform::xml::AppendElement(itemsNode, elementName, element);
  if (FAILED(hr)) return hr;
  HRESULT first = SetXMLAttributeInt(&document, element, names.id, item.id);
  HRESULT second = SetXMLAttribute(&document, element, names.name, item.name);
  HRESULT third = S_OK;
  if (item.vt == VT_I4) {
    third = SetXMLAttributeInt(&document, element, names.value, item.intValue);
  } else if (item.vt == VT_BSTR) {
    third = SetXMLAttribute(&document, element, names.value, item.textValue);
  } else {
    return E_FAIL;
  }
  // All three writes have been attempted by now; the earliest failure is the one returned.
  for (HRESULT step : {first, second, third}) {
    if (FAILED(step)) return step;
  }
  return S_OK;
}

// Writes date only on success; on failure the caller's variable is left alone.
HRESULT GetFileDate(const std::string& path, FILETIME& date) {
  namespace fs = std::filesystem;
  if (path.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  {
    // Opened for reading first, as the date is only trusted for a file we may read.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
      // Stream opening need not set errno, so a zero is reported as a missing file rather than as
      // success.
      int err = errno != 0 ? errno : ENOENT;
      return HRESULT_FROM_WIN32(Win32ErrorFromErrno(err));
    }
  }
  std::error_code ec;
  // Some systems let a directory be opened as a stream, so the probe above can't rule one out.
  if (fs::is_directory(path, ec)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  fs::file_time_type written = fs::last_write_time(path, ec);
  if (ec) return HRESULT_FROM_WIN32(Win32ErrorFromErrno(ec.value()));
  // The file clock's epoch is up to the library, so the time is moved to the system clock before
  // becoming a FILETIME.
  auto utc = std::chrono::file_clock::to_sys(written);
  date = platform::win32::ToFileTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(utc));
  return S_OK;
}

// A non-string or null string returns false and leaves text unchanged.
bool VariantToString(const Variant& value, std::string& text) {
  if (value.vt() != VT_BSTR || !value.AsBstr()) return false;
  text = platform::com::Utf16ToUtf8(*value.AsBstr());
  return true;
}

// The result tells whether vt is supported, not whether target was set: with VT_BSTR and a value
// that holds no string, it returns true and target keeps its content.
bool VariantToInt(int& target, const Variant& value, VARTYPE vt) {
  if (vt != VT_BSTR) return false;
  if (value.vt() == VT_BSTR && value.AsBstr()) {
    std::string text = platform::com::Utf16ToUtf8(*value.AsBstr());
    errno = 0;
    long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    // Out-of-range numbers are clamped: "3000000000" becomes 2147483647. Text without leading
    // digits gives 0, and "42px" gives 42.
    if (parsed > INT_MAX) parsed = INT_MAX;
    if (parsed < INT_MIN) parsed = INT_MIN;
    target = static_cast<int>(parsed);
  }
  return true;
}

// Fails in two ways: with Load's own code, returned without a report here, or with a parse error
// recorded in the document, which CheckXMLLoad reports.
HRESULT LoadXMLFile(Document& document, const std::string& path) {
  HRESULT hr = document.Load(path);
  if (FAILED(hr)) return hr;
  return CheckXMLLoad(document);
}

HRESULT CheckXMLLoad(const Document& document) {
  const platform::xml::ParseError& error = document.GetParseError();
  if (error.errorCode == 0) {
    Diagnostic("XML document loaded successfully\n");
    return S_OK;
  }
  ReportXMLParseError(error);
  // Returns the parser's own code, not the general E_FAIL that the report function returns.
  return error.errorCode;
}

// Sends the error to two places: one combined line to the log's XML sink, if set, and the reason
// to the diagnostic output, followed by the position when the line number is above zero.
HRESULT ReportXMLParseError(const platform::xml::ParseError& error) {
  LogSink sink = LogControl.xmlErrorSink.load();
  if (sink != nullptr) {
    std::string text = "Error on line " + std::to_string(error.line) + ",position  " + std::to_string(error.linePos) +
                       " in ";
    if (!error.url.empty()) text += error.url;
    if (!error.reason.empty()) text += " " + error.reason;
    sink(text.c_str());
  }
  std::string reason = error.reason + "\n";
  Diagnostic(reason.c_str());
  if (error.line > 0) {
    char line[1200];
    // A long url is cut to fit the buffer; snprintf still ends the text with a null.
    std::snprintf(line, sizeof line, "Error on line %ld, position %ld in \"%s\".\n", error.line, error.linePos,
                  error.url.c_str());
    Diagnostic(line);
  }
  return E_FAIL;
}

HRESULT SetXMLAttribute(Document* document, Node element, const std::string& name, const std::string& value) {
  // S_FALSE passes SUCCEEDED, so callers treat a missing document or element as nothing to write
  // and carry on.
  if (document == nullptr || !element) return S_FALSE;
  return platform::xml::SetAttribute(element, name, value);
}

HRESULT SetXMLAttributeInt(Document* document, Node element, const std::string& name, int value) {
  return SetXMLAttribute(document, element, name, std::to_string(value));
}

void XmlAttributeWriter::Text(std::size_t i, std::string_view value) {
  // The first failure sticks in hr_ and turns later writes into no-ops, so a caller can write a
  // series and check once. While no failure is held, an index outside names_ throws from at().
  if (SUCCEEDED(hr_)) hr_ = SetXMLAttribute(&document_, element_, names_.at(i), std::string(value));
}

void XmlAttributeWriter::Number(std::size_t i, std::int64_t value) {
  if (SUCCEEDED(hr_)) hr_ = SetXMLAttribute(&document_, element_, names_.at(i), std::to_string(value));
}

// Expects names_ to hold the id, description and value names at 0, 1 and 2. An empty value writes
// no value attribute and is no failure, while a type other than string or integer fails.
void XmlAttributeWriter::Item(std::int32_t id, const Bstr& descr, const Variant& value) {
  Number(0, id);
  if (!descr) {
    Fail(E_FAIL);  // read without DESCR: its VALUE, if the file held one, was never read
    return;
  }
  Text(1, platform::com::Utf16ToUtf8(*descr));
  if (value.vt() == VT_BSTR) {
    Text(2, value.AsUtf8());
  } else if (value.vt() == VT_I4) {
    Number(2, value.AsI4());
  } else if (value.vt() != VT_EMPTY) {
    Fail(E_FAIL);
  }
}
