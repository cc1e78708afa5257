// What the text engine's readers make of a document: a flat list of blocks of plain text,
// each shown as one of the engine's own tags. Nothing of a source's markup survives into a
// block but its text; the page writer escapes that text. (The HTML reader can also hand out
// the source's picture references as Picture blocks, for a caller that replaces each with a
// file of its own before any page is written: HtmlReader.h.)
#pragma once

#include <string>
#include <vector>

namespace quodeck::textengine {

enum class BlockKind {
  Paragraph,     // <p>; a "\n" in its text is a line break
  Heading,       // <h1> to <h6> by level
  ListItem,      // <li>, consecutive items in one <ul>
  Preformatted,  // <pre>: spaces and line ends kept
  Rule,          // <hr>, no text
  // A picture beside the page: `text` is the file name of a picture the engine itself wrote
  // into the pages' folder (never a name or URL from the source). Never cut across pages. The
  // text engine's own readers make none; the general engine places office pictures so.
  Picture,
};

struct Block {
  BlockKind kind = BlockKind::Paragraph;
  int level = 0;     // 1-6 for a heading
  std::string text;  // clean UTF-8 (TextDecode.h), unescaped

  bool operator==(const Block&) const = default;
};

using Blocks = std::vector<Block>;

}  // namespace quodeck::textengine
