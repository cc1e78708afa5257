// The XML DOM the settings files are read and written through, over pugixml.
//
// Loading never processes a DTD and never expands an entity: a DOCTYPE (with or without an
// internal subset) is skipped, a reference to a declared entity stays in the text as written
// ("&name;"), and nothing outside the file is ever fetched. The five XML entities and
// character references are decoded as XML requires.
//
// Nodes are pugixml handles (`Node`): cheap to copy, empty when nothing was found, valid while
// their Document lives. Functions here report failures as HRESULTs and never throw.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "platform/win32/Types.h"

namespace platform::xml {

using Node = pugi::xml_node;
using Attribute = pugi::xml_attribute;

// Error codes of a failed parse (the parse error's errorCode). A missing or unreadable file
// gives HRESULT_FROM_WIN32 of the file error instead.
inline constexpr HRESULT XML_E_PARSE_BASE = static_cast<HRESULT>(0xC00CE500);
inline constexpr HRESULT XML_E_NO_ROOT = static_cast<HRESULT>(0xC00CE558);

// Why the last load failed, as a DOM parse error reports it. errorCode 0: it did not fail.
struct ParseError {
  HRESULT errorCode = 0;
  long line = 0;      // 1-based line of the error; 0 when it has no place in the text
  long linePos = 0;   // 1-based character position in that line
  long filePos = 0;   // 0-based byte offset
  std::string url;    // the path that was loaded; empty for text
  std::string reason; // what went wrong, in words
};

class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses the file at `path`. S_OK when it loaded; S_FALSE when it did not (the document is
  // then empty and GetParseError() says why); E_INVALIDARG for an empty path.
  HRESULT Load(const std::string& path);
  // Same for text in memory.
  HRESULT LoadXml(std::string_view text);

  const ParseError& GetParseError() const { return parseError_; }

  // The document node (parent of the root element and of any comments around it).
  Node Root() const { return doc_.root(); }
  // The root element; empty when the document has none.
  Node DocumentElement() const { return doc_.document_element(); }

  // Writes the document to `path` whole (ReplaceFileWhole): a reader sees the old file or the
  // new one, never half of one. The file is owner-only (0600), new or replaced: settings
  // files may hold credentials. An XML declaration (UTF-8) is written first. S_OK or the
  // Win32 error of the failing step.
  HRESULT Save(const std::string& path) const;
  // The document as text (same form as Save).
  std::string ToString() const;

  // Empties the document.
  void Reset();

  pugi::xml_document& Raw() { return doc_; }
  const pugi::xml_document& Raw() const { return doc_; }

 private:
  HRESULT ParseBuffer(const std::string& text, const std::string& url);

  pugi::xml_document doc_;
  ParseError parseError_;
};

// The parse options every load uses: no DOCTYPE processing, no entity expansion.
unsigned int LoadOptions();

// The element nodes `xpath` selects below `context`, in document order (attribute or text
// hits are left out). S_OK with the nodes (maybe none); E_INVALIDARG for a malformed XPath or
// an empty context; E_FAIL for an XPath that does not give a node set.
HRESULT SelectNodes(Node context, const std::string& xpath, std::vector<Node>& nodes);
// The first element `xpath` selects. S_OK with it; S_FALSE and an empty node when none;
// E_INVALIDARG as above.
HRESULT SelectSingleNode(Node context, const std::string& xpath, Node& node);

// Appends a new element `name` (no namespace) as the last child of `parent`.
// E_POINTER for an empty parent, E_INVALIDARG for an empty name, E_FAIL when the parent
// cannot hold an element.
HRESULT AppendElement(Node parent, const std::string& name, Node& element);
// Sets attribute `name` of `element` to `value`, adding it when missing.
// E_POINTER for an empty element, E_INVALIDARG for an empty name.
HRESULT SetAttribute(Node element, const std::string& name, const std::string& value);
// Reads attribute `name`: true and its text when present.
bool GetAttribute(Node element, const std::string& name, std::string& value);

}  // namespace platform::xml
