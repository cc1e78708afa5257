/*
 * Turns XML text into a pugixml tree and back, and gives pugixml's empty handles and exceptions
 * the form of HRESULTs. Load and LoadXml both clear the old tree and error first, then hand their
 * text to ParseBuffer, which leaves either a tree in doc_ or a reason in parseError_. A failed
 * open or parse comes back as S_FALSE, which SUCCEEDED lets through, so callers must compare with
 * S_OK. Save writes what ToString produces. The free functions work on nodes of a living Document,
 * and SelectSingleNode is built on SelectNodes.
 */
#include "platform/xml/XmlDocument.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "platform/win32/WholeFile.h"

namespace platform::xml {
namespace {

// Line and 1-based position of a byte offset.
void PlaceOf(const std::string& text, std::ptrdiff_t offset, long& line, long& linePos) {
  if (offset < 0) offset = 0;
  if (static_cast<std::size_t>(offset) > text.size()) offset = static_cast<std::ptrdiff_t>(text.size());
  line = 1;
  std::size_t lineStart = 0;
  for (std::ptrdiff_t i = 0; i < offset; ++i) {
    if (text[static_cast<std::size_t>(i)] == '\n') {
      ++line;
      lineStart = static_cast<std::size_t>(i) + 1;
    }
  }
  linePos = static_cast<long>(static_cast<std::size_t>(offset) - lineStart) + 1;
}

class StringWriter : public pugi::xml_writer {
 public:
  void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
  std::string text;
};

}  // namespace

unsigned int LoadOptions() {
  // parse_doctype off: the DOCTYPE and its internal subset are skipped, never interpreted.
  // pugixml never expands a declared entity: "&name;" is kept as written.
  return pugi::parse_default & ~pugi::parse_doctype;
}

HRESULT Document::Load(const std::string& path) {
  doc_.reset();
  parseError_ = ParseError{};
  if (path.empty()) return E_INVALIDARG;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Read before the strings below are built, since library calls may change errno; ENOENT stands
    // in when the stream left it 0.
    int err = errno;
    parseError_.errorCode = HRESULT_FROM_WIN32(Win32ErrorFromErrno(err != 0 ? err : ENOENT));
    parseError_.url = path;
    parseError_.reason = std::string("The file could not be opened: ") + std::strerror(err != 0 ? err : ENOENT);
    return S_FALSE;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    parseError_.errorCode = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    parseError_.url = path;
    parseError_.reason = "The file could not be read";
    return S_FALSE;
  }
  return ParseBuffer(buffer.str(), path);
}

HRESULT Document::LoadXml(std::string_view text) {
  doc_.reset();
  parseError_ = ParseError{};
  return ParseBuffer(std::string(text), std::string());
}

// Expects both members already cleared: success returns without touching parseError_, so an old
// error would otherwise outlive a good load.
HRESULT Document::ParseBuffer(const std::string& text, const std::string& url) {
  pugi::xml_parse_result result = doc_.load_buffer(text.data(), text.size(), LoadOptions(), pugi::encoding_auto);
  if (result && doc_.document_element()) return S_OK;
  parseError_.url = url;
  parseError_.filePos = static_cast<long>(result.offset);
  if (result) {
    parseError_.errorCode = XML_E_NO_ROOT;
    parseError_.reason = "The document has no root element";
    parseError_.filePos = static_cast<long>(text.size());
  } else {
    // The base has a zero low byte, so the parser's status fits there: status 5 gives 0xC00CE505.
    parseError_.errorCode = static_cast<HRESULT>(static_cast<DWORD>(XML_E_PARSE_BASE) | (result.status & 0xFF));
    parseError_.reason = result.description();
  }
  PlaceOf(text, parseError_.filePos, parseError_.line, parseError_.linePos);
  // pugixml keeps the part of the tree it built before an error; dropping it keeps a failed load
  // from passing for a short document.
  doc_.reset();
  return S_FALSE;
}

std::string Document::ToString() const {
  StringWriter writer;
  doc_.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
  return writer.text;
}

void Document::Reset() {
  doc_.reset();
  parseError_ = ParseError{};
}

HRESULT Document::Save(const std::string& path) const {
  if (path.empty()) return E_INVALIDARG;
  // Settings files may hold credentials: owner-only, new or replaced.
  const DWORD err = platform::win32::ReplaceFileWhole(path, ToString(), 0600);
  return err == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(err);
}

HRESULT SelectNodes(Node context, const std::string& xpath, std::vector<Node>& nodes) {
  nodes.clear();
  if (!context || xpath.empty()) return E_INVALIDARG;
  try {
    pugi::xpath_query query(xpath.c_str());
    if (!query) return E_INVALIDARG;
    // Must come before the evaluation, which throws for an expression such as count(ITEM) and
    // would then end as E_INVALIDARG instead of E_FAIL.
    if (query.return_type() != pugi::xpath_type_node_set) return E_FAIL;
    pugi::xpath_node_set set = query.evaluate_node_set(context);
    // An evaluated set has no promised order, and SelectSingleNode takes the front as the first in
    // the document.
    set.sort();
    for (const pugi::xpath_node& hit : set) {
      if (hit.node() && hit.node().type() == pugi::node_element) nodes.push_back(hit.node());
    }
    return S_OK;
  } catch (const pugi::xpath_exception&) {
    return E_INVALIDARG;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT SelectSingleNode(Node context, const std::string& xpath, Node& node) {
  node = Node();
  std::vector<Node> nodes;
  HRESULT hr = SelectNodes(context, xpath, nodes);
  if (FAILED(hr)) return hr;
  if (nodes.empty()) return S_FALSE;
  node = nodes.front();
  return S_OK;
}

HRESULT AppendElement(Node parent, const std::string& name, Node& element) {
  element = Node();
  if (!parent) return E_POINTER;
  if (name.empty()) return E_INVALIDARG;
  element = parent.append_child(name.c_str());
  return element ? S_OK : E_FAIL;
}

HRESULT SetAttribute(Node element, const std::string& name, const std::string& value) {
  if (!element) return E_POINTER;
  if (name.empty()) return E_INVALIDARG;
  // pugixml would also accept attributes on a declaration node; this keeps them to elements.
  if (element.type() != pugi::node_element) return E_FAIL;
  // Looked up first because append_attribute adds a second attribute of the same name without
  // complaint.
  Attribute attribute = element.attribute(name.c_str());
  if (!attribute) attribute = element.append_attribute(name.c_str());
  if (!attribute) return E_FAIL;
  return attribute.set_value(value.c_str()) ? S_OK : E_FAIL;
}

bool GetAttribute(Node element, const std::string& name, std::string& value) {
  if (!element) return false;
  Attribute attribute = element.attribute(name.c_str());
  if (!attribute) return false;
  value = attribute.value();
  return true;
}

}  // namespace platform::xml
