// The page breaks the helper finds in the office suite's HTML export of a text document: the
// inline break styles the export writes, and nothing a document's text or markup could fake.
#include "components/engines/office/HtmlPageBreaks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quodeck::office {
namespace {

// The offsets of each "|" in `marked`, and `marked` without them.
std::vector<std::uint64_t> Marks(const std::string& marked, std::string& html) {
  std::vector<std::uint64_t> marks;
  // Offsets are measured against html's own length, so text left over from an earlier case would
  // shift every mark.
  html.clear();
  for (const char c : marked) {
    if (c == '|') {
      // The length so far is the offset the next kept character will have, and earlier marks are
      // not counted in it: "ab|cd|e" gives 2 and 4 with html "abcde".
      marks.push_back(html.size());
    } else {
      html += c;
    }
  }
  return marks;
}

// Each case carries its expected answer inside its markup, so no offset is counted by hand. A
// break before puts the mark at the "<" of the breaking tag, and a break after puts it just past
// the closing tag, ahead of any line break there. Since "|" is always taken as a mark, a case
// cannot use it as ordinary text.
TEST(HtmlPageBreaksTest, PagesStartAtTheExportsBreakStyles) {
  const struct {
    const char* what;
    const char* marked;  // "|" where a page starts
  } cases[] = {
      {"the export of the sample letter",
       "<html><head><style type=\"text/css\">h1 { page-break-after: avoid } p.x { page-break-before: always }</style>"
       "</head><body><ol><li><h1 class=\"western\">Quodeck sample letter</h1>\n</ol>\n"
       "<p class=\"western\" style=\"line-height: 100%; margin-bottom: 0in\">first</p>\n"
       "|<p class=\"western\" align=\"left\" style=\"line-height: 100%; margin-bottom: 0in; page-break-before: always\">\n"
       "Second page</p>\n<p>last</p></body></html>"},
      {"a break after ends its element", "<p>a</p><p style=\"page-break-after: always\">b<br/>c</p>|\n<p>d</p>"},
      {"a break after counts nested elements of its name",
       "<div style='page-break-after:always'><div>in</div><div>in</div></div>|<p>d</p>"},
      {"a table breaks before; its cells' breaks do not",
       "<p>a</p>|<table style=\"page-break-before: always\"><tr><td><p style=\"page-break-before: always\">x</p>"
       "<table><tr><td style=\"page-break-after: always\">y</td></tr></table></td></tr></table>"
       "|<p style=\"page-break-before: always\">z</p>"},
      {"break properties of the newer spelling, any case and spacing",
       "<p>a</p>|<P STYLE=\"BREAK-BEFORE : PAGE\">b</P><p style=break-after:page>c</p>|<p>d</p>"},
      {"a break before and after meeting at one place start one page",
       "<p>a</p><p style=\"page-break-after: always\">b</p>|<p style=\"page-break-before: always\">c</p>"},
      {"no page at the very start or end",
       "<p style=\"page-break-before: always\">a</p><p style=\"page-break-after: always\">b</p>"},
      {"text, comments, scripts, titles and other attributes break nothing",
       "<title><p style=\"page-break-before: always\"></title><!-- <p style=\"page-break-before: always\"> -->"
       "<script>x='<p style=\"page-break-before: always\">'</script>"
       "<p title=\"page-break-before: always\">a &lt;p style=\"page-break-before: always\"&gt;</p>"
       "<p data-style=\"page-break-before: always\">b</p><p style=\"x\" style=\"page-break-before: always\">c</p>"},
      {"an element never closed breaks nothing after", "<p>a</p><div style=\"page-break-after: always\"><p>b</p>"},
      {"a tag the input ends inside ends the search", "<p>a</p><p style=\"page-break-before: always\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string html;
    const std::vector<std::uint64_t> expected = Marks(c.marked, html);
    // The whole list is compared, so an extra, missing or doubled start fails as well as a shifted
    // one. A case without marks expects an empty list.
    EXPECT_EQ(HtmlPageStarts(html), expected) << html;
  }
}

TEST(HtmlPageBreaksTest, ManyBreaksStopAtTheLimit) {
  std::string html;
  // Ten more breaks than the limit, counted from the constant, so the test still overshoots when
  // the limit changes.
  for (std::size_t i = 0; i < kMaxHtmlPageStarts + 10; ++i) html += "<p style=\"page-break-after: always\">x</p>";
  // A break at the very end of the document starts no page, so this paragraph gives the last break
  // something to start.
  html += "<p>end</p>";
  const std::vector<std::uint64_t> starts = HtmlPageStarts(html);
  EXPECT_EQ(starts.size(), kMaxHtmlPageStarts);
  // Strictly rising offsets also rule out the same place being reported twice.
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_LT(starts[i - 1], starts[i]);
}

}  // namespace
}  // namespace quodeck::office
