// The text engine's HTML reader on hostile and ordinary input: what a page shows of it (the
// content section the page writer makes of the blocks), byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "components/engines/text/HtmlReader.h"
#include "components/engines/text/PageWriter.h"

namespace {

using namespace quodeck::textengine;

std::string Content(const std::string& html) {
  PageParts parts;
  EXPECT_TRUE(ParsePage(RenderPage(PageFrame{}, ReadHtml(html).blocks, 1, 1), parts));
  return parts.content;
}

struct ReaderCase {
  const char* name;
  std::string html;
  std::string content;
};

TEST(HtmlReaderTest, HostileMarkupLeavesOnlyEscapedText) {
  const ReaderCase cases[] = {
      {"script", "<p>a<script>alert(\"<p>x</p>\")</script>b</p>", "<p>ab</p>\n"},
      {"script in capitals, end tag with a space", "x<SCRIPT type=a>1</SCRIPT >y", "<p>xy</p>\n"},
      {"end tag text split inside a script string", "<script>s='</scr'+'ipt>';</script>z", "<p>z</p>\n"},
      {"unterminated script hides the rest", "a<script>b<p>c</p>", "<p>a</p>\n"},
      {"style", "<style>p{color:red}</style><p>t</p>", "<p>t</p>\n"},
      {"noscript and iframe", "<noscript>n</noscript><iframe src=x>i</iframe>k", "<p>k</p>\n"},
      {"event attributes", "<p onclick=\"evil()\" onmouseover='x'>hi</p>", "<p>hi</p>\n"},
      {"javascript: URL", "<a href=\"javascript:alert(1)\">link</a>", "<p>link</p>\n"},
      {"img with onerror", "<img src=x onerror=alert(1)>after", "<p>after</p>\n"},
      {"quoted > inside an attribute", "<p title=\"a>b\" data-x='<i>'>c</p>", "<p>c</p>\n"},
      {"unterminated tag drops the rest", "<p>before<img src=\"x>after", "<p>before</p>\n"},
      {"unterminated attribute without quotes", "before<a href=x", "<p>before</p>\n"},
      {"unterminated comment", "a<!-- b <p>c</p>", "<p>a</p>\n"},
      {"comments and declarations", "<!DOCTYPE html><!-- c --><?xml x?>a<!---->b<!-->c", "<p>abc</p>\n"},
      {"svg subtree with a script", "<svg><script>1</script><text>x</text><svg>y</svg>z</svg>w", "<p>w</p>\n"},
      {"self-closing svg skips nothing", "<svg/>v", "<p>v</p>\n"},
      {"a name that only begins like script", "<scriptx>t</scriptx>", "<p>t</p>\n"},
      {"lone < and >", "a < b > c <3 </ >d", "<p>a &lt; b &gt; c &lt;3 d</p>\n"},
      {"entities", "&lt;b&gt; &amp;amp; &#60;&#x3c;&#X3E; &copy;&eacute;&Omega;&omega;&sigmaf;&hellip;",
       "<p>&lt;b&gt; &amp;amp; &lt;&lt;&gt; \xC2\xA9\xC3\xA9\xCE\xA9\xCF\x89\xCF\x82\xE2\x80\xA6</p>\n"},
      {"unknown and unterminated references stay as written", "&bogus; &copy &amp x &# &#x;",
       "<p>&amp;bogus; &amp;copy &amp; x &amp;# &amp;#x;</p>\n"},
      {"numeric references to controls dropped, beyond Unicode replaced",
       "&#0;&#1;&#x7F;&#xD800;&#x110000;&#99999999999;&#150;&#x5;",
       "<p>\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x80\x93</p>\n"},
      {"quotes are escaped in text", "\"it's\"", "<p>&quot;it&#39;s&quot;</p>\n"},
  };
  for (const ReaderCase& c : cases) {
    const std::string content = Content(c.html);
    EXPECT_EQ(content, c.content) << c.name;
    for (const char* forbidden : {"onclick", "javascript", "onerror", "alert"}) {
      EXPECT_EQ(content.find(forbidden), std::string::npos) << c.name << ": " << forbidden;
    }
  }
}

TEST(HtmlReaderTest, BlockStructureBecomesTheEnginesOwnTags) {
  const ReaderCase cases[] = {
      {"paragraphs and white space", "<p>  one\n two </p>\n<div>three</div>four", "<p>one two</p>\n<p>three</p>\n<p>four</p>\n"},
      {"headings", "<h1>T</h1><H3 class=x>s</H3>", "<h1>T</h1>\n<h3>s</h3>\n"},
      {"list items grouped", "<ul><li>a<li>b</ul><ol><li>c</li></ol>after",
       "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<ol>\n<li>c</li>\n</ol>\n<p>after</p>\n"},
      {"paragraphs inside list items", "<ul><li><p>a</p>b</li><li><div>c</div></ul><p>d",
       "<ul>\n<li>a</li>\n<li class=\"qd-more\">b</li>\n<li>c</li>\n</ul>\n<p>d</p>\n"},
      {"line breaks and rules", "a<br>b<br/>c<hr>d</br>e", "<p>a<br>b<br>c</p>\n<hr>\n<p>d<br>e</p>\n"},
      {"preformatted text keeps its spaces", "<pre>\n  x  <b>y</b>\n z</pre>", "<pre>  x  y\n z</pre>\n"},
      {"table cells", "<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>",
       "<p>A | B</p>\n<p>1 | 2</p>\n"},
      {"textarea and plaintext", "<textarea>&lt;t&gt;</textarea><plaintext><b>&amp;",
       "<pre>&lt;t&gt;</pre>\n<pre>&lt;b&gt;&amp;amp;</pre>\n"},
      {"empty document", "", ""},
  };
  for (const ReaderCase& c : cases) EXPECT_EQ(Content(c.html), c.content) << c.name;
}

// A numbered list keeps the numbers a browser gives its items: its type and start, an item's
// own value, the count going on past items of other lists; a bulleted list stays bulleted.
TEST(HtmlReaderTest, NumberedListsKeepTheirNumbers) {
  const ReaderCase cases[] = {
      {"the office export of a numbered list under a heading",
       "<h1 class=\"western\">\nSteps</h1>\n<ol>\n\t<li><p style=\"margin-bottom: 0in\">Open</p>\n"
       "\t<li><p style=\"margin-bottom: 0in\">Lift</p>\n\t<li><p>Close</p>\n</ol>\n<h1>Bring</h1>\n<ul>\n"
       "\t<li><p>A lamp</p>\n\t<li><p>A rope</p>\n</ul>\n",
       "<h1>Steps</h1>\n<ol>\n<li>Open</li>\n<li>Lift</li>\n<li>Close</li>\n</ol>\n<h1>Bring</h1>\n<ul>\n"
       "<li>A lamp</li>\n<li>A rope</li>\n</ul>\n"},
      {"type and start", "<ol type=\"a\" start=\"3\"><li>c<li>d</ol>",
       "<ol type=\"a\" start=\"3\">\n<li>c</li>\n<li>d</li>\n</ol>\n"},
      {"names and values in any case", "<OL TYPE=I Start=' +2x'><LI>b</OL>", "<ol type=\"I\" start=\"2\">\n<li>b</li>\n</ol>\n"},
      {"an unknown type, a start that is no number", "<ol type=disc start=x3><li>a</ol>",
       "<ol>\n<li>a</li>\n</ol>\n"},
      {"the first of each attribute", "<ol start=4 start=9 type=i type=A><li>d</ol>",
       "<ol type=\"i\" start=\"4\">\n<li>d</li>\n</ol>\n"},
      {"a negative start, a start past the largest number", "<ol start=-1><li>m<li>n</ol><ol start=99999999999><li>o</ol>",
       "<ol start=\"-1\">\n<li>m</li>\n<li>n</li>\n<li value=\"2147483647\">o</li>\n</ol>\n"},
      {"an item's own value, and the count after it", "<ol><li>a<li value=\"7\">g<li>h<li value=no>i</ol>",
       "<ol>\n<li>a</li>\n<li value=\"7\">g</li>\n<li>h</li>\n<li>i</li>\n</ol>\n"},
      {"a list the document continues", "<ol><li>a<li>b</ol><p>x</p><ol start=\"3\"><li>c</ol>",
       "<ol>\n<li>a</li>\n<li>b</li>\n</ol>\n<p>x</p>\n<ol start=\"3\">\n<li>c</li>\n</ol>\n"},
      {"two lists one after the other", "<ol><li>a</ol><ol><li>b</ol>",
       "<ol>\n<li>a</li>\n<li value=\"1\">b</li>\n</ol>\n"},
      {"a second paragraph of a numbered item", "<ol><li><p>a</p><p>a2</p><li>b</ol>",
       "<ol>\n<li>a</li>\n<li class=\"qd-more\" value=\"1\">a2</li>\n<li>b</li>\n</ol>\n"},
      {"a nested list, the outer count going on after it", "<ol type=I><li>one<ol><li>x<li>y</ol><li>two</ol>",
       "<ol type=\"I\">\n<li>one</li>\n</ol>\n<ol>\n<li>x</li>\n<li>y</li>\n</ol>\n"
       "<ol type=\"I\" start=\"2\">\n<li>two</li>\n</ol>\n"},
      {"bullets inside a numbered list", "<ol><li>a<ul><li>b</ul><li>c</ol>",
       "<ol>\n<li>a</li>\n</ol>\n<ul>\n<li>b</li>\n</ul>\n<ol start=\"2\">\n<li>c</li>\n</ol>\n"},
      {"an end tag closes the lists inside its own", "<ol><li>a<ul><li>b</ol><li>c",
       "<ol>\n<li>a</li>\n</ol>\n<ul>\n<li>b</li>\n<li>c</li>\n</ul>\n"},
      {"an end tag of no open list", "<ul><li>a</ol><li>b</ul>", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
      {"menu, dir and an item outside any list", "<menu><li>m</menu><dir><li>d</dir><li>x",
       "<ul>\n<li>m</li>\n<li>d</li>\n<li>x</li>\n</ul>\n"},
      {"a list in a skipped subtree", "<ol><li>a<svg><ol start=9><li>s</ol></svg><li>b</ol>",
       "<ol>\n<li>a</li>\n<li>b</li>\n</ol>\n"},
  };
  for (const ReaderCase& c : cases) EXPECT_EQ(Content(c.html), c.content) << c.name;
}

// A document read in parts, each part given where the lists stood at the end of the one
// before, numbers its items as the whole read at once does, wherever a block's tag cuts it.
TEST(HtmlReaderTest, APartReadOnItsOwnGoesOnWithTheListsBeforeIt) {
  const std::string html =
      "<h1>Steps</h1><ol type=a start=2><li><p>open</p><li><p>lift</p><p>then look</p><li><p>close</p>"
      "<ol><li><p>inner</p></ol><li><p>last</p></ol><ul><li><p>lamp</p></ul><p>after</p>";
  const Blocks whole = ReadHtml(html).blocks;
  ASSERT_EQ(Content(html),
            "<h1>Steps</h1>\n<ol type=\"a\" start=\"2\">\n<li>open</li>\n<li>lift</li>\n"
            "<li class=\"qd-more\" value=\"3\">then look</li>\n<li>close</li>\n</ol>\n<ol>\n<li>inner</li>\n</ol>\n"
            "<ol type=\"a\" start=\"5\">\n<li>last</li>\n</ol>\n<ul>\n<li>lamp</li>\n</ul>\n<p>after</p>\n");
  for (std::size_t cut = html.find('<', 1); cut != std::string::npos; cut = html.find('<', cut + 1)) {
    SCOPED_TRACE(html.substr(cut, 12));
    const HtmlDocument first = ReadHtml(html.substr(0, cut));
    HtmlReadOptions options;
    options.lists = first.lists;
    Blocks parts = first.blocks;
    for (const Block& block : ReadHtml(html.substr(cut), options).blocks) parts.push_back(block);
    EXPECT_EQ(parts, whole);
  }
  // Read without what came before, a part's items are bullets and its text no item's.
  const std::size_t close = html.find("<p>close");
  EXPECT_EQ(Content(html.substr(close, html.find("<ol><li><p>inner") - close)), "<p>close</p>\n");
}

TEST(HtmlReaderTest, TheTitleIsTheFirstTitleElementsText) {
  EXPECT_EQ(ReadHtml("<head><title> A &amp;\n B </title><title>second</title></head>x").title, "A & B");
  EXPECT_EQ(ReadHtml("<title><script>x</script>").title, "<script>x</script>");
  EXPECT_EQ(ReadHtml("<title>" + std::string(1000, 'a')).title.size(), 256u);
}

TEST(HtmlReaderTest, DeepNestingCostsOnlyACounter) {
  const int depth = 200000;
  std::string divs, svgs, pres;
  for (int i = 0; i < depth; ++i) {
    divs += "<div><span>";
    svgs += "<svg>";
    pres += "<pre>";
  }
  EXPECT_EQ(Content(divs + "deep"), "<p>deep</p>\n");
  // Every nested svg must be closed before the text shows again.
  std::string closers;
  for (int i = 0; i < depth - 1; ++i) closers += "</svg>";
  EXPECT_EQ(Content(svgs + "hidden" + closers + "still hidden</svg>shown"), "<p>shown</p>\n");
  EXPECT_EQ(Content(pres + "p"), "<pre>p</pre>\n");
  // Lists past 64 deep are counted, not followed: their items are bulleted, and once they are
  // closed the outer lists count on.
  std::string lists, listClosers;
  for (int i = 0; i < depth; ++i) lists += "<ol>";
  for (int i = 0; i < depth - 1; ++i) listClosers += "</ol>";
  EXPECT_EQ(Content(lists + "<li>deep" + listClosers + "<li>outer"),
            "<ul>\n<li>deep</li>\n</ul>\n<ol>\n<li>outer</li>\n</ol>\n");
}

// With pictures kept, an <img> is a Picture block of its src as written, in its place among
// the text; the reference is the caller's to judge (never a page's until replaced).
TEST(HtmlReaderTest, PicturesAreHandedOutOnlyWhenAskedFor) {
  HtmlReadOptions keep;
  keep.keepPictures = true;
  const std::string html =
      "<p>a<img alt=x SRC = \" p&amp;1.png \" src=second.png>b</p><img src=''><img><img src=c.gif/>"
      "<svg><img src=hidden.png></svg><script><img src=s.png></script><img src=\"unterminated";
  const Blocks kept = ReadHtml(html, keep).blocks;
  const Blocks expected = {{BlockKind::Paragraph, 0, "a"},       {BlockKind::Picture, 0, "p&1.png"},
                           {BlockKind::Paragraph, 0, "b"},       {BlockKind::Picture, 0, "c.gif/"}};
  EXPECT_EQ(kept, expected);
  // By default an <img> is gone like any other tag.
  EXPECT_EQ(ReadHtml(html).blocks, (Blocks{{BlockKind::Paragraph, 0, "ab"}}));
}

// A picture block is a link to the named file beside the page, encoded like the navigation's.
TEST(HtmlReaderTest, APictureBlockLinksToItsFileBesideThePage) {
  PageFrame frame;
  frame.linkBase = "/show/";
  PageParts parts;
  ASSERT_TRUE(ParsePage(RenderPage(frame, {{BlockKind::Picture, 0, "a b\"<x>.png"}}, 1, 1), parts));
  EXPECT_EQ(parts.content, "<p class=\"qd-picture\"><img src=\"/show/a%20b%22%3Cx%3E.png\" alt=\"\"></p>\n");
}

// The blocks read with tables kept, one line each: "p:text", "img:src", and a table as
// "table" then its rows, "  h|" for a header row, its cells " | " apart: "th:" for a header
// cell, "(c2)" and "(r3)" for spans, each line end of a text as "/".
std::string Described(const std::string& html, HtmlReadOptions options = HtmlReadOptions{}) {
  options.keepTables = true;
  options.keepPictures = true;
  std::string out;
  const auto text = [](std::string t) {
    for (char& c : t) {
      if (c == '\n') c = '/';
    }
    return t;
  };
  for (const Block& block : ReadHtml(html, options).blocks) {
    switch (block.kind) {
      case BlockKind::Table: {
        out += "table " + std::to_string(block.table.sourceRows) + "x" + std::to_string(block.table.sourceColumns) + "\n";
        for (const TableRow& row : block.table.rows) {
          out += row.header ? "  h|" : "  |";
          for (const TableCell& cell : row.cells) {
            out += " ";
            if (cell.header) out += "th:";
            if (cell.colspan != 1) out += "(c" + std::to_string(cell.colspan) + ")";
            if (cell.rowspan != 1) out += "(r" + std::to_string(cell.rowspan) + ")";
            out += text(cell.text) + " |";
          }
          out += "\n";
        }
        break;
      }
      case BlockKind::Picture:
        out += "img:" + block.text + "\n";
        break;
      default:
        out += (block.kind == BlockKind::Heading ? "h:" : block.kind == BlockKind::ListItem ? "li:" : "p:") +
               text(block.text) + "\n";
    }
  }
  return out;
}

// With tables kept, a table is one block of its rows and cells as the source has them: header
// cells and rows, spans as written within the bounds, a cell's paragraphs, lists, headings and
// nested tables as lines of its text, its pictures after it.
TEST(HtmlReaderTest, TablesAreKeptAsRowsOfCellsWhenAskedFor) {
  const ReaderCase cases[] = {
      {"rows and cells in order, text around them",
       "<p>before</p><table><tr><td> a  b </td><td>c</td></tr><tr><td>d</td></tr></table>after",
       "p:before\ntable 2x2\n  | a b | c |\n  | d |\np:after\n"},
      {"thead rows and th cells are header cells; a row of th cells a header row",
       "<table><thead><tr><td>h1<td>h2</thead><tbody><tr><th>k<td>v<tr><th>x<th>y</table>",
       "table 3x2\n  h| th:h1 | th:h2 |\n  | th:k | v |\n  h| th:x | th:y |\n"},
      {"spans as written; nonsense and 0 are 1; past the bounds cut to them",
       "<table><tr><td colspan=2 rowspan='3'>a<td colspan=\" +4 \">b<td colspan=x rowspan=0>c"
       "<td COLSPAN=999999999999 colspan=2>d</table>",
       "table 1x71\n  | (c2)(r3)a | (c4)b | c | (c64)d |\n"},
      {"a cell's paragraphs, line breaks, headings and list items are its lines",
       "<table><tr><td><p>one</p><p>two<br>three</p><h2>four</h2><ul><li>five<li>six</ul></td></tr></table>",
       "table 1x1\n  | one/two/three/four/five/six |\n"},
      {"a nested table's rows are lines, its cells ' | ' apart",
       "<table><tr><td>out<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>tail</td><td>next</td></tr>"
       "</table>",
       "table 1x2\n  | out/a | b/c/tail | next |\n"},
      {"a nested cell's paragraphs",
       "<table><tr><td><table><tr><td><p>a</p><p>b</p></td>\n <td> <p>c</p></td></tr><tr><td><p>d</td></table></table>",
       "table 1x1\n  | a/b | c/d |\n"},
      {"pictures follow the table, a caption precedes it",
       "<table><caption>The cap</caption><tr><td>x<img src=a.png>y</td></tr></table><p>z",
       "p:The cap\ntable 1x1\n  | xy |\nimg:a.png\np:z\n"},
      {"an unclosed table ends with the input, a table outside a cell ends the one before",
       "<table><tr><td>a<table><tr><td>b</td></tr></table></td></tr><table><td>c",
       "table 1x1\n  | a/b |\ntable 1x1\n  | c |\n"},
      {"markup and references in a cell are text only",
       "<table><tr><td><b onclick=x>&lt;b&gt;</b> &amp; <script>alert(1)</script><svg><text>no</text></svg></td></tr></table>",
       "table 1x1\n  | <b> & |\n"},
      {"a table with no row gives nothing but its text", "<table>loose <tr></tr></table>",
       "p:loose\ntable 1x0\n  |\n"},
      {"a table inside a skipped subtree is skipped", "<svg><table><tr><td>x</td></tr></table></svg>y", "p:y\n"},
  };
  for (const ReaderCase& c : cases) EXPECT_EQ(Described(c.html), c.content) << c.name;
  // Without keepTables the cells stay text of the paragraphs around them.
  EXPECT_EQ(Content("<table><tr><td>a</td><td>b</td></tr></table>"), "<p>a | b</p>\n");
}

TEST(HtmlReaderTest, ATablesRowsColumnsAndCellTextAreBounded) {
  HtmlReadOptions small;
  small.maxTableRows = 2;
  small.maxTableColumns = 2;
  small.maxCellBytes = 5;
  EXPECT_EQ(Described("<table><tr><td>abcdefgh<td>b<td>c<tr><td>d<tr><td colspan=9>e<td>f</table>", small),
            "table 3x3\n  | abcde | b |\n  | d |\n");
  // A cut never splits a character.
  EXPECT_EQ(Described("<table><td>abcd\xC3\xA9</table>", small), "table 1x1\n  | abcd |\n");
  // Many rows and cells cost only their counts.
  std::string many = "<table>";
  for (int i = 0; i < 100000; ++i) many += "<tr><td>x<td>y<td>z";
  const HtmlDocument read = ReadHtml(many, [&] {
    HtmlReadOptions o = small;
    o.keepTables = true;
    return o;
  }());
  ASSERT_EQ(read.blocks.size(), 1u);
  EXPECT_EQ(read.blocks[0].table.rows.size(), 2u);
  EXPECT_EQ(read.blocks[0].table.sourceRows, 100000u);
  EXPECT_EQ(read.blocks[0].table.sourceColumns, 3u);
}

}  // namespace
