// The text of a document the office suite saved as flat ODF (.fodt/.fods/.fodp/.fodg), split
// the way a reader sees it: a text document by page, a spreadsheet by sheet, a presentation or
// drawing by slide/page. Part of quodeck-office-helper: the helper saves the loaded document as
// flat ODF into its work folder and reads that back, so page texts come from the office
// suite's own layout (its soft page breaks) and not from a guess.
//
// Text pages end at the layout's soft page breaks and at paragraphs whose style (or a parent
// style) breaks the page before or after; an empty page between two breaks is dropped (a hard
// break at the layout's page end shows as both). Speaker notes and comments are left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "components/engines/office/SheetModel.h"

namespace quodeck::office {

// Texts in document order, at most `maxParts` of them (0: all). Empty when `flatOdf` does not
// parse as XML or holds no body of a known kind.
std::vector<std::string> OdfPartTexts(std::string_view flatOdf, int maxParts);

// The flat ODF with everything after the first `maxParts` pages (text documents, by the rules
// above) or sheets (spreadsheets) removed, for a rich conversion that must stop there. Text is
// cut between top-level blocks: a block (a paragraph, a table) the layout splits across the
// last kept page and the next stays whole. Empty when nothing is to be cut (the document is
// shorter, maxParts is 0, or the body is of another kind) or the XML does not parse.
std::string OdfCutAfter(std::string_view flatOdf, int maxParts);

// The sheets of a flat ODF spreadsheet with their cells (SheetModel.h), at most `maxSheets` of
// them (0: all). Repeated rows and cells are written out up to kMaxSheetRows rows and
// kMaxSheetColumns columns, and not at all past the last non-empty row and column (a sheet's
// trailing empty rows, however many, cost nothing); a cell's text is its paragraphs, one a
// line, cut to kMaxCellTextBytes, as is a sheet's name; rows in the table's header rows are
// marked header. Rows (and whole sheets) past kMaxSheetAnswerBytes of text and framing, all
// sheets together, are not sent. Empty when `flatOdf` does not parse or is no spreadsheet.
std::vector<Sheet> OdfSheets(std::string_view flatOdf, int maxSheets);

}  // namespace quodeck::office
