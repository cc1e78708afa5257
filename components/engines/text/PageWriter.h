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
//   the content: <p>, <h1>-<h6>, <ul><li>, <pre>, <hr>, <br>, and <img> of pictures the
//   engine itself placed beside the page (a Picture block: its src is the link to that file)
//   <!--/qd-text-content-->
//   [navigation]
//   </BODY>
//   </html>
//
// Links are the show-file URL the handler sends (option 179) followed by the page's file name,
// percent-encoded; a URL that is not http(s) or a path from the server's root is not used, and
// the links are then relative to the page's own folder.
#pragma once

#include <cstddef>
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

// What every page of one document shares.
struct PageFrame {
  std::string title;       // unescaped
  std::string background;  // the page colour: 3 or 6 hexadecimal digits (anything else: f3f3f3)
  std::string linkBase;    // LinkBase's result
  PageNames names;
};

// The prefix of every link (ending with "/"), or "" for links relative to the page's folder
// when `showFileUrl` is empty, holds a control character or a space, or is neither http://,
// https:// (either case) nor a path from the root ("/x", not "//x").
std::string LinkBase(std::string_view showFileUrl);

// Cuts `blocks` into pages of at most `pageBytes` bytes of text each (an over-long block is cut
// at its last line end that fits, else at a character boundary; a picture counts as one byte
// and is never cut); `pageBytes` below 16 counts as 16. No blocks give one empty page. False when more than `maxPages` pages would be needed.
bool SplitIntoPages(const Blocks& blocks, std::size_t pageBytes, std::size_t maxPages, std::vector<Blocks>& pages);

// Page `index` (from 1) of `count`. A Picture block's text must be a file name the engine wrote
// beside the page: it becomes a link like the navigation's, never a URL of its own.
std::string RenderPage(const PageFrame& frame, const Blocks& blocks, std::size_t index, std::size_t count);
// Page `index` (from 1) of `count` around `content`, which the caller made safe: only its own
// tags and attributes around escaped text (the frame adds nothing of the document).
std::string RenderContentPage(const PageFrame& frame, const std::string& content, std::size_t index,
                              std::size_t count);
// The one page of a picture: an <img> of the file `pictureFile` beside the page, `alt` its text.
std::string RenderPicturePage(const PageFrame& frame, const std::string& pictureFile, const std::string& alt);
// The one page of the fallback engine: `message` in a paragraph.
std::string RenderFallbackPage(const PageFrame& frame, const std::string& message);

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
