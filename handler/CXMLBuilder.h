// The small XML answer of the PDF scan path when the scan fails:
//
//   <DATA>CRLF<ERROR>-2147467259</ERROR>CRLF<MESSAGE>...</MESSAGE>CRLF<SCANNED>0</SCANNED>
//   CRLF<COMMENTS_AND_STICKY>2</COMMENTS_AND_STICKY>CRLF</DATA>
//
// The message comes from the engine's error object, so it is escaped as XML text.
#pragma once

#include <string>

#include "platform/win32/Types.h"

namespace quodeck::handler {

class CXMLBuilder {
 public:
  CXMLBuilder() = default;
  virtual ~CXMLBuilder() = default;

  // Appends CR LF, "<name>", `value` as it is, "</name>". The caller escapes what needs it.
  void AddElement(const std::string& name, const std::string& value);

  std::string m_strText;
};

// The scan-failure answer for `hr` (signed decimal) and `message` (UTF-8, escaped here).
std::string BuildResultXML(HRESULT hr, const std::string& message);

}  // namespace quodeck::handler
