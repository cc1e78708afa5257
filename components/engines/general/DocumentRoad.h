// Which road a document takes through the general engine: the text engine's own readers (plain
// text, HTML, pictures, and its answer for anything binary it does not know), the office helper
// (word processing, spreadsheet and presentation documents), or the PDF reader.
//
// The file name the handler sends (option 206) decides when its extension names a road; else
// the first bytes do: an OLE compound file (D0 CF 11 E0 A1 B1 1A E1), a ZIP archive holding
// "[Content_Types].xml" (Office Open XML) or "mimetype" (OpenDocument), "{\rtf", "%PDF-". A ZIP
// archive is read through its checked directory (ZipDirectory.h) before it is judged; anything
// else (pictures, HTML, text, unknown bytes) goes to the text engine, which sniffs for itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "components/engines/general/ZipDirectory.h"

namespace quodeck::general {

enum class Road { Text, Office, Pdf };
// What kind of office document, as far as it is known before the helper opens it (the
// helper's answer is the last word). Partial conversion of pages applies to Text.
enum class OfficeFamily { Unknown, Text, Spreadsheet, Presentation };

struct RoadChoice {
  Road road = Road::Text;
  OfficeFamily family = OfficeFamily::Unknown;
  std::string extension;  // office road: the extension (".docx") the helper's copy is given, or ""
  bool archive = false;   // the name promises a ZIP package (Office Open XML, OpenDocument)

  bool operator==(const RoadChoice&) const = default;
};

// The road the extension of `fileName` names (ignoring case; a folder path with "/" or "\" may
// come first): doc docx docm dot dotx dotm rtf odt ott fodt, xls xlsx xlsm xlt xltx xltm ods ots
// fods, ppt pptx pptm pps ppsx pot potx odp otp fodp give the office road; pdf the PDF road;
// the text engine's names (DocumentKind.h: txt, csv, htm, html, png, jpg, gif, ...) the text
// road; any other extension, or none, nothing. The names of Office Open XML and OpenDocument
// packages (docx, xlsx, odt, ...; not fodt, fods, fodp) promise an archive: bytes that are
// neither an archive nor an OLE compound file (the form a password-protected package takes)
// are a damaged document, whatever else they are.
std::optional<RoadChoice> RoadFromFileName(std::string_view fileName);

enum class Signature { None, OleCompound, Zip, Rtf, Pdf };
// The signature `bytes` begin with.
Signature SniffSignature(std::string_view bytes);

// The road of a ZIP archive that passed its check: the office road for Office Open XML (the
// family from its "word", "xl" or "ppt" folder) and OpenDocument (the family from the
// mimetype), else the text road (an archive of no office kind).
RoadChoice RoadFromPackage(const ZipSummary& package);

// The road of bytes with signature `signature` that are not a ZIP archive.
RoadChoice RoadFromSignature(Signature signature);

}  // namespace quodeck::general
