// The scan-failure answer, byte for byte.
#include "handler/CXMLBuilder.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/Errors.h"

namespace {

using quodeck::handler::BuildResultXML;
using quodeck::handler::CXMLBuilder;

// The code is written as a signed decimal, so 0x80004005 appears as -2147467259. In the message
// the five markup characters become entities, the control character \x01 becomes "?", and the line
// break stays. A null character ends the message, so "<b>" after it is lost.
TEST(ResultXML, GoldenBytes) {
  const struct {
    HRESULT hr;
    std::string message;
    std::string expected;
  } cases[] = {
      {E_FAIL, "Failed to create PDFEngine",
       "<DATA>\r\n<ERROR>-2147467259</ERROR>\r\n<MESSAGE>Failed to create PDFEngine</MESSAGE>\r\n<SCANNED>0</SCANNED>"
       "\r\n<COMMENTS_AND_STICKY>2</COMMENTS_AND_STICKY>\r\n</DATA>"},
      {S_OK, "",
       "<DATA>\r\n<ERROR>0</ERROR>\r\n<MESSAGE></MESSAGE>\r\n<SCANNED>0</SCANNED>"
       "\r\n<COMMENTS_AND_STICKY>2</COMMENTS_AND_STICKY>\r\n</DATA>"},
      // An engine's description cannot end the element, add one, or break the document.
      {static_cast<HRESULT>(0x80040008), "a & b</MESSAGE><SCANNED>1</SCANNED>\x01\"x'\r\n",
       "<DATA>\r\n<ERROR>-2147221496</ERROR>\r\n<MESSAGE>a &amp; b&lt;/MESSAGE&gt;&lt;SCANNED&gt;1&lt;/SCANNED&gt;?"
       "&quot;x&#39;\r\n</MESSAGE>\r\n<SCANNED>0</SCANNED>\r\n<COMMENTS_AND_STICKY>2</COMMENTS_AND_STICKY>\r\n</DATA>"},
      {E_FAIL, std::string("cut\0<b>", 7),
       "<DATA>\r\n<ERROR>-2147467259</ERROR>\r\n<MESSAGE>cut</MESSAGE>\r\n<SCANNED>0</SCANNED>"
       "\r\n<COMMENTS_AND_STICKY>2</COMMENTS_AND_STICKY>\r\n</DATA>"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildResultXML(c.hr, c.message), c.expected);
}

// Nothing is escaped at this level: "<raw/>" goes in as markup, so a caller with foreign text must
// escape it first. The line break comes before each element, which is why the text starts with
// one.
TEST(ResultXML, AddElementAppendsAsGiven) {
  CXMLBuilder builder;
  builder.AddElement("A", "1");
  builder.AddElement("B", "<raw/>");
  EXPECT_EQ(builder.m_strText, "\r\n<A>1</A>\r\n<B><raw/></B>");
}

}  // namespace
