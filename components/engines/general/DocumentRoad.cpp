/*
 * Sorts a document onto a road by two independent means: the extension of its name, looked up in a
 * fixed table, and its first bytes. ChooseRoad asks for both and weighs them: a name on the PDF or
 * text road settles it, while an archive's summary can correct the family and extension an office
 * name gave. The functions keep no state, and a default RoadChoice stands for the text road
 * throughout.
 */
#include "components/engines/general/DocumentRoad.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "components/engines/text/DocumentKind.h"

namespace quodeck::general {

namespace {

struct NamedRoad {
  std::string_view extension;
  Road road;
  OfficeFamily family;
};

// Keys are lower case and without the dot, since the lookup compares them with a lowered extension
// exactly; an entry with a capital would never match.
constexpr NamedRoad kNamedRoads[] = {
    {"doc", Road::Office, OfficeFamily::Text},          {"docx", Road::Office, OfficeFamily::Text},
    {"docm", Road::Office, OfficeFamily::Text},         {"dot", Road::Office, OfficeFamily::Text},
    {"dotx", Road::Office, OfficeFamily::Text},         {"dotm", Road::Office, OfficeFamily::Text},
    {"rtf", Road::Office, OfficeFamily::Text},          {"odt", Road::Office, OfficeFamily::Text},
    {"ott", Road::Office, OfficeFamily::Text},          {"fodt", Road::Office, OfficeFamily::Text},
    {"xls", Road::Office, OfficeFamily::Spreadsheet},   {"xlsx", Road::Office, OfficeFamily::Spreadsheet},
    {"xlsm", Road::Office, OfficeFamily::Spreadsheet},  {"xlt", Road::Office, OfficeFamily::Spreadsheet},
    {"xltx", Road::Office, OfficeFamily::Spreadsheet},  {"xltm", Road::Office, OfficeFamily::Spreadsheet},
    {"ods", Road::Office, OfficeFamily::Spreadsheet},   {"ots", Road::Office, OfficeFamily::Spreadsheet},
    {"fods", Road::Office, OfficeFamily::Spreadsheet},  {"ppt", Road::Office, OfficeFamily::Presentation},
    {"pptx", Road::Office, OfficeFamily::Presentation}, {"pptm", Road::Office, OfficeFamily::Presentation},
    {"pps", Road::Office, OfficeFamily::Presentation},  {"ppsx", Road::Office, OfficeFamily::Presentation},
    {"pot", Road::Office, OfficeFamily::Presentation},  {"potx", Road::Office, OfficeFamily::Presentation},
    {"odp", Road::Office, OfficeFamily::Presentation},  {"otp", Road::Office, OfficeFamily::Presentation},
    {"fodp", Road::Office, OfficeFamily::Presentation}, {"pdf", Road::Pdf, OfficeFamily::Unknown},
};

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters for UTF-8 names: std::tolower is undefined for negative
  // values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Contains(const std::vector<std::string>& roots, std::string_view root) {
  return std::find(roots.begin(), roots.end(), root) != roots.end();
}

// substr stops at the end of a shorter text, so empty or brief input simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A name here takes effect only if kNamedRoads lists it too, because the lookup asks after a match
// there.
constexpr std::string_view kPackageNames[] = {"docx", "docm", "dotx", "dotm", "xlsx", "xlsm", "xltx", "xltm", "pptx",
                                              "pptm", "ppsx", "potx", "odt",  "ott",  "ods",  "ots",  "odp",  "otp"};

bool IsPackageName(std::string_view extension) {
  return std::find(std::begin(kPackageNames), std::end(kPackageNames), extension) != std::end(kPackageNames);
}

}  // namespace

// For "C:\a.b\Report.DOCX" the folder is cut off, "DOCX" is lowered and found, and the choice is
// the office road, Text, ".docx", with archive set.
std::optional<RoadChoice> RoadFromFileName(std::string_view fileName) {
  std::string_view name = fileName;
  // The folder goes first, or the dot in "a.b/readme" would yield the extension "b/readme".
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string extension = Lower(name.substr(dot + 1));
  for (const NamedRoad& named : kNamedRoads) {
    if (named.extension != extension) continue;
    RoadChoice choice{named.road, named.family, {}, IsPackageName(extension)};
    if (named.road == Road::Office) choice.extension = "." + extension;
    return choice;
  }
  // No value, unlike a default choice, tells ChooseRoad to judge by the bytes instead.
  if (textengine::KindFromFileName(name)) return RoadChoice{};
  return std::nullopt;
}

Signature SniffSignature(std::string_view bytes) {
  if (StartsWith(bytes, std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) return Signature::OleCompound;
  if (LooksLikeZip(bytes)) return Signature::Zip;
  // The match is at byte 0, so a leading blank or byte order mark hides the signature.
  if (StartsWith(bytes, "{\\rtf")) return Signature::Rtf;
  if (StartsWith(bytes, "%PDF-")) return Signature::Pdf;
  return Signature::None;
}

// The order decides for mixed archives: content types outrank a mimetype, and "word" outranks "xl"
// and "ppt".
RoadChoice RoadFromPackage(const ZipSummary& package) {
  if (package.contentTypes) {
    if (Contains(package.roots, "word")) return {Road::Office, OfficeFamily::Text, ".docx", true};
    if (Contains(package.roots, "xl")) return {Road::Office, OfficeFamily::Spreadsheet, ".xlsx", true};
    if (Contains(package.roots, "ppt")) return {Road::Office, OfficeFamily::Presentation, ".pptx", true};
    // With the family Unknown, ChooseRoad keeps the family and extension of an office name if
    // there was one.
    return {Road::Office, OfficeFamily::Unknown, {}, true};
  }
  if (package.mimetypeEntry) {
    constexpr std::string_view kOpenDocument = "application/vnd.oasis.opendocument.";
    const std::string_view mimetype = package.mimetype;
    if (StartsWith(mimetype, kOpenDocument)) {
      const std::string_view kind = mimetype.substr(kOpenDocument.size());
      // Only the beginning is compared, so a template, whose kind reads "text-template", also
      // becomes Text with ".odt".
      if (StartsWith(kind, "text")) return {Road::Office, OfficeFamily::Text, ".odt", true};
      if (StartsWith(kind, "spreadsheet")) return {Road::Office, OfficeFamily::Spreadsheet, ".ods", true};
      if (StartsWith(kind, "presentation")) return {Road::Office, OfficeFamily::Presentation, ".odp", true};
    }
    return {Road::Office, OfficeFamily::Unknown, {}, true};
  }
  return RoadChoice{};
}

RoadChoice RoadFromSignature(Signature signature) {
  switch (signature) {
    // Older word, spreadsheet and presentation files and encrypted packages share this container,
    // so the signature alone cannot tell the family.
    case Signature::OleCompound: return {Road::Office, OfficeFamily::Unknown, {}, false};
    case Signature::Rtf: return {Road::Office, OfficeFamily::Text, ".rtf", false};
    case Signature::Pdf: return {Road::Pdf, OfficeFamily::Unknown, {}, false};
    // ChooseRoad deals with archives before it calls this, so Zip is named here only to complete
    // the switch.
    case Signature::Zip:
    case Signature::None: break;
  }
  return RoadChoice{};
}

}  // namespace quodeck::general
