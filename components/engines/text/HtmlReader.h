// The text engine's reader of HTML documents, which come from anyone: it keeps the text a
// browser would show and the block structure (paragraphs, headings, list items, preformatted
// text, rules, line breaks) and drops everything else: no tag, attribute, URL, script, style
// or comment of the source reaches a block.
//
// It follows a browser's tokenizer closely enough that what it shows is what the author put
// in the text: comments, processing instructions and declarations are skipped; the contents
// of script, style, xmp, iframe, noembed, noframes and noscript are skipped up to their own
// end tag (to the end of the input when there is none); the subtrees of template, svg, math,
// object, applet, canvas, audio and video are skipped (their nesting counted); title's text is
// the document title; textarea's text is shown as preformatted text; plaintext makes the rest
// of the input preformatted text. An unterminated tag (the input ends inside it) is dropped
// with the rest of the input, as a browser does. Character references (named ones of HTML 4,
// decimal and hexadecimal) are decoded, an unknown one stays as written; numeric ones name
// clean characters only (TextDecode.h: a control, NUL among them, is dropped, a surrogate
// becomes U+FFFD, 0x80-0x9F are read as Windows-1252). Whitespace outside preformatted text collapses to one space.
//
// Bounds: one pass over the input, no recursion, no tree: deep nesting costs nothing but a
// counter (saturating), and the output is never larger than a few times the input.
//
// Pictures: by default an <img> is dropped like any other tag. With keepPictures each <img>
// outside a skipped element becomes a Picture block whose text is its first src attribute as
// written (character references decoded, surrounding white space trimmed, at most 4096
// bytes; an <img> without a src gives nothing). That text is the source's own reference, NOT
// something a page may show: the caller must replace it with the name of a file it wrote
// itself, or drop the block, before the blocks reach the page writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "components/engines/text/Block.h"

namespace quodeck::textengine {

struct HtmlDocument {
  std::string title;  // the first title element's text, whitespace collapsed, at most 256 bytes
  Blocks blocks;
};

// Tables: by default a table's cells are text of the blocks around them (a row's cells one
// paragraph, " | " between them). With keepTables each table outside a skipped element becomes
// one Table block (Block.h) at its place: its rows (<tr>) and cells (<td>, <th>) in the
// source's order, a cell a header cell when it is a <th> or in the rows of a <thead>, a row a
// header row when it is in a <thead> or all its cells are <th>, colspan and rowspan as written
// (a number from 1; anything else, 0 among them, is 1; at most maxTableColumns and
// maxTableRows). A cell's text is its whole content as text: each paragraph, heading, list
// item and line break inside it a line; a table nested in it gives its rows as lines, its cells
// " | " apart; cut to maxCellBytes at a character boundary. Text in a table outside any cell
// (a caption) is a paragraph before the table; a picture in a table a Picture block after it.
// Rows after maxTableRows and cells after maxTableColumns of a row are left out, counted in the
// block's sourceRows and sourceColumns. A table the input does not close ends with the input;
// a <table> in a table outside its cells ends the one before.
struct HtmlReadOptions {
  bool keepPictures = false;
  bool keepTables = false;
  std::size_t maxTableRows = 2000;
  std::size_t maxTableColumns = 64;
  std::size_t maxCellBytes = 1024;
};

// `text` is clean UTF-8 (DecodeText's result).
HtmlDocument ReadHtml(std::string_view text, const HtmlReadOptions& options = HtmlReadOptions{});

}  // namespace quodeck::textengine
