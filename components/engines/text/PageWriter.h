// The pages the text engine writes: HTML made of its own tags around escaped text, nothing
// else. A document of n pages is the page file the handler named (<stem><ext>) and the files
// <stem>_2<ext> to <stem>_n<ext> beside it; each page links to the one before and after it.
//
// A page, byte for byte (the handler splits it at "<HEAD>" and "<BODY"; Print reads it back):
//
//   <!DOCTYPE html>
//   <!--qd-text-page <i> of <n>-->
//   <html>
//   <HEAD>
//   <meta charset="utf-8">
//   <title>escaped title</title>
//   <style>the engine's own rules, with the background colour</style>
//   </HEAD>
//   <BODY>
//   [navigation, when n > 1]
//   <!--qd-text-content-->
//   the content: <p>, <h1>-<h6>, <ul><li>, <ol><li> (type, start and value: a numbered
//   list's numbers; class qd-more: the rest of the item before, with no mark of its own),
//   <pre>, <hr>, <br>, and <img> of pictures the engine itself placed beside the page (a
//   Picture block: its src is the link to that file); and, on the general engine's pages of a
//   workbook or a text document, its own tables (SheetTables.h)
//   <!--/qd-text-content-->
//   [navigation]
//   </BODY>
//   </html>
//
// Links are the show-file URL the handler sends (option 179) followed by the page's file name,
// percent-encoded; a URL that is not http(s) or a path from the server's root is not used, and
// the links are then relative to the page's own folder.
//
// A page of the viewer's window (the frame's viewer head is set: the handler sent the product
// URL, option 183) carries, at the end of its <HEAD>, what puts it there:
//
//   <script type="text/javascript">
//   var g_szOWABuild = '<build>';            the OWA build and theme (options 215 and 216;
//   var g_szOWATheme = '<theme>';            "default" and "base" when not given) and look
//   var g_nOWAPremiumExp = <0|1>;            (217), which the show rewrites per request
//   var g_szZBQDMenu = "<product>/zbmo/menu.html?AB3t54Ne=1&Eng=<id>&bld=<build>&thm=<theme>&prexp=<0|1>[&313=<ll>]";
//   var g_szZBQDProduct = "<product>";       the product URL
//   var g_szZBQDClose = "<close URL>";       option 184 (empty when unusable)
//   var g_nZBQDEngine = <id>;                the engine that made the page: menu and print
//   var g_nZBQDPage = <i>, g_nZBQDPages = <n>;
//   var g_szZBQDFirstPage = "<link to page 1>";
//   </script>
//   <script type="text/javascript" src="<product>/images/zb_qdViewer.js"></script>
//
// The script (the install tree's viewer scripts) puts the menu page beside the document and
// gives the menu's links their actions. The menu link's query keeps the keys bld, thm and
// prexp, whose values the show command rewrites from the request (the menu refuses an empty
// one). Values from the request are percent-encoded in the link and script-escaped in strings;
// a product or close URL with a character outside plain URL characters is not used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "components/engines/text/Block.h"

namespace quodeck::textengine {

// The file names of a document's pages.
struct PageNames {
  std::string stem;       // the first page's name without its extension
  std::string extension;  // with its dot (".htm"), or empty
  // 1 gives <stem><ext>; i > 1 gives <stem>_<i><ext>.
  std::string FileName(std::size_t index) const;
};

// Where a document's pages sit in the viewer's window: the options of the handler that say it.
struct ViewerPlace {
  std::string productUrl;     // 183: "<scheme>://<host>/<folder>" or "/<folder>"; empty: no window
  std::string closeUrl;       // 184
  std::string build, theme;   // 215, 216: the OWA build and theme (empty: "default", "base")
  std::int32_t premium = 0;   // 217: non-zero the premium look of the menu, 0 the basic one
  std::string language;       // 190: a two-letter code goes to the menu (its 313)
  std::int32_t engineId = 0;  // the engine's number in the settings, for the menu and print
};

// The part of a viewer page's head that all its pages share (the variables above from
// g_szOWABuild to g_nZBQDEngine, then the script element); empty when `viewer` has no usable
// product URL, and then the pages are bare.
struct ViewerHead {
  std::string variables;  // lines of "var ...;\n"
  std::string script;     // the script element, "\n"-ended
};
ViewerHead MakeViewerHead(const ViewerPlace& viewer);

// What every page of one document shares.
struct PageFrame {
  std::string title;       // unescaped
  std::string background;  // the page colour: 3 or 6 hexadecimal digits (anything else: f3f3f3)
  std::string linkBase;    // LinkBase's result
  PageNames names;
  ViewerHead viewer;       // MakeViewerHead's result; empty: a bare page
};

// The prefix of every link (ending with "/"), or "" for links relative to the page's folder
// when `showFileUrl` is empty, holds a control character or a space, or is neither http://,
// https:// (either case) nor a path from the root ("/x", not "//x").
std::string LinkBase(std::string_view showFileUrl);

// Cuts `blocks` into pages of at most `pageBytes` bytes of text each (an over-long block is cut
// at its last line end that fits, else at a character boundary, the rest of a list item going
// on with it (ListMark::continued); a picture counts as one byte and is never cut);
// `pageBytes` below 16 counts as 16. No blocks give one empty page. False when more than
// `maxPages` pages would be needed. With `firstUsed`, the first page continues
// one that already holds that much (it may then stay empty: the blocks start on the next).
// A Table block (the general engine places its tables itself) counts as one byte here.
bool SplitIntoPages(const Blocks& blocks, std::size_t pageBytes, std::size_t maxPages, std::vector<Blocks>& pages,
                    std::size_t firstUsed = 0);

// The content RenderPage puts between its frame's parts. Consecutive list items of one style
// are one list: a <ul>, or an <ol> of their type that starts at the first one's number, an item
// whose number the counting would not give carrying it as its value. A Table block's rows are
// paragraphs, a row's cells " | " apart (only the general engine writes tables: SheetTables.h).
std::string RenderBlocks(const PageFrame& frame, const Blocks& blocks);

// Page `index` (from 1) of `count`. A Picture block's text must be a file name the engine wrote
// beside the page: it becomes a link like the navigation's, never a URL of its own.
std::string RenderPage(const PageFrame& frame, const Blocks& blocks, std::size_t index, std::size_t count);
// The engine's own style rules a page carries. Text: the rules every page has. Tables: those
// and the rules of the general engine's tables (borders, th shaded, class qd-num right-aligned
// for numbers); only pages that hold a table carry them.
enum class PageStyle { Text, Tables };

// Page `index` (from 1) of `count` around `content`, which the caller made safe: only its own
// tags and attributes around escaped text (the frame adds nothing of the document).
std::string RenderContentPage(const PageFrame& frame, const std::string& content, std::size_t index,
                              std::size_t count, PageStyle style = PageStyle::Text);
// The one page of a picture: an <img> of the file `pictureFile` beside the page, `alt` its text.
std::string RenderPicturePage(const PageFrame& frame, const std::string& pictureFile, const std::string& alt);
// The one page of the fallback engine: `message` in a paragraph (its lines as lines), escaped.
// With a `link` (an "http://" or "https://" address, or one from "/"; any other is shown as
// text only), the page links to it: the message's end, when it is that address, becomes the
// link, else the link follows the message; its address and its text escaped as the page's.
std::string RenderFallbackPage(const PageFrame& frame, const std::string& message, const std::string& link = {});

// A page read back: its place, the content of its <HEAD> and its content section.
struct PageParts {
  std::size_t index = 0;
  std::size_t count = 0;
  std::string head;
  std::string content;
};
// False when `page` is not a page of this engine's layout.
bool ParsePage(std::string_view page, PageParts& out);

}  // namespace quodeck::textengine
