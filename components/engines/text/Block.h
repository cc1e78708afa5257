// What the text engine's readers make of a document: a flat list of blocks of plain text,
// each shown as one of the engine's own tags. Nothing of a source's markup survives into a
// block but its text; the page writer escapes that text.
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
};

struct Block {
  BlockKind kind = BlockKind::Paragraph;
  int level = 0;     // 1-6 for a heading
  std::string text;  // clean UTF-8 (TextDecode.h), unescaped

  bool operator==(const Block&) const = default;
};

using Blocks = std::vector<Block>;

}  // namespace quodeck::textengine
