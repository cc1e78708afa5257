// The text engine's reader of HTML documents, which come from anyone: it keeps the text a
// browser would show and the block structure (paragraphs, headings, list items, preformatted
// text, rules, line breaks) and drops everything else: no tag, attribute, URL, script, style
// or comment of the source reaches a block.
//
// Lists: a list item's block carries its mark (Block.h's ListMark) as a browser would number
// it: an item of an <ol> its number in the <ol>'s type ("1", "a", "A", "i", "I"; anything else
// "1"), counted from the <ol>'s start (1 when it has none, or none that reads as an integer)
// or from the item's own value; an item of a <ul>, <menu> or <dir>, or outside any list, a
// bullet. An item takes the numbering of the innermost open list; nested lists come out one
// after the other, not inside each other. The text of one item after its first block (a
// second paragraph) is marked as going on with it. Lists nested more than 64 deep are not
// followed (their items are bulleted), and a reversed list counts up. In a kept table (below)
// lists are lines of their cell's text.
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
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "components/engines/text/Block.h"

namespace quodeck::textengine {

// Where a document's lists stand at a point of it: the lists open there with their counts, and
// the item open there. Read from the text before that point (HtmlDocument::lists) and handed to
// the reader of the text after it (HtmlReadOptions::lists), it numbers that text's items as a
// reader of the whole would.
struct HtmlListState {
  struct OpenList {
    std::string name;        // "ol", "ul", "menu" or "dir"
    char style = 0;          // an <ol>'s (ListMark::style); 0 for the others
    std::int32_t next = 1;   // an <ol>'s: the number its next item takes unless told

    bool operator==(const OpenList&) const = default;
  };
  std::vector<OpenList> open;  // innermost last; at most 64
  std::uint32_t beyond = 0;    // lists open inside those, counted only (saturating)
  bool inItem = false;         // text here belongs to a list item
  ListMark item;               // the mark of the last item begun

  bool operator==(const HtmlListState&) const = default;
};

struct HtmlDocument {
  std::string title;  // the first title element's text, whitespace collapsed, at most 256 bytes
  Blocks blocks;
  HtmlListState lists;  // where the lists stand at the end of the text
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
  // Where the lists stand at the start of the text: a part of a longer document read on its
  // own goes on with the lists of the part before it (that part's HtmlDocument::lists).
  HtmlListState lists;
  bool keepPictures = false;
  bool keepTables = false;
  std::size_t maxTableRows = 2000;
  std::size_t maxTableColumns = 64;
  std::size_t maxCellBytes = 1024;
};

// `text` is clean UTF-8 (DecodeText's result).
HtmlDocument ReadHtml(std::string_view text, const HtmlReadOptions& options = HtmlReadOptions{});

}  // namespace quodeck::textengine
