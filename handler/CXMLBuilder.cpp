#include "handler/CXMLBuilder.h"

#include "common/TextHelpers.h"

namespace quodeck::handler {

void CXMLBuilder::AddElement(const std::string& name, const std::string& value) {
  m_strText += "\r\n<" + name + ">" + value + "</" + name + ">";
}

std::string BuildResultXML(HRESULT hr, const std::string& message) {
  CXMLBuilder builder;
  builder.m_strText = "<DATA>";
  builder.AddElement("ERROR", std::to_string(hr));
  // The engine's description may hold markup or "&": escaped so the answer stays one document
  // (EscapeHTML also ends it at a zero byte).
  std::string text = EscapeHTML(message);
  // Control bytes have no place in XML text, escaped or not.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') c = '?';
  }
  builder.AddElement("MESSAGE", text);
  builder.AddElement("SCANNED", "0");
  builder.AddElement("COMMENTS_AND_STICKY", "2");
  builder.m_strText += "\r\n</DATA>";
  return builder.m_strText;
}

}  // namespace quodeck::handler
