// The office helper's output laid out as the handler's pages: the sanitiser keeps text,
// structure and the engine's own copies of pictures, and nothing that runs or fetches.
#include "components/engines/general/OfficeLayout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "abi/IConversionEngine.h"
#include "components/engines/text/PageWriter.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace quodeck::general;
using quodeck::test::ReadFileText;
using quodeck::textengine::BlockKind;
using quodeck::textengine::EngineLimits;
using quodeck::textengine::PagePlace;

// Only the signature is real; what follows could not be decoded as a picture. The tests thus rely
// on pictures being known by their first bytes and copied unchanged. The length is given so that
// exactly the eight signature bytes are taken.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "picture-bytes";
const std::string kGif = "GIF89a-picture";

// The content section of the page the blocks make (the frame around it is the engine's own).
std::string Rendered(const SanitisedHtml& html) {
  // The blocks are rendered as page 1 of 1 and parsed back, so that the tests compare the content
  // a reader would get. The link base is what puts "/show/" before the picture names. EXPECT is
  // used because ASSERT cannot be used in a function that returns a value.
  quodeck::textengine::PageFrame frame;
  frame.linkBase = "/show/";
  frame.names = {"page", ".htm"};
  quodeck::textengine::PageParts parts;
  EXPECT_TRUE(quodeck::textengine::ParsePage(quodeck::textengine::RenderPage(frame, html.blocks, 1, 1), parts));
  return parts.content;
}

// The HTML mixes ordinary text with scripts, handlers, styles and references that lead out of the
// work folder. The test looks at three results: the files to copy, the picture blocks in document
// order, and the rendered content.
TEST(OfficeLayoutTest, HostileHtmlKeepsOnlyTextStructureAndOwnPictures) {
  quodeck::test::TempDir work("general-sanitise");
  work.Write("pic.png", kPng);
  work.Write("anim.gif", kGif);
  work.Write("fake.png", "<script>alert(1)</script>");
  // The link lies in the work folder and points to a good picture there, yet it is expected to be
  // dropped: a picture must be a regular file of the folder itself, not a way to one.
  fs::create_symlink(work / "pic.png", work / "link.png");
  work.MakeDir("sub");
  work.Write("sub/inner.png", kPng);
  const std::string outside = quodeck::test::TempDir("general-outside").Write("secret.png", kPng);

  // The raw string needs its own "html" delimiter because the markup contains a closing bracket
  // followed by a quote, as in alert(1)", which would end a plain raw string. The literal is
  // interrupted once to put in the absolute path of the outside picture.
  const std::string html = R"html(<html><head><title>t</title>
<script>document.write("scripted")</script>
<style>body { background: url(http://evil.example/bg.png) }</style>
<link rel="stylesheet" href="http://evil.example/s.css">
<meta http-equiv="refresh" content="0;url=http://evil.example/">
</head><body onload="steal()">
<h1 onclick="alert(1)" style="background:url(javascript:alert(2))">Heading words</h1>
<p>Before <a href="javascript:alert(3)">link words</a> and <a href="http://evil.example/x">away</a> after</p>
<img src="pic.png" onerror="alert(4)" alt="x">
<img src="PIC.png"><img src="pic%2Epng"><img src=pic.png>
<img src="anim.gif">
<img src="http://evil.example/tracker.png">
<img src="//evil.example/tracker.png">
<img src="file:///etc/passwd">
<img src="data:image/png;base64,iVBORw0KGgo=">
<img src="javascript:alert(5)">
<img src="../pic.png"><img src="sub/inner.png"><img src="/etc/passwd"><img src=")html" + outside + R"html(">
<img src="link.png"><img src="fake.png"><img src="missing.png"><img src=".hidden.png"><img>
<object data="http://evil.example/o.swf"><p>object words</p></object>
<iframe src="http://evil.example/frame">frame words</iframe>
<svg onload="alert(6)"><image href="http://evil.example/s.png"/></svg>
<form action="http://evil.example/post"><input value="field"></form>
<ul><li>item one</li><li>item two</li></ul>
<table><tr><td>cell a</td><td>cell b</td></tr></table>
</body></html>)html";
  const SanitisedHtml sanitised = SanitiseHtml(html, work.str(), "page");

  // Two pictures, each copied once under the engine's name, whatever the reference's spelling.
  ASSERT_EQ(sanitised.files.size(), 2u);
  // Names are the page's base name and a number counted in order of first use, with the extension
  // kept. The number goes up per distinct file, not per reference, so the GIF is number 2 although
  // several references to the PNG come before it.
  EXPECT_EQ(sanitised.files[0].name, "page_pic1.png");
  EXPECT_EQ(sanitised.files[0].bytes, kPng);
  EXPECT_EQ(sanitised.files[1].name, "page_pic2.gif");
  // The files tell what is copied, the picture blocks where it is shown; a picture used several
  // times gives one file and several blocks.
  std::vector<std::string> shown;
  for (const auto& block : sanitised.blocks) {
    if (block.kind == BlockKind::Picture) shown.push_back(block.text);
  }
  // Four references look like pic.png but three are shown: the quoted, the percent-encoded and the
  // unquoted one. PIC.png names a different file where file names are case-sensitive, and there is
  // none, so this expectation needs such a file system.
  EXPECT_EQ(shown, (std::vector<std::string>{"page_pic1.png", "page_pic1.png", "page_pic1.png", "page_pic2.gif"}));

  const std::string page = Rendered(sanitised);
  // A link loses its target but keeps its words in the sentence, and the cells of a row are joined
  // with a bar. The picture's own alt text "x" is replaced by an empty one.
  for (const char* kept : {"<h1>Heading words</h1>", "Before link words and away after", "<li>item one</li>",
                           "cell a | cell b", "<img src=\"/show/page_pic1.png\" alt=\"\">"}) {
    EXPECT_NE(page.find(kept), std::string::npos) << kept << "\n" << page;
  }
  // The list holds markup and also words: what stands inside script, object and iframe must go
  // with the element, not stay behind as text. File names such as "inner" and "hidden" show that a
  // refused picture leaves no trace of its reference.
  for (const char* gone : {"<script", "scripted", "<style", "url(", "<link", "refresh", "onload", "onclick", "onerror",
                           "javascript", "evil.example", "data:", "file:", "passwd", "<object", "object words",
                           "<iframe", "frame words", "<svg", "<form", "<input", "style=", "href=\"http", "inner",
                           "secret", "fake", "missing", "hidden", "link.png", "PIC.png"}) {
    EXPECT_EQ(page.find(gone), std::string::npos) << gone << "\n" << page;
  }
}

// Each string is a page of its own, and a line break inside it starts a new paragraph. The markup
// characters in the strings must come out as text.
TEST(OfficeLayoutTest, TextsBecomeEscapedPagesOfTheirOwn) {
  quodeck::test::TempDir out("general-texts");
  PagePlace place;
  place.folder = out.str();
  place.frame.names = {"doc", ".htm"};
  place.frame.title = "doc.docx";
  // The empty second text still takes a page, so the count is 3 and the third text is found in
  // doc_3.htm. Dropping empty texts would shift the numbers of all pages after them.
  ASSERT_EQ(LayOutTexts(place, {"first <page>\nsecond line", "", "third & last"}, EngineLimits{}).hr, S_OK);
  quodeck::textengine::PageParts parts;
  ASSERT_TRUE(quodeck::textengine::ParsePage(ReadFileText(out / "doc.htm"), parts));
  EXPECT_EQ(parts.count, 3u);
  EXPECT_EQ(parts.content, "<p>first &lt;page&gt;</p>\n<p>second line</p>\n");
  ASSERT_TRUE(quodeck::textengine::ParsePage(ReadFileText(out / "doc_3.htm"), parts));
  EXPECT_EQ(parts.content, "<p>third &amp; last</p>\n");

  // Three texts with a limit of two pages give an error; the caller is not told S_OK for a
  // document with its end missing.
  EngineLimits limits;
  limits.maxPages = 2;
  EXPECT_EQ(LayOutTexts(place, {"a", "b", "c"}, limits).hr, EngineErrorHresult(30));
}

// Pictures and texts are matched by position, so a picture that cannot be used must leave its
// slide in place, or later texts would stand beside the wrong pictures.
TEST(OfficeLayoutTest, SlidesArePagesWithTheirPictureAndText) {
  quodeck::test::TempDir work("general-slides-work");
  quodeck::test::TempDir out("general-slides");
  work.Write("s1.png", kPng);
  // The name says PNG but the bytes do not, so the second slide is expected to show its text
  // alone.
  work.Write("s2.png", "not a picture");
  PagePlace place;
  place.folder = out.str();
  place.frame.names = {"deck", ".htm"};
  place.frame.linkBase = "/show/";
  // One picture is good, one has the wrong bytes and one lies outside the work folder. The call
  // still succeeds with three pages, since a bad picture costs only itself and not the slide.
  ASSERT_EQ(LayOutSlides(place, work.str(), {work / "s1.png", work / "s2.png", "/etc/passwd"},
                         {"one <b>", "two", "three"}, EngineLimits{})
                .hr,
            S_OK);
  quodeck::textengine::PageParts parts;
  ASSERT_TRUE(quodeck::textengine::ParsePage(ReadFileText(out / "deck.htm"), parts));
  EXPECT_EQ(parts.count, 3u);
  EXPECT_EQ(parts.content, "<p class=\"qd-picture\"><img src=\"/show/deck_pic1.png\" alt=\"\"></p>\n<p>one &lt;b&gt;</p>\n");
  // The picture is copied next to the pages under the engine's name, with its bytes unchanged; the
  // page links to that copy and not to the work folder.
  EXPECT_EQ(ReadFileText(out / "deck_pic1.png"), kPng);
  ASSERT_TRUE(quodeck::textengine::ParsePage(ReadFileText(out / "deck_2.htm"), parts));
  EXPECT_EQ(parts.content, "<p>two</p>\n");
  EXPECT_FALSE(fs::exists(out / "deck_pic2.png"));
  // A later conversion without pictures leaves none of the earlier one's.
  ASSERT_EQ(LayOutSlides(place, work.str(), {}, {"again"}, EngineLimits{}).hr, S_OK);
  EXPECT_FALSE(fs::exists(out / "deck_pic1.png"));
  // The second run has one slide where the first had three, so the pages beyond its end have to go
  // as well. Otherwise old pages would lie beside the new document.
  EXPECT_FALSE(fs::exists(out / "deck_2.htm"));

  EngineLimits limits;
  limits.maxPages = 2;
  EXPECT_EQ(LayOutSlides(place, work.str(), {}, {"a", "b", "c"}, limits).hr, EngineErrorHresult(30));
}

// The path of the exported HTML is checked against the work folder before its text is used. The
// last call, with a file inside the folder, shows that an accepted path does give a page.
TEST(OfficeLayoutTest, ExportedHtmlOutsideTheWorkFolderIsNeverRead) {
  quodeck::test::TempDir work("general-html-work");
  quodeck::test::TempDir out("general-html");
  const std::string elsewhere = quodeck::test::TempDir("general-html-else").Write("x.html", "<p>outside</p>");
  work.Write("doc.html", "<p>inside</p>");
  PagePlace place;
  place.folder = out.str();
  place.frame.names = {"p", ".htm"};
  EXPECT_EQ(LayOutHtml(place, work.str(), elsewhere, EngineLimits{}).hr, EngineErrorHresult(46));
  // This path begins with the work folder's own name and then climbs out of it, so comparing only
  // the beginning of the path would let it through.
  EXPECT_EQ(LayOutHtml(place, work.str(), work.str() + "/../x.html", EngineLimits{}).hr, EngineErrorHresult(46));
  ASSERT_EQ(LayOutHtml(place, work.str(), work / "doc.html", EngineLimits{}).hr, S_OK);
  quodeck::textengine::PageParts parts;
  ASSERT_TRUE(quodeck::textengine::ParsePage(ReadFileText(out / "p.htm"), parts));
  EXPECT_EQ(parts.content, "<p>inside</p>\n");
}

// The helper's page starts: offsets into its HTML where the document starts a page. Each part
// is read by the sanitiser's own rules; the offsets are untrusted numbers.
TEST(OfficeLayoutTest, TheDocumentsPageBreaksStartPagesAndALongStretchIsStillCut) {
  // The page-break styles in the markup have no effect of their own: the first case passes no
  // offsets and expects a single page. Only the offsets handed to LayOutHtml start pages.
  const std::string html =
      "<html><head><style>p{page-break-before:always}</style></head><body>"
      "<p>one</p><div></div><p style=\"page-break-before: always\">two</p><p>second part</p>"
      "<p style=\"page-break-after: always\">three</p><p>four</p><script>alert(1)</script></body></html>";
  // Gives the offset of the first match, so each search text must be long enough to be unique. A
  // text not found gives a number far past the end, which is ignored as a start and shows up as a
  // missing page.
  const auto at = [&html](const char* what) { return static_cast<std::uint64_t>(html.find(what)); };
  const std::uint64_t two = at("<p style=\"page-break-before: always\">two");
  const std::uint64_t four = at("<p>four");
  // The offset lies between the script's opening and closing tags, so the part that starts there
  // no longer sees the opening tag.
  const std::uint64_t inScript = at("alert(1)");
  struct Case {
    const char* what;
    std::vector<std::uint64_t> starts;
    EngineLimits limits;
    std::vector<std::string> pages;
  };
  // Sixteen bytes are enough for "two" and "second part", 3 + 11 = 14, but not for "three" as
  // well, which would make 19. So "three" opens a new page and shares it with "four", 5 + 4 = 9.
  EngineLimits small;
  small.pageBytes = 16;
  // In the third case only the offsets two and four count, which is why its pages equal those of
  // the second. In the fourth, the part from the empty div up to "two" yields no block, so three
  // parts give two pages. In the script case the rest of the script becomes an ordinary escaped
  // paragraph.
  const std::vector<Case> cases = {
      {"no break: one page, as before", {}, EngineLimits{},
       {"<p>one</p>\n<p>two</p>\n<p>second part</p>\n<p>three</p>\n<p>four</p>\n"}},
      {"a break before and one after", {two, four}, EngineLimits{},
       {"<p>one</p>\n", "<p>two</p>\n<p>second part</p>\n<p>three</p>\n", "<p>four</p>\n"}},
      {"offsets out of order, repeated, at 0 or past the end are ignored",
       {0, two, two, 5, four, html.size(), html.size() + 7}, EngineLimits{},
       {"<p>one</p>\n", "<p>two</p>\n<p>second part</p>\n<p>three</p>\n", "<p>four</p>\n"}},
      {"a part with no block makes no page", {at("<div>"), two}, EngineLimits{},
       {"<p>one</p>\n", "<p>two</p>\n<p>second part</p>\n<p>three</p>\n<p>four</p>\n"}},
      {"a break inside a script shows its rest as text only", {inScript}, EngineLimits{},
       {"<p>one</p>\n<p>two</p>\n<p>second part</p>\n<p>three</p>\n<p>four</p>\n", "<p>alert(1)</p>\n"}},
      {"a long stretch is still cut, each break still starting a page", {two}, small,
       {"<p>one</p>\n", "<p>two</p>\n<p>second part</p>\n", "<p>three</p>\n<p>four</p>\n"}},
  };
  quodeck::test::TempDir work("general-breaks-work");
  work.Write("doc.html", html);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quodeck::test::TempDir out("general-breaks");
    PagePlace place;
    place.folder = out.str();
    place.frame.names = {"p", ".htm"};
    ASSERT_EQ(LayOutHtml(place, work.str(), work / "doc.html", c.limits, c.starts).hr, S_OK);
    std::vector<std::string> pages;
    // Pages are read from 1 until the count the page itself states. A page that cannot be parsed
    // ends the loop too, so a missing file shows as a shorter list in the comparison and not as an
    // endless loop.
    for (std::size_t i = 1;; ++i) {
      quodeck::textengine::PageParts parts;
      if (!quodeck::textengine::ParsePage(ReadFileText(out / place.frame.names.FileName(i)), parts)) break;
      pages.push_back(parts.content);
      if (i == parts.count) break;
    }
    EXPECT_EQ(pages, c.pages);
    for (const std::string& page : pages) EXPECT_EQ(page.find("<script"), std::string::npos) << page;
  }
}

// A numbered list the document's page break cuts (the export breaks before an item's
// paragraph, inside its <li>) goes on with its numbers on the next page.
TEST(OfficeLayoutTest, ANumberedListCutByAPageBreakKeepsItsNumbers) {
  // The items have no closing tags, as HTML allows, so each one ends where the next begins. The
  // third item carries the break on its paragraph.
  const std::string html =
      "<body><h1>Steps</h1>\n<ol>\n\t<li><p>Open</p>\n\t<li><p>Lift</p>\n"
      "\t<li><p style=\"page-break-before: always\">Close</p>\n\t<li><p>Fourth</p>\n</ol>\n<p>after</p></body>";
  // The offset lies after the third item's opening tag, so the second part starts with a bare
  // paragraph. The layout has to remember the open list and item from the part before.
  const std::uint64_t brk = html.find("<p style");
  quodeck::test::TempDir work("general-list-break-work");
  work.Write("doc.html", html);
  quodeck::test::TempDir out("general-list-break");
  PagePlace place;
  place.folder = out.str();
  place.frame.names = {"p", ".htm"};
  ASSERT_EQ(LayOutHtml(place, work.str(), work / "doc.html", EngineLimits{}, {brk}).hr, S_OK);
  std::vector<std::string> pages;
  for (std::size_t i = 1; i <= 2; ++i) {
    quodeck::textengine::PageParts parts;
    ASSERT_TRUE(quodeck::textengine::ParsePage(ReadFileText(out / place.frame.names.FileName(i)), parts));
    EXPECT_EQ(parts.count, 2u);
    pages.push_back(parts.content);
  }
  // The first page must not end with an empty third item for the tag already read there. The
  // second page takes up that item and starts its list at 3, after the two items shown.
  EXPECT_EQ(pages, (std::vector<std::string>{
                       "<h1>Steps</h1>\n<ol>\n<li>Open</li>\n<li>Lift</li>\n</ol>\n",
                       "<ol start=\"3\">\n<li>Close</li>\n<li>Fourth</li>\n</ol>\n<p>after</p>\n",
                   }));
}

// A text document's table is the engine's own table among its text: on the page where it
// starts, continued on the next pages with its header rows, the text after it on its last page.
TEST(OfficeLayoutTest, ADocumentsTablesAreTheEnginesTablesAmongItsText) {
  // Sixty letters make each row cost 94 bytes: 2 for its key, 60 here and 16 for each of two
  // cells. Changing the length moves the page breaks expected below.
  const std::string b(60, 'b');
  // The cells carry attributes, a script, a link and a remote picture, yet each is expected to
  // come down to its plain text, so all three rows look alike apart from their keys.
  const std::string html =
      "<body><h1 onclick=x>CV</h1><p>intro</p><table width=\"100%\" style=\"border:1px\"><col width=\"1*\"/><thead>"
      "<tr valign=top><td class=x><p align=left>k</p></td><td>v</td></tr></thead><tbody>"
      "<tr><td colspan=\"1\">a1</td><td>" + b + "</td></tr><tr><td>a2</td><td><script>alert(1)</script>" + b +
      "</td></tr><tr><td>a3</td><td><a href=\"javascript:x\">" + b + "</a><img src=\"http://x/y.png\"></td></tr>"
      "</tbody></table><p>outro</p></body>";
  struct Case {
    const char* what;
    std::size_t pageBytes;
    std::vector<std::string> pages;
  };
  // The source writes its header cells as td; they become th because their row stands in thead.
  const std::string header = "<tr><th>k</th><th>v</th></tr>\n";
  const auto row = [&b](const char* key) { return std::string("<tr><td>") + key + "</td><td>" + b + "</td></tr>\n"; };
  const std::string open = "<table class=\"qd-sheet\">\n";
  // With 200 bytes, the first page takes 7 + 34 + 94 = 135, and another row would make 229. The
  // second holds 34 + 94 = 128, and one more row would make 222. With 16 bytes no row fits, but a
  // row is not split, so each gets a page of its own, and the text after the table needs one too.
  const std::vector<Case> cases = {
      {"one page", EngineLimits{}.pageBytes,
       {"<h1>CV</h1>\n<p>intro</p>\n" + open + header + row("a1") + row("a2") + row("a3") + "</table>\n<p>outro</p>\n"}},
      // A row costs its text and 16 bytes a cell: the header row 34, the others 94; the text
      // before the table 7.
      {"continued with its header rows, the text after it on its last page", 200,
       {"<h1>CV</h1>\n<p>intro</p>\n" + open + header + row("a1") + "</table>\n",
        open + header + row("a2") + "</table>\n", open + header + row("a3") + "</table>\n<p>outro</p>\n"}},
      {"on the next page when not even its first row fits, no header repeated on a small page", 16,
       {"<h1>CV</h1>\n<p>intro</p>\n", open + header + "</table>\n", open + row("a1") + "</table>\n",
        open + row("a2") + "</table>\n", open + row("a3") + "</table>\n", "<p>outro</p>\n"}},
  };
  quodeck::test::TempDir work("general-tables-work");
  work.Write("doc.html", html);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quodeck::test::TempDir out("general-tables");
    PagePlace place;
    place.folder = out.str();
    place.frame.names = {"p", ".htm"};
    EngineLimits limits;
    // Only the page size differs from the defaults, so the page limit plays no part in these
    // cases.
    limits.pageBytes = c.pageBytes;
    ASSERT_EQ(LayOutHtml(place, work.str(), work / "doc.html", limits).hr, S_OK);
    std::vector<std::string> pages;
    for (std::size_t i = 1;; ++i) {
      quodeck::textengine::PageParts parts;
      if (!quodeck::textengine::ParsePage(ReadFileText(out / place.frame.names.FileName(i)), parts)) break;
      pages.push_back(parts.content);
      // Only a page with a table carries the tables' rules.
      EXPECT_EQ(parts.head.find("table.qd-sheet{") != std::string::npos,
                parts.content.find("<table") != std::string::npos)
          << parts.head;
      if (i == parts.count) break;
    }
    EXPECT_EQ(pages, c.pages);
  }
}

// The sheets come as data and not as HTML, and each starts a new page under its name as a heading,
// even when both would fit on one page.
TEST(OfficeLayoutTest, EachSheetStartsPagesOfTheEnginesTables) {
  quodeck::test::TempDir out("general-sheets");
  PagePlace place;
  place.folder = out.str();
  place.frame.names = {"book", ".htm"};
  std::vector<quodeck::office::Sheet> sheets(2);
  sheets[0].name = "One";
  // Both values are strings; the kind, not the look of the text, makes the second cell a number
  // and gives it the class the stylesheet aligns to the right.
  sheets[0].rows = {{false, {{quodeck::office::CellKind::Text, 1, 1, "north"}, {quodeck::office::CellKind::Number, 1, 1, "1250"}}}};
  sheets[1].name = "Two";
  sheets[1].rows = {{false, {{quodeck::office::CellKind::Text, 1, 1, "<b>"}}}};
  ASSERT_EQ(LayOutSheets(place, sheets, EngineLimits{}).hr, S_OK);
  const std::string first = ReadFileText(out / "book.htm");
  quodeck::textengine::PageParts parts;
  ASSERT_TRUE(quodeck::textengine::ParsePage(first, parts));
  EXPECT_EQ(parts.count, 2u);
  EXPECT_EQ(parts.content,
            "<h2>One</h2>\n<table class=\"qd-sheet\">\n<tr><td>north</td><td class=\"qd-num\">1250</td></tr>\n"
            "</table>\n");
  // The engine's own stylesheet right-aligns numbers.
  EXPECT_NE(parts.head.find(".qd-sheet .qd-num{text-align:right}"), std::string::npos) << parts.head;
  ASSERT_TRUE(quodeck::textengine::ParsePage(ReadFileText(out / "book_2.htm"), parts));
  // A cell's text is escaped like any other text, so "<b>" is shown as three characters and does
  // not turn anything bold.
  EXPECT_EQ(parts.content, "<h2>Two</h2>\n<table class=\"qd-sheet\">\n<tr><td>&lt;b&gt;</td></tr>\n</table>\n");

  // Two sheets need at least two pages, so a limit of one fails with the same code as too many
  // texts or slides.
  EngineLimits limits;
  limits.maxPages = 1;
  EXPECT_EQ(LayOutSheets(place, sheets, limits).hr, EngineErrorHresult(30));
}

}  // namespace
