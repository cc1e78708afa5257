// What the text engine's readers make of a document: a flat list of blocks of plain text,
// each shown as one of the engine's own tags. Nothing of a source's markup survives into a
// block but its text; the page writer escapes that text. (The HTML reader can also hand out
// the source's picture references as Picture blocks, for a caller that replaces each with a
// file of its own before any page is written: HtmlReader.h.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quodeck::textengine {

enum class BlockKind {
  Paragraph,     // <p>; a "\n" in its text is a line break
  Heading,       // <h1> to <h6> by level
  ListItem,      // <li>, consecutive items of one kind of list in one <ul> or <ol> (ListMark)
  Preformatted,  // <pre>: spaces and line ends kept
  Rule,          // <hr>, no text
  // A picture beside the page: `text` is the file name of a picture the engine itself wrote
  // into the pages' folder (never a name or URL from the source). Never cut across pages. The
  // text engine's own readers make none; the general engine places office pictures so.
  Picture,
  // A table of rows of cells (`table`; `text` is empty). The text engine's readers make none
  // (only the HTML reader, when asked to: HtmlReader.h); the general engine writes it as a table
  // of its own. Any other writer shows each row's cells as a line.
  Table,
};

// One cell of a Table block, as the source gives it; the grid it stands in is the reader's
// caller's to work out (a row's cells skip the positions spans from above take).
struct TableCell {
  bool header = false;        // the source marks it a header cell
  std::uint32_t colspan = 1;  // as the source gives it, at least 1, within the reader's bounds
  std::uint32_t rowspan = 1;
  std::string text;           // clean UTF-8, unescaped; "\n" is a line break

  bool operator==(const TableCell&) const = default;
};

struct TableRow {
  bool header = false;  // in the source's header rows (<thead>)
  std::vector<TableCell> cells;

  bool operator==(const TableRow&) const = default;
};

struct Table {
  std::vector<TableRow> rows;
  // The rows and columns (a row's cells' spans added up, its widest) the source had, which is
  // more than `rows` holds when the reader's bounds left some out.
  std::uint64_t sourceRows = 0;
  std::uint64_t sourceColumns = 0;

  bool operator==(const Table&) const = default;
};

// Where a ListItem block stands in its list, so that a numbered list keeps its numbers.
struct ListMark {
  // How the list marks its items: 0 with bullets (<ul>, and an item outside any list); '1'
  // (decimal), 'a', 'A' (letters), 'i', 'I' (roman numerals) with numbers (<ol>, its type).
  char style = 0;
  // A numbered list's item: its number (the list's start, counted on, or the item's own value).
  std::int32_t number = 0;
  // The block goes on with the item before it (a second paragraph of one item, or the rest of
  // an item cut at a page's end): the same item, with no mark and no number of its own.
  bool continued = false;

  bool operator==(const ListMark&) const = default;
};

struct Block {
  BlockKind kind = BlockKind::Paragraph;
  int level = 0;     // 1-6 for a heading
  std::string text;  // clean UTF-8 (TextDecode.h), unescaped
  Table table{};     // a Table block's rows; empty for every other kind
  ListMark list{};   // a ListItem block's place in its list; {} for every other kind

  bool operator==(const Block&) const = default;
};

using Blocks = std::vector<Block>;

}  // namespace quodeck::textengine
