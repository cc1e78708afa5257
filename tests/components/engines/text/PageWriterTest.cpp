// The text engine's pages: their names, their links, how text is cut into pages, and one whole
// page byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "components/engines/text/PageWriter.h"

namespace {

using namespace quodeck::textengine;

TEST(PageWriterTest, LinkBaseTakesOnlyWebAndRootedUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/X-Quodeck/cmd/show/file/C1/doc/", "http://h/X-Quodeck/cmd/show/file/C1/doc/"},
      {"HTTPS://h/f", "HTTPS://h/f/"},
      {"/X-Quodeck/cmd/show/file/C1/doc/", "/X-Quodeck/cmd/show/file/C1/doc/"},
      {"//evil.example/x/", ""},
      {"javascript:alert(1)//", ""},
      {"JavaScript:x", ""},
      {"data:text/html,x", ""},
      {"http://h/a b/", ""},
      {"http://h/\n/", ""},
      {"", ""},
  };
  for (const auto& [url, base] : cases) EXPECT_EQ(LinkBase(url), base) << url;
}

// The first page has the bare name, so a document of one page carries no number. Later pages put
// an underscore and the unpadded page number before the extension.
TEST(PageWriterTest, PageNamesNumberTheFurtherPages) {
  const PageNames names{"Annual_report", ".htm"};
  EXPECT_EQ(names.FileName(1), "Annual_report.htm");
  EXPECT_EQ(names.FileName(2), "Annual_report_2.htm");
  EXPECT_EQ(names.FileName(12), "Annual_report_12.htm");
}

// Flattens each page to one string with "|" after each block's text, so block borders show and a
// page without blocks gives "". Kind and heading level are lost, so cases that depend on them
// compare the blocks themselves.
std::vector<std::string> Texts(const std::vector<Blocks>& pages) {
  std::vector<std::string> out;
  for (const Blocks& page : pages) {
    std::string text;
    for (const Block& block : page) text += block.text + "|";
    out.push_back(text);
  }
  return out;
}

TEST(PageWriterTest, TextIsCutAtLineEndsThenAtCharacterBoundaries) {
  std::vector<Blocks> pages;
  const Block pre{BlockKind::Preformatted, 0, "line one\nline two\nline three\n"};
  // The arguments after the blocks are the bytes of text a page may hold and the most pages
  // allowed. Two of these lines would take 9 + 9 = 18 bytes, over 16, so each gets its own page,
  // and a line end stays with the line it closes.
  ASSERT_TRUE(SplitIntoPages({pre}, 16, 10, pages));
  EXPECT_EQ(Texts(pages), (std::vector<std::string>{"line one\n|", "line two\n|", "line three\n|"}));

  // No line end: cut before a character that would not fit whole (é is two bytes).
  const Block word{BlockKind::Paragraph, 0, std::string(15, 'a') + "\xC3\xA9" + "bc"};
  // The 15 letters and the two bytes of the accented character make 17, so the cut falls at byte
  // 15 and leaves the first page one byte short rather than splitting the character.
  ASSERT_TRUE(SplitIntoPages({word}, 16, 10, pages));
  // The literal is broken before "bc" because b and c are hex digits and would otherwise be read
  // as part of the \xA9 escape.
  EXPECT_EQ(Texts(pages), (std::vector<std::string>{std::string(15, 'a') + "|", "\xC3\xA9" "bc|"}));

  // Small blocks share a page; one that does not fit starts the next.
  const Blocks blocks = {{BlockKind::Heading, 1, "Title"}, {BlockKind::Rule, 0, ""}, {BlockKind::Paragraph, 0, "0123456789ab"}};
  // The texts are 5, 0 and 12 bytes long. The paragraph would bring the page to 17, so it moves to
  // the next page whole instead of being cut to fill the first. The vector still holds the pages
  // of the call before, so the exact count also shows that the result replaces them.
  ASSERT_TRUE(SplitIntoPages(blocks, 16, 10, pages));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].size(), 2u);
  EXPECT_EQ(pages[1], (Blocks{{BlockKind::Paragraph, 0, "0123456789ab"}}));

  // An empty document still makes one page without blocks, so there is a page to show.
  ASSERT_TRUE(SplitIntoPages({}, 16, 1, pages));
  EXPECT_EQ(pages, std::vector<Blocks>{Blocks{}});
}

// A list item block with its mark, for the list cases.
Block ListItemBlock(std::string text, char style, std::int32_t number, bool continued = false) {
  Block block{BlockKind::ListItem, 0, std::move(text)};
  // Style 0 is a bullet, and the cases give it number 0. Otherwise the style is the character of
  // the list's type and the number is the item's own count. `continued` marks text that belongs to
  // the item before it.
  block.list = ListMark{style, number, continued};
  return block;
}

// A numbered list is an <ol> of its type from its first item's number; an item the counting
// would not give, and the rest of an item (which must not count again), carry their number; a
// change of style starts a new list; a style no reader gives is decimal.
TEST(PageWriterTest, ListItemsAreWrittenAsTheirListNumbersThem) {
  struct Case {
    const char* name;
    Blocks blocks;
    const char* content;
  };
  // Type 1 and start 1 are what HTML assumes, so neither is written out. An item gets a value just
  // when its number differs from the running count: after 1 the list would give 2, so 5 is
  // written, 6 follows by itself, and going back to 1 is written again. At 2147483647 the count
  // stays put instead of overflowing, so a second item with that number needs no value.
  const Case cases[] = {
      {"bullets", {ListItemBlock("a", 0, 0), ListItemBlock("b", 0, 0)}, "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
      {"decimal from 1", {ListItemBlock("a", '1', 1), ListItemBlock("b", '1', 2), ListItemBlock("c", '1', 3)},
       "<ol>\n<li>a</li>\n<li>b</li>\n<li>c</li>\n</ol>\n"},
      {"letters from 3", {ListItemBlock("c", 'a', 3), ListItemBlock("d", 'a', 4)}, "<ol type=\"a\" start=\"3\">\n<li>c</li>\n<li>d</li>\n</ol>\n"},
      {"roman", {ListItemBlock("x", 'I', 1)}, "<ol type=\"I\">\n<li>x</li>\n</ol>\n"},
      {"a gap and a restart", {ListItemBlock("a", '1', 1), ListItemBlock("e", '1', 5), ListItemBlock("f", '1', 6), ListItemBlock("z", '1', 1)},
       "<ol>\n<li>a</li>\n<li value=\"5\">e</li>\n<li>f</li>\n<li value=\"1\">z</li>\n</ol>\n"},
      {"the rest of an item", {ListItemBlock("a", '1', 1), ListItemBlock("a2", '1', 1, true), ListItemBlock("b", '1', 2)},
       "<ol>\n<li>a</li>\n<li class=\"qd-more\" value=\"1\">a2</li>\n<li>b</li>\n</ol>\n"},
      {"the rest of a bullet", {ListItemBlock("a", 0, 0), ListItemBlock("a2", 0, 0, true)},
       "<ul>\n<li>a</li>\n<li class=\"qd-more\">a2</li>\n</ul>\n"},
      {"styles change", {ListItemBlock("a", '1', 1), ListItemBlock("b", 0, 0), ListItemBlock("c", 'i', 2), ListItemBlock("d", '1', 2)},
       "<ol>\n<li>a</li>\n</ol>\n<ul>\n<li>b</li>\n</ul>\n<ol type=\"i\" start=\"2\">\n<li>c</li>\n</ol>\n"
       "<ol start=\"2\">\n<li>d</li>\n</ol>\n"},
      {"a paragraph ends a list", {ListItemBlock("a", '1', 1), {BlockKind::Paragraph, 0, "p"}, ListItemBlock("b", '1', 2)},
       "<ol>\n<li>a</li>\n</ol>\n<p>p</p>\n<ol start=\"2\">\n<li>b</li>\n</ol>\n"},
      {"negative and the largest numbers", {ListItemBlock("m", '1', -2), ListItemBlock("n", '1', 2147483647), ListItemBlock("o", '1', 2147483647)},
       "<ol start=\"-2\">\n<li>m</li>\n<li value=\"2147483647\">n</li>\n<li>o</li>\n</ol>\n"},
      {"an unknown style", {ListItemBlock("<q>", 'x', 4)}, "<ol start=\"4\">\n<li>&lt;q&gt;</li>\n</ol>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderBlocks(PageFrame{}, c.blocks), c.content) << c.name;
}

// A numbered list cut across pages goes on with its numbers: the next page's list starts at
// the number it reached, and the rest of a cut item has no number of its own.
TEST(PageWriterTest, ANumberedListGoesOnWithItsNumbersOnTheNextPage) {
  const Blocks blocks = {ListItemBlock("first", '1', 1), ListItemBlock("second item\nsecond line", '1', 2), ListItemBlock("third", '1', 3)};
  std::vector<Blocks> pages;
  // "first" and "second item" with its line end take 5 + 12 = 17 bytes, which just fills the page,
  // so the limit itself still fits. The splitter marks the remaining "second line" as continued
  // and leaves it the number 2.
  ASSERT_TRUE(SplitIntoPages(blocks, 17, 10, pages));
  std::vector<std::string> contents;
  for (const Blocks& page : pages) contents.push_back(RenderBlocks(PageFrame{}, page));
  // The line end kept at the cut shows as a break inside the first part. On the second page the
  // list starts at 2 and the continued part repeats that value, so "third" counts on to 3 without
  // a value of its own.
  EXPECT_EQ(contents, (std::vector<std::string>{
                          "<ol>\n<li>first</li>\n<li>second item<br></li>\n</ol>\n",
                          "<ol start=\"2\">\n<li class=\"qd-more\" value=\"2\">second line</li>\n<li>third</li>\n</ol>\n",
                      }));
}

TEST(PageWriterTest, ThePageLimitRefusesALongerDocument) {
  std::vector<Blocks> pages;
  // 48 bytes without a line end fill exactly three pages of 16. A limit equal to the pages needed
  // is accepted; one page fewer makes the call return false.
  const Block text{BlockKind::Preformatted, 0, std::string(16 * 3, 'x')};
  EXPECT_TRUE(SplitIntoPages({text}, 16, 3, pages));
  EXPECT_FALSE(SplitIntoPages({text}, 16, 2, pages));
}

TEST(PageWriterTest, AMiddlePageLinksBothWaysAndEscapesEverything) {
  PageFrame frame;
  frame.title = "<b>\"R&D\"</b>";
  // The colour is given as bare hex digits; the writer adds the "#".
  frame.background = "abc";
  frame.linkBase = LinkBase("http://h/X-Quodeck/cmd/show/file/C1/d/");
  frame.names = {"My doc", ".htm"};
  // The list item has no list mark set, which makes it a bullet. A line end becomes a break in a
  // paragraph but stays a line end in preformatted text.
  const Blocks blocks = {{BlockKind::Heading, 2, "<i>"}, {BlockKind::ListItem, 0, "a&b"},
                         {BlockKind::Paragraph, 0, "x\ny"}, {BlockKind::Preformatted, 0, " <pre>\n"}};
  const std::string expected =
      "<!DOCTYPE html>\n<!--qd-text-page 2 of 3-->\n<html>\n<HEAD>\n<meta charset=\"utf-8\">\n"
      "<title>&lt;b&gt;&quot;R&amp;D&quot;&lt;/b&gt;</title>\n"
      "<style>body{background-color:#abc;font-family:sans-serif;margin:1em}pre{white-space:pre-wrap;"
      "overflow-wrap:anywhere}.qd-nav{text-align:center}li.qd-more{list-style:none}"
      "img{max-width:calc(100% * var(--qd-zoom, 1))}"
      ".qd-pdf-page{position:relative;display:block;width:max-content;max-width:calc(100% * var(--qd-zoom, 1));"
      "color:transparent;line-height:1;white-space:nowrap}"
      ".qd-pdf-page img{display:block;width:100%;max-width:none;height:auto}"
      "@media print{body{margin:0}.qd-nav{display:none}.qd-page-break{break-after:page;border:0;margin:0;height:0}"
      "img{max-width:100%;max-height:100vh}.qd-pdf-page{width:fit-content;max-width:100%;break-inside:avoid}"
      ".qd-pdf-page img{width:auto;max-width:100%;max-height:100vh}}</style>\n</HEAD>\n<BODY>\n"
      "<p class=\"qd-nav\"><a href=\"http://h/X-Quodeck/cmd/show/file/C1/d/My%20doc.htm\">&laquo;</a> 2 / 3 "
      "<a href=\"http://h/X-Quodeck/cmd/show/file/C1/d/My%20doc_3.htm\">&raquo;</a></p>\n"
      "<!--qd-text-content-->\n"
      "<h2>&lt;i&gt;</h2>\n<ul>\n<li>a&amp;b</li>\n</ul>\n<p>x<br>y</p>\n<pre> &lt;pre&gt;\n</pre>\n"
      "<!--/qd-text-content-->\n"
      "<p class=\"qd-nav\"><a href=\"http://h/X-Quodeck/cmd/show/file/C1/d/My%20doc.htm\">&laquo;</a> 2 / 3 "
      "<a href=\"http://h/X-Quodeck/cmd/show/file/C1/d/My%20doc_3.htm\">&raquo;</a></p>\n"
      "</BODY>\n</html>\n";
  // Page 2 of 3 has both neighbours: the link back goes to the unnumbered first file and the link
  // on to "_3", with the space in the name percent-encoded. The same navigation stands above and
  // below the content, outside the content markers, so ParsePage does not return it as content.
  EXPECT_EQ(RenderPage(frame, blocks, 2, 3), expected);

  // A hostile colour is not used; without a usable base the links are relative.
  frame.background = "red;}body{x:url(javascript:1)";
  frame.linkBase = LinkBase("javascript:alert(1)//");
  // LinkBase has returned an empty string here, so the link is the bare file name, which a browser
  // resolves beside the current page. The refused colour gives way to the default #f3f3f3, and
  // page 1 has no link back.
  const std::string first = RenderPage(frame, {}, 1, 2);
  EXPECT_NE(first.find("background-color:#f3f3f3;"), std::string::npos);
  EXPECT_NE(first.find("<a href=\"My%20doc_2.htm\">&raquo;</a>"), std::string::npos);
  EXPECT_EQ(first.find("javascript"), std::string::npos);
  EXPECT_EQ(first.find("&laquo;"), std::string::npos);
}

TEST(PageWriterTest, OnlyAPageOfTablesCarriesTheTableRules) {
  PageFrame frame;
  frame.names = {"p", ".htm"};
  // RenderContentPage takes content that is already HTML, where RenderPage starts from blocks.
  // Without a style argument both must give the same bytes for the same content.
  const std::string text = RenderContentPage(frame, "<p>x</p>\n", 1, 1);
  const std::string tables = RenderContentPage(frame, "<p>x</p>\n", 1, 1, PageStyle::Tables);
  EXPECT_EQ(text, RenderPage(frame, {{BlockKind::Paragraph, 0, "x"}}, 1, 1));
  EXPECT_EQ(text.find(".qd-sheet"), std::string::npos);
  // The first brace closes the last print rule and the second closes the @media block, so the
  // table rules after them apply on screen as well as on paper.
  EXPECT_NE(tables.find("max-height:100vh}}table.qd-sheet{border-collapse:collapse;"), std::string::npos) << tables;
  EXPECT_NE(tables.find(".qd-sheet .qd-num{text-align:right}</style>"), std::string::npos) << tables;
}

TEST(PageWriterTest, APageReadsBackAndAForeignFileDoesNot) {
  PageFrame frame;
  frame.title = "t";
  PageParts parts;
  ASSERT_TRUE(ParsePage(RenderPage(frame, {{BlockKind::Paragraph, 0, "body"}}, 3, 4), parts));
  EXPECT_EQ(parts.index, 3u);
  EXPECT_EQ(parts.count, 4u);
  EXPECT_EQ(parts.content, "<p>body</p>\n");
  // The 23 characters are the meta line with its line end, so the head that is read back begins
  // right after the opening HEAD line.
  EXPECT_EQ(parts.head.substr(0, 23), "<meta charset=\"utf-8\">\n");

  for (const char* foreign : {"<html><HEAD></HEAD><BODY>x</BODY></html>",
                              "<!DOCTYPE html>\n<!--qd-text-page 0 of 1-->\n",
                              "<!DOCTYPE html>\n<!--qd-text-page 2 of 1-->\n<HEAD>\n</HEAD><!--qd-text-content-->\n<!--/qd-text-content-->",
                              "<!DOCTYPE html>\n<!--qd-text-page 1 of 1-->\n<HEAD>\n</HEAD> no content section"}) {
    // Only the return value counts here, as `parts` still holds the page read above. The third
    // text has a head and a content section, so its index beyond the count must be what refuses
    // it; the last has a valid page marker and a head but no content section.
    EXPECT_FALSE(ParsePage(foreign, parts)) << foreign;
  }
}

}  // namespace

namespace {

using namespace quodeck::textengine;

// A place whose fields are all accepted. Tests copy it and change what they look at, so a
// different result comes from the changed fields.
ViewerPlace FullPlace() {
  ViewerPlace place;
  place.productUrl = "http://h:8080/X-Quodeck/";
  place.closeUrl = "http://h:8080/X-Quodeck/zbmo/close.html?C1";
  place.build = "8.1.240.5";
  place.theme = "blue";
  // Written out as 1, in the variable and in the menu link alike: the number becomes a yes or no.
  place.premium = 3;
  place.language = "fr";
  place.engineId = 2;
  return place;
}

TEST(PageWriterTest, TheViewerHeadNamesTheMenuAndTheCommandsOfThePagesWindow) {
  ViewerHead head = MakeViewerHead(FullPlace());
  // The product URL was given with a final slash and is written without one, so the joined paths
  // have a single slash. The close URL may carry a query.
  EXPECT_EQ(head.variables,
            "var g_szOWABuild = '8.1.240.5';\nvar g_szOWATheme = 'blue';\nvar g_nOWAPremiumExp = 1;\n"
            "var g_szZBQDMenu = \"http://h:8080/X-Quodeck/zbmo/menu.html?AB3t54Ne=1&Eng=2&bld=8.1.240.5&thm=blue"
            "&prexp=1&313=fr\";\nvar g_szZBQDProduct = \"http://h:8080/X-Quodeck\";\n"
            "var g_szZBQDClose = \"http://h:8080/X-Quodeck/zbmo/close.html?C1\";\nvar g_nZBQDEngine = 2;\n");
  EXPECT_EQ(head.script,
            "<script type=\"text/javascript\" src=\"http://h:8080/X-Quodeck/images/zb_qdViewer.js\"></script>\n");

  // Request values are percent-encoded in the link and escaped in the script strings; a
  // language that is not two letters and a close URL that is not a plain web URL are left out.
  ViewerPlace hostile = FullPlace();
  hostile.build = "8'\"</script><b>";
  hostile.theme = "a&b=c";
  hostile.premium = 0;
  hostile.language = "fra";
  hostile.closeUrl = "javascript:close()";
  head = MakeViewerHead(hostile);
  EXPECT_NE(head.variables.find("var g_szOWABuild = '8\\u0027\\u0022\\u003c/script\\u003e\\u003cb\\u003e';"),
            std::string::npos)
      << head.variables;
  // In the menu link the same values are percent-encoded instead. Left as it is, the theme "a&b=c"
  // would end at "&" and add a parameter b.
  EXPECT_NE(head.variables.find("&bld=8%27%22%3C%2Fscript%3E%3Cb%3E&thm=a%26b%3Dc&prexp=0\";"), std::string::npos)
      << head.variables;
  // A refused close URL leaves the variable defined but empty, while a refused language drops its
  // parameter altogether.
  EXPECT_NE(head.variables.find("var g_szZBQDClose = \"\";"), std::string::npos);
  EXPECT_EQ(head.variables.find("313="), std::string::npos);
  EXPECT_EQ(head.variables.find("</"), std::string::npos);

  // Without a build and a theme the menu still gets values it accepts.
  ViewerPlace bare;
  bare.productUrl = "/X-Quodeck";
  EXPECT_NE(MakeViewerHead(bare).variables.find("\"/X-Quodeck/zbmo/menu.html?AB3t54Ne=1&Eng=0&bld=default&thm=base&prexp=0\";"),
            std::string::npos);

  // No usable product URL: no head, the pages are bare.
  for (const char* url : {"", "/", "javascript:alert(1)", "//evil.example/x", "http://h/a\"b", "http://h/a<b",
                          "http://h/a'b", "http://h/X?x=1", "http://h/a b", "http://h/a\\b"}) {
    // The other fields stay usable, so the product URL alone decides. One with a query is refused
    // too: the menu and script paths are appended to it and would land inside that query.
    ViewerPlace place = FullPlace();
    place.productUrl = url;
    head = MakeViewerHead(place);
    EXPECT_TRUE(head.variables.empty() && head.script.empty()) << url;
  }
}

TEST(PageWriterTest, AViewerPageCarriesItsPlaceAtTheEndOfItsHead) {
  PageFrame frame;
  frame.title = "t";
  frame.linkBase = LinkBase("/X-Quodeck/cmd/show/file/C1/d/");
  frame.names = {"My doc", ".htm"};
  ViewerPlace place;
  place.productUrl = "/X-Quodeck";
  frame.viewer = MakeViewerHead(place);
  const std::string page = RenderPage(frame, {{BlockKind::Paragraph, 0, "body"}}, 2, 3);
  // The viewer's variables are the same for the whole document, so RenderPage adds the page
  // number, the page count and the first page's link itself. The inline script comes before the
  // viewer's own, so the values are set by the time that one runs.
  const std::string headEnd = "<script type=\"text/javascript\">\n" + frame.viewer.variables +
                              "var g_nZBQDPage = 2, g_nZBQDPages = 3;\n"
                              "var g_szZBQDFirstPage = \"/X-Quodeck/cmd/show/file/C1/d/My%20doc.htm\";\n</script>\n" +
                              frame.viewer.script + "</HEAD>\n<BODY>\n";
  EXPECT_NE(page.find(headEnd), std::string::npos) << page;

  // The print command reads the page back: its head holds the viewer's place too.
  PageParts parts;
  ASSERT_TRUE(ParsePage(page, parts));
  EXPECT_NE(parts.head.find(frame.viewer.script), std::string::npos);
  EXPECT_EQ(parts.content, "<p>body</p>\n");
}

}  // namespace
