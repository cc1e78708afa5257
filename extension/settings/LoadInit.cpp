/*
 * Turns an INI file of conversion options into rows of option id and value in a two-dimensional
 * VARIANT array. Load drives it: it copies the caller's array, lets ReadINI collect the values by
 * option id, builds the nested style arrays, and writes the rows in the order BuildFillOrder
 * gives, then the carried rows, then the extra ones. SetPath has to come first; without a path
 * ReadINI reports failure and the rows are still written, but with zero values. The list behind
 * SaveINIFileString is set only while ReadINI runs.
 */
#include "extension/settings/LoadInit.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <new>
#include <string_view>

#include "common/Log.h"
#include "extension/settings/ProfileFile.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"

using platform::com::SafeArray;
using platform::com::SafeArrayPtr;
using platform::com::Variant;

namespace {

// How a key's text becomes its option value.
enum class Kind {
  Text,     // VT_BSTR
  Flag,     // 1 only for the exact text "TRUE"
  Integer,  // leading decimal number, 0 when there is none
  Enum,     // enumeration name (GetEnumValue)
  Char,     // the first byte of the text, unsigned
  MaxMem,   // integer, where the name LONG_MAX (any case) means 2147483647
};

// The default text goes through the same conversion as text from the file, so it must suit the
// kind: "TRUE" for a Flag gives 1, and "" for an Integer or an Enum gives 0.
struct KeyOption {
  const char* key;
  LONG optionId;
  Kind kind;
  const char* defaultText;
};

constexpr const char* kTemplateSection = "KVHTMLTemplateEx";
constexpr const char* kOptionsSection = "KVHTMLOptionsEx";
constexpr const char* kTocSection = "KVHTMLTOCOptions";
constexpr const char* kHeadingSection = "KVHTMLHeadingInfo";
constexpr const char* kStyleSection = "KVStyle";
constexpr const char* kTrackChangesSection = "TrackChanges";
constexpr const char* kAuthorStyleSection = "AUTHORSTYLE";

// Ids 22 to 45 are absent because their key names contain a heading level; ReadINI builds those
// names in a loop.
constexpr KeyOption kTemplateKeys[] = {
    {"szMainTop", 1, Kind::Text, ""},
    {"szMainBottom", 2, Kind::Text, ""},
    {"szFirstH1Start", 3, Kind::Text, ""},
    {"szFirstH1End", 4, Kind::Text, ""},
    {"szMiddleH1Start", 5, Kind::Text, ""},
    {"szMiddleH1End", 6, Kind::Text, ""},
    {"szLastH1Start", 7, Kind::Text, ""},
    {"szLastH1End", 8, Kind::Text, ""},
    {"szXFile", 9, Kind::Text, ""},
    {"szStartBlock", 10, Kind::Text, ""},
    {"szEndBlock", 11, Kind::Text, ""},
    {"szChunkTemplate", 12, Kind::Text, ""},
    {"szTableHTML", 13, Kind::Text, ""},
    {"szUserSummary", 14, Kind::Text, ""},
    {"szXStartBlock", 15, Kind::Text, ""},
    {"szXEndBlock", 16, Kind::Text, ""},
    {"szH2HTML", 17, Kind::Text, ""},
    {"szH3HTML", 18, Kind::Text, ""},
    {"szH4HTML", 19, Kind::Text, ""},
    {"szH5HTML", 20, Kind::Text, ""},
    {"szH6HTML", 21, Kind::Text, ""},
    {"bPutBlocksInSeparateFiles", 53, Kind::Flag, "FALSE"},
    {"bHardPageMakesNewBlock", 54, Kind::Flag, "FALSE"},
    {"bTableHTMLForSpreadsheetOnly", 55, Kind::Flag, "FALSE"},
    {"lcbBlockSize", 175, Kind::Integer, "0"},
};

// The order here has no effect on the array. A new key also needs its id in BuildFillOrder, or its
// value is read and never written, and kIniRows has to grow with the added row.
constexpr KeyOption kOptionKeys[] = {
    {"OutputCharSet", 151, Kind::Enum, "KVCS_UNKNOWN"},
    {"bUseDocumentColors", 56, Kind::Flag, "TRUE"},
    {"bUseDocumentFontInfo", 57, Kind::Flag, "TRUE"},
    {"bSupportFontFace", 58, Kind::Flag, "FALSE"},
    {"bSupportUserFontSizeMapping", 60, Kind::Flag, "FALSE"},
    {"bDisplayRelativeFontSize", 61, Kind::Flag, "FALSE"},
    {"bSupportRFC1942_cols", 62, Kind::Flag, "FALSE"},
    {"bNbspEmptyCells", 63, Kind::Flag, "FALSE"},
    {"SATableBorder", 159, Kind::Enum, "SA_BaseOnDocument"},
    {"nTableBorderWidth", 160, Kind::Integer, "1"},
    {"szBaseURL", 46, Kind::Text, ""},
    {"szMainURL", 47, Kind::Text, ""},
    {"szDefaultOutputDirectory", 48, Kind::Text, ""},
    {"szPicPath", 49, Kind::Text, ""},
    {"szPicURL", 50, Kind::Text, ""},
    {"szJavaURL", 51, Kind::Text, ""},
    {"szJavaArchive", 52, Kind::Text, ""},
    {"bRemoveFileNameSpaces", 64, Kind::Flag, "FALSE"},
    {"bRasterizeFiles", 65, Kind::Flag, "FALSE"},
    {"OutputRasterGraphicType", 161, Kind::Enum, "KVGFX_PNG"},
    {"OutputVectorGraphicType", 162, Kind::Enum, "KVGFX_WMF"},
    {"cxVectorToRasterXRes", 163, Kind::Integer, "0"},
    {"cyVectorToRasterYRes", 164, Kind::Integer, "0"},
    {"bGenerateURLs", 66, Kind::Flag, "TRUE"},
    {"lcbMaxMemUsage", 172, Kind::MaxMem, "LONG_MAX"},
    {"bSupportColumnHeadings", 67, Kind::Flag, "FALSE"},
    {"bSupportRowHeadings", 68, Kind::Flag, "FALSE"},
    {"bSupportCellSpan", 69, Kind::Flag, "FALSE"},
    {"bSupportRowSpan", 70, Kind::Flag, "FALSE"},
    {"bSupportColumnWidth", 71, Kind::Flag, "FALSE"},
    {"bRemoveEmptyColumns", 72, Kind::Flag, "FALSE"},
    {"bRemoveEmptyRows", 173, Kind::Flag, "FALSE"},
    {"nRowsBeforeSplit", 165, Kind::Integer, ""},
    {"OutputLanguageID", 166, Kind::Enum, "Language_UNKNOWN"},
    {"eStyleSheetType", 167, Kind::Enum, "STYLESHEET_DISABLED"},
    {"bTabsToTables", 73, Kind::Flag, "FALSE"},
    {"bForceOutputCharSet", 74, Kind::Flag, "FALSE"},
    {"bEnableEmptyRows", 75, Kind::Flag, "FALSE"},
    {"cReplaceChar", 168, Kind::Char, " "},
    {"cRedact", 169, Kind::Char, "X"},
    {"eSrcCharSet", 170, Kind::Enum, ""},
    {"bForceSrcCharSet", 76, Kind::Flag, "FALSE"},
    {"nCompressionQuality", 171, Kind::Integer, "0"},
};

constexpr KeyOption kTocKeys[] = {
    {"bAllowHeadingsInTables", 77, Kind::Flag, "FALSE"},
    {"headingCreateType", 174, Kind::Enum, ""},
};

constexpr KeyOption kTrackChangesKeys[] = {
    {"HLStartBlock", 240, Kind::Text, "KVCS_UNKNOWN"},
    {"HLEndBlock", 241, Kind::Text, "KVCS_UNKNOWN"},
    {"RMInsPre", 242, Kind::Text, "KVCS_UNKNOWN"},
    {"RMDelPre", 243, Kind::Text, "KVCS_UNKNOWN"},
    {"RMStartBlock", 244, Kind::Text, "KVCS_UNKNOWN"},
    {"RMEndBlock", 245, Kind::Text, "KVCS_UNKNOWN"},
    {"RMSummary", 248, Kind::Integer, "KVCS_UNKNOWN"},
};

// KVHTMLHeadingInfo keys: one value per heading level; option id 78 + 12 (L - 1) + index.
struct HeadingKey {
  const char* key;
  LONG index;
  bool isFlag;
};
// The indexes run from 0 to 11 without a gap, matching the step of 12 ids between levels in
// HeadingOption.
constexpr HeadingKey kHeadingKeys[] = {
    {"bMustBeBold", 0, true},   {"bMustBeItalic", 1, true},  {"bMustBeUnderlined", 2, true},
    {"bNonZeroIndent", 3, true}, {"bNoTabs", 4, true},         {"bNoMultiSpaces", 5, true},
    {"mSpaceBefore", 6, false}, {"mSpaceAfter", 7, false},   {"minParaLen", 8, false},
    {"maxParaLen", 9, false},   {"fontSizeMin", 10, false},  {"fontSizeMax", 11, false},
};
constexpr LONG kHeadingLevels = 6;
// Level 1 takes ids 78 to 89 and level 6 takes 138 to 149, so the levels do not overlap. Level 3
// with index 4 gives 78 + 24 + 4 = 106.
constexpr LONG HeadingOption(LONG level, LONG index) { return 78 + 12 * (level - 1) + index; }

// The seven sizes take ids 152 to 158, one for each default below.
constexpr LONG kFontSizeMapFirst = 152;
constexpr std::array<LONG, 7> kFontSizeDefaults = {8, 10, 12, 14, 18, 24, 36};

// Options 180 and 247 hold nested arrays that Load builds, so they have no entry in the records'
// value map. The count, option 246, is an ordinary value in it.
constexpr LONG kStyleOption = 180;
constexpr LONG kAuthorStyleCountOption = 246;
constexpr LONG kAuthorStyleOption = 247;

struct EnumName {
  const char* name;
  LONG value;
};
// All groups share one table and GetEnumValue takes the first exact match, so a name must be
// unique across the groups, while values may repeat. The group is not checked: a key that expects
// a graphics type also accepts the name of a character set.
constexpr EnumName kEnumNames[] = {
    // graphics types
    {"KVGFX_GIF", 0}, {"KVGFX_JPEG", 1}, {"KVGFX_PNG", 2}, {"KVGFX_CGM", 3}, {"KVGFX_WMF", 4}, {"KVGFX_JAVA", 5},
    // anchors
    {"VectorPictureAnchorEx", 0}, {"RasterPictureAnchorEx", 1}, {"H1AnchorEx", 2}, {"H2AnchorEx", 3},
    {"H3AnchorEx", 4}, {"H4AnchorEx", 5}, {"H5AnchorEx", 6}, {"H6AnchorEx", 7}, {"XAnchorEx", 8},
    {"AnimatedGIFAnchorEx", 9}, {"GeneralAnchorEx", 10},
    // heading creation
    {"KVHC_DocHeadingsOnly", 0}, {"KVHC_CreateHeadingsAlways", 1},
    // character sets
    {"KVCS_UNKNOWN", 0}, {"KVCS_SJIS", 1}, {"KVCS_GB", 2}, {"KVCS_BIG5", 3}, {"KVCS_KSC", 4},
    {"KVCS_1250", 5}, {"KVCS_1251", 6}, {"KVCS_1252", 7}, {"KVCS_1253", 8}, {"KVCS_1254", 9},
    {"KVCS_1255", 10}, {"KVCS_1256", 11}, {"KVCS_1257", 12}, {"KVCS_1258", 13},
    {"KVCS_8859_1", 14}, {"KVCS_8859_2", 15}, {"KVCS_8859_3", 16}, {"KVCS_8859_4", 17}, {"KVCS_8859_5", 18},
    {"KVCS_8859_6", 19}, {"KVCS_8859_7", 20}, {"KVCS_8859_8", 21}, {"KVCS_8859_9", 22},
    {"KVCS_437", 25}, {"KVCS_737", 26}, {"KVCS_775", 27}, {"KVCS_850", 28}, {"KVCS_852", 30},
    {"KVCS_855", 31}, {"KVCS_857", 32}, {"KVCS_860", 33}, {"KVCS_861", 34}, {"KVCS_862", 35},
    {"KVCS_863", 36}, {"KVCS_864", 37}, {"KVCS_865", 38}, {"KVCS_866", 39}, {"KVCS_869", 40},
    {"KVCS_874", 41}, {"KVCS_UNICODE", 51}, {"KVCS_UTF16", 52}, {"KVCS_UTF8", 53}, {"KVCS_UTF7", 54},
    {"KVCS_EUC_JP", 66},
    // languages
    {"Language_UNKNOWN", 0}, {"Language_TRADITIONAL_CHINESE", 1}, {"Language_SIMPLIFIED_CHINESE", 2},
    {"Language_CZECH", 3}, {"Language_DANISH", 4}, {"Language_DUTCH", 5}, {"Language_ENGLISH", 6},
    {"Language_FINNISH", 7}, {"Language_FRENCH", 8}, {"Language_GERMAN", 9}, {"Language_GREEK", 10},
    {"Language_HUNGARIAN", 11}, {"Language_ICELANDIC", 12}, {"Language_ITALIAN", 13},
    {"Language_JAPANESE", 14}, {"Language_KOREAN", 15}, {"Language_NORWEGIAN", 16}, {"Language_POLISH", 17},
    {"Language_PORTUGUESE", 18}, {"Language_RUSSIAN", 19}, {"Language_SLOVAK", 20}, {"Language_SPANISH", 21},
    {"Language_SWEDISH", 22}, {"Language_TURKISH", 23}, {"Language_LAST_LANG", 24},
    // document types
    {"UnknownDocType", 0}, {"WordProcessor", 1}, {"Spreadsheet", 2}, {"Presentation", 3},
    // table borders
    {"SA_BaseOnDocument", 0}, {"SA_NoBorder", 1}, {"SA_Border", 2},
    // style sheets
    {"STYLESHEET_DISABLED", 0}, {"CSS_INLINE", 1}, {"CSS_TOFILE", 2},
    // style flags
    {"KVSTYLE_PRE", 1}, {"KVSTYLE_HEADING1", 2}, {"KVSTYLE_HEADING2", 4}, {"KVSTYLE_HEADING3", 8},
    {"KVSTYLE_HEADING4", 16}, {"KVSTYLE_HEADING5", 32}, {"KVSTYLE_HEADING6", 64}, {"KVSTYLE_ORDERLIST", 128},
    {"KVSTYLE_UNORDEREDLIST", 256}, {"KVSTYLE_DELETECONTENT", 512}, {"KVSTYLE_ONCONSECUTIVEPARAGRAPHS", 1024},
    {"KVSTYLE_REDACT", 2048},
};

// One row of the fill order: the row's option id and the option whose value it carries.
struct FillRow {
  LONG rowId;
  // Looked up in the records' values, except for the two options whose arrays Load builds itself.
  LONG sourceId;
};

// The 185 rows of the INI options (the style row aside), in the order the engines get them.
// Options 22 and 24 come twice: first with the first-heading texts, then with the level-1
// TOC texts; option 63 comes twice.
std::vector<FillRow> BuildFillOrder(bool withStyleRow) {
  // The count adds up as 51 template rows, 44 HTML rows, 7 font sizes, 2 table-of-contents rows, 6
  // times 12 heading rows and 9 track-changes rows, which makes 185. Load sizes the array with
  // kIniRows, so adding or removing a row here means changing that constant as well.
  std::vector<FillRow> rows;
  auto same = [&rows](std::initializer_list<LONG> ids) {
    for (LONG id : ids) rows.push_back({id, id});
  };
  // template
  same({54, 53, 55, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21});
  // These are the szTOC_H texts of levels 1 to 6, each the second of its level's four ids.
  same({23, 27, 31, 35, 39, 43});
  // Only in these two rows do the row id and the source differ: row 22 carries the value of option
  // 3, and row 24 that of option 4.
  rows.push_back({22, 3});
  rows.push_back({24, 4});
  same({25, 24, 22, 29, 28, 26, 33, 32, 30, 37, 36, 34, 41, 40, 38, 45, 44, 42, 175});
  // HTML options
  same({61, 75, 74, 76, 66, 63, 63, 65, 72, 173, 64, 69, 67, 71, 62, 58, 68, 70, 60, 56, 57, 169, 168, 163, 164,
        170, 167, 73, 172, 171, 165, 160, 151, 166, 161, 162, 159, 46, 48, 52, 51, 47, 49, 50});
  for (LONG id = kFontSizeMapFirst; id < kFontSizeMapFirst + 7; ++id) same({id});
  // table of contents
  same({77, 174});
  for (LONG level = 1; level <= kHeadingLevels; ++level) {
    // Each of the twelve indexes appears once, though not in ascending order. Level 2 gives 90,
    // 91, 92, 93, 95, 94, 101, 100, 99, 98, 96, 97.
    for (LONG index : {0, 1, 2, 3, 5, 4, 11, 10, 9, 8, 6, 7}) same({HeadingOption(level, index)});
  }
  // The style row comes between the heading and the track-changes rows, so every later row moves
  // down by one when it is present.
  if (withStyleRow) same({kStyleOption});
  // track changes
  same({240, 241, 244, 245, 242, 243, 246, 248, 247});
  return rows;
}

// Decides the type of the zero value for an option without a record, so the ranges have to cover
// the ids read as Text: an empty string for those, and the integer 0 for the others.
bool IsTextOption(LONG id) { return (id >= 1 && id <= 52) || (id >= 240 && id <= 245); }

// atoi: leading blanks, a sign and decimal digits; 0 when there are none; clamped to 32 bits.
LONG TextToInt(std::string_view text, bool* hadDigits = nullptr) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    digits = true;
    // Digits beyond the 32-bit range are consumed but no longer added, which keeps the 64-bit
    // value from overflowing before the clamp.
    if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (text[i] - '0');
  }
  // The flag separates "0" from "abc", which both return 0. The font-size reading depends on it to
  // know where the list ends.
  if (hadDigits) *hadDigits = digits;
  if (negative) value = -value;
  return static_cast<LONG>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

using quodeck::EqualsNoCase;

std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  // Text made only of blanks must leave here, because substr would throw for a start at npos. For
  // " 12\t" the first and last positions are 1 and 2, so two characters remain.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Empty pieces are kept so that positions stay meaningful: "a,,b" gives three pieces and "a,"
// gives two, while an empty text gives none. The pieces are views into `text`, which has to
// outlive them.
std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> pieces;
  if (text.empty()) return pieces;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = text.find(',', pos);
    pieces.push_back(TrimBlanks(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return pieces;
}

// A read text kept for the records; empty when it could not be kept.
using KeepText = std::function<std::string_view(const std::string&)>;

// Converts file text and default text alike. Only Text values pass through `keep`; the other kinds
// become integers at once and need no stored text.
Variant ValueOf(Kind kind, const std::string& text, const KeepText& keep) {
  switch (kind) {
    case Kind::Text:
      return Variant::StrUtf8(std::string(keep(text)));
    case Kind::Flag:
      // The comparison is exact, so "true" or "1" gives 0.
      return Variant::I4(text == "TRUE" ? 1 : 0);
    case Kind::Integer:
      return Variant::I4(TextToInt(text));
    case Kind::Enum:
      return Variant::I4(CLoadInitINI::GetEnumValue(text));
    case Kind::Char:
      // The cast keeps bytes above 127 positive: byte 0xE9 gives 233, where a signed char would
      // give -23. The text "X" gives 88.
      return Variant::I4(text.empty() ? 0 : static_cast<unsigned char>(text[0]));
    case Kind::MaxMem:
      return Variant::I4(EqualsNoCase(text, "LONG_MAX") ? INT_MAX : TextToInt(text));
  }
  return Variant();
}

template <std::size_t N>
void ReadKeys(const ProfileFile& file, const char* section, const KeyOption (&keys)[N], IniOptionRecords& records,
              const KeepText& keep) {
  for (const KeyOption& k : keys) {
    // Assigning through the index replaces an earlier value for the same id, so the key read last
    // would decide if two keys shared one.
    records.values[k.optionId] = ValueOf(k.kind, file.GetString(section, k.key, k.defaultText), keep);
  }
}

// The zero value of an option the records do not hold.
Variant ZeroValue(LONG optionId) { return IsTextOption(optionId) ? Variant::Str(u"") : Variant::I4(0); }

// Option 180: four dimensions, each max(N, 4) long; style j at (k, 0, 0, j) for k = 0..3.
HRESULT BuildStyleArray(const std::vector<KVStyleRecord>& styles, Variant& out) {
  // The size grows with the fourth power of the style count: two styles still take 4 x 4 x 4 x 4 =
  // 256 cells, and ten take 10,000. The limit that ReadINI puts on the count keeps this bounded.
  // The minimum of 4 makes room for the four fields along the first index.
  const ULONG n = static_cast<ULONG>(styles.size());
  const ULONG dim = std::max<ULONG>(n, 4);
  SafeArrayPtr array = SafeArray::Create(VT_VARIANT, {{dim, 0}, {dim, 0}, {dim, 0}, {dim, 0}});
  if (!array) return E_OUTOFMEMORY;
  for (LONG j = 0; j < static_cast<LONG>(n); ++j) {
    const KVStyleRecord& s = styles[j];
    // Each step runs only if the one before it succeeded, so `hr` holds the first failure. The
    // early return then drops the unfinished array and leaves `out` as it was.
    HRESULT hr = array->PutElement({0, 0, 0, j}, Variant::StrUtf8(std::string(s.styleName)));
    if (SUCCEEDED(hr)) hr = array->PutElement({1, 0, 0, j}, Variant::StrUtf8(std::string(s.markUpStart)));
    if (SUCCEEDED(hr)) hr = array->PutElement({2, 0, 0, j}, Variant::StrUtf8(std::string(s.markUpEnd)));
    if (SUCCEEDED(hr)) hr = array->PutElement({3, 0, 0, j}, Variant::I4(s.flags));
    if (FAILED(hr)) return hr;
  }
  out = Variant::Array(std::move(array));
  return S_OK;
}

// Option 247: the author-style texts, or VT_EMPTY when there are none.
HRESULT BuildAuthorStyleArray(const std::vector<std::string_view>& texts, Variant& out) {
  // Emptying `out` first means that a failure also leaves VT_EMPTY, so Load can go on with the row
  // without resetting it.
  out = Variant();
  if (texts.empty()) return S_OK;
  SafeArrayPtr array = SafeArray::Create(VT_BSTR, {{static_cast<ULONG>(texts.size()), 0}});
  if (!array) return E_OUTOFMEMORY;
  for (LONG i = 0; i < static_cast<LONG>(texts.size()); ++i) {
    const HRESULT hr = array->PutElement({i}, Variant::StrUtf8(std::string(texts[i])));
    if (FAILED(hr)) return hr;
  }
  out = Variant::Array(std::move(array));
  return S_OK;
}

}  // namespace

bool CLoadInitINI::SetPath(const std::string& path) {
  // A path of kMaxPath characters or more is refused, and the path set before stays in force.
  if (path.size() >= kMaxPath) return false;
  m_strPath = path;
  return true;
}

// An empty name gives 0 silently, an unknown one gives 0 with a log line. Since 0 is also the
// value of valid names such as KVGFX_GIF, the caller cannot tell these cases apart by the result.
// Case matters in the comparison.
LONG CLoadInitINI::GetEnumValue(const std::string& name) {
  if (name.empty()) return 0;
  for (const EnumName& e : kEnumNames) {
    if (name == e.name) return e.value;
  }
  LogPrint(" Unknown enumerated type, defaulted to 0\n%s", name.c_str());
  return 0;
}

// Copies the text into a block owned by the current list and returns a pointer into it, valid
// while that block is held. Null means empty text, no active list or no memory.
const char* CLoadInitINI::SaveINIFileString(std::string_view text) {
  if (text.empty()) return nullptr;
  if (m_pKeptTexts == nullptr) {
    LogPrint("CLoadInitINI::SaveINIFileString Unexpected NULL vector");
    return nullptr;
  }
  try {
    // The extra byte stays zero and ends the text, because string_view::copy writes no terminator.
    std::shared_ptr<char[]> block = std::make_shared<char[]>(text.size() + 1);  // zero-filled
    text.copy(block.get(), text.size());
    m_pKeptTexts->push_back(block);
    return block.get();
  } catch (const std::bad_alloc&) {
    LogPrint("CLoadInitINI::SaveINIFileString can not allocate memory ");
    return nullptr;
  }
}

// Returns 0 on success, and 1 for an empty path or for a style or author-style count above its
// limit. Exceeding a limit does not stop the reading: the other options are still collected and
// remain usable.
LONG CLoadInitINI::ReadINI(IniOptionRecords& records) {
  if (m_strPath.empty()) {
    LogPrint(" Initialisation INI path is Empty");
    return 1;
  }
  // The records' kept texts are the list for this read only.
  m_pKeptTexts = &records.keptTexts;
  // Clears the member on every way out, exceptions included. Otherwise it would keep pointing into
  // records that the caller destroys later.
  struct Forget {
    KeptTextList*& list;
    ~Forget() { list = nullptr; }
  } forget{m_pKeptTexts};
  const KeepText keep = [this](const std::string& text) {
    const char* kept = SaveINIFileString(text);
    // A text that could not be stored turns into an empty one, so running out of memory here costs
    // single values and does not end the read.
    return kept != nullptr ? std::string_view(kept) : std::string_view();
  };

  ProfileFile file;
  file.Open(m_strPath);  // a missing file reads as all defaults, as the profile functions do
  LONG result = 0;

  ReadKeys(file, kTemplateSection, kTemplateKeys, records, keep);
  for (LONG level = 1; level <= kHeadingLevels; ++level) {
    const std::string l = std::to_string(level);
    // Each level has four ids in a row, starting at 22. Level 2 starts at 22 + 4 = 26: its start
    // text is 26, its own text 27, its end text 28 and its leaf-node text 29. Level 6 ends at 45,
    // just below the first id that the HTML options use.
    const LONG base = 22 + 4 * (level - 1);
    auto text = [&](const std::string& key) {
      return Variant::StrUtf8(std::string(keep(file.GetString(kTemplateSection, key, ""))));
    };
    records.values[base] = text("szTOCH" + l + "Start");
    records.values[base + 1] = text("szTOC_H" + l);
    records.values[base + 2] = text("szTOCH" + l + "End");
    records.values[base + 3] = text("szTOCH" + l + "LeafNode");
  }

  ReadKeys(file, kOptionsSection, kOptionKeys, records, keep);
  // FontSizeMap: up to seven sizes; the reading stops at the first piece that is no number,
  // and every size not read keeps its default.
  {
    const std::string text = file.GetString(kOptionsSection, "FontSizeMap", "");
    const std::vector<std::string_view> pieces = SplitCommas(text);
    bool reading = true;
    // With "9,11,x,20" the sizes become 9, 11, 12, 14, 18, 24, 36: the third piece has no digits,
    // so it and everything after it keep their defaults, including the position of the 20. Pieces
    // beyond the seventh are ignored.
    for (std::size_t i = 0; i < kFontSizeDefaults.size(); ++i) {
      LONG size = kFontSizeDefaults[i];
      if (reading && i < pieces.size()) {
        bool digits = false;
        const LONG v = TextToInt(pieces[i], &digits);
        if (digits) {
          size = v;
        } else {
          reading = false;
        }
      }
      records.values[kFontSizeMapFirst + static_cast<LONG>(i)] = Variant::I4(size);
    }
  }

  ReadKeys(file, kTocSection, kTocKeys, records, keep);
  for (const HeadingKey& k : kHeadingKeys) {
    const std::string text = file.GetString(kHeadingSection, k.key, k.isFlag ? "FALSE" : "");
    const std::vector<std::string_view> pieces = SplitCommas(text);
    // Piece 1 belongs to level 1 and so on; a level without a piece gets 0. "TRUE,,TRUE" for
    // bMustBeBold sets options 78 and 102 to 1 and option 90, the empty piece of level 2, to 0.
    for (LONG level = 1; level <= kHeadingLevels; ++level) {
      LONG value = 0;
      if (static_cast<std::size_t>(level) <= pieces.size()) {
        const std::string_view piece = pieces[level - 1];
        value = k.isFlag ? (piece == "TRUE" ? 1 : 0) : TextToInt(piece);
      }
      records.values[HeadingOption(level, k.index)] = Variant::I4(value);
    }
  }

  // Styles: sections Style1 .. StyleN.
  const LONG numStyles = TextToInt(file.GetString(kStyleSection, "NumStyles", ""));
  // The count comes from the file, so it is checked before the resize below and before the
  // four-dimensional array is sized. A table above the limit is left out entirely, not cut short.
  // A zero or negative count leaves hasStyleTable unset, and no style row is written.
  if (numStyles > kMaxStyles) {
    LogPrint("CLoadInitINI::ReadINI NumStyles %d is above %d; the style table is ignored", numStyles, kMaxStyles);
    result = 1;
  } else if (numStyles > 0) {
    records.hasStyleTable = true;
    records.styles.resize(static_cast<std::size_t>(numStyles));
    for (LONG n = 1; n <= numStyles; ++n) {
      const std::string section = "Style" + std::to_string(n);
      KVStyleRecord& style = records.styles[n - 1];
      // The text stays in the block that `keep` stored in records.keptTexts, so the styles are to
      // be used only while those records exist.
      style.styleName = keep(file.GetString(section, "StyleName", ""));
      style.markUpStart = keep(file.GetString(section, "MarkUpStart", ""));
      style.markUpEnd = keep(file.GetString(section, "MarkUpEnd", ""));
      const std::string flags = file.GetString(section, "Flags", "");
      // A text starting with 'K' is looked up as one name; other text is read as a number.
      // "KVSTYLE_HEADING2" gives 4. Combined flags have to be written as their sum, such as 6 for
      // KVSTYLE_HEADING1 and KVSTYLE_HEADING2.
      style.flags = (!flags.empty() && flags[0] == 'K') ? GetEnumValue(flags) : TextToInt(flags);
    }
  }

  ReadKeys(file, kTrackChangesSection, kTrackChangesKeys, records, keep);
  const LONG authorStyles = TextToInt(file.GetString(kAuthorStyleSection, "Styles", "0"));
  records.values[kAuthorStyleCountOption] = Variant::I4(authorStyles);
  if (authorStyles > kMaxAuthorStyles) {
    LogPrint("CLoadInitINI::ReadINI Styles %d is above %d; the author styles are ignored", authorStyles,
             kMaxAuthorStyles);
    result = 1;
  } else {
    // These keys count from 0 (RMAuthorStyle0), unlike the style sections, which start at Style1.
    // A zero or negative count reads none.
    for (LONG i = 0; i < authorStyles; ++i) {
      records.authorStyles.push_back(
          keep(file.GetString(kAuthorStyleSection, "RMAuthorStyle" + std::to_string(i), "KVCS_UNKNOWN")));
    }
  }
  return result;
}

// The first index selects the field and the second the row: the id goes to (0, row) and the value
// to (1, row). If the id cannot be stored, the value is not tried.
HRESULT CLoadInitINI::AddElement(LONG row, LONG optionId, const Variant& value, SafeArray& array) {
  HRESULT hr = array.PutElement({0, row}, Variant::I4(optionId));
  if (FAILED(hr)) {
    LogPrint("AddElement Can not add in safearray elem");
    return hr;
  }
  hr = array.PutElement({1, row}, value);
  if (FAILED(hr)) LogPrint("AddElement Can not Set in safearray elem");
  return hr;
}

// The source is laid out the other way round from what AddElement writes: row i has its id at (i,
// 0) and its value at (i, 1). `row` continues from the caller's position and is left at the next
// free row.
void CLoadInitINI::FillAditionalOptions(LONG& row, SafeArray& array, const SafeArray& source) {
  LONG lower = 0;
  // An upper bound below the lower one would make the loop run zero times.
  LONG upper = -1;
  if (FAILED(source.GetLBound(1, lower)) || FAILED(source.GetUBound(1, upper))) return;
  for (LONG i = lower; i <= upper; ++i) {
    Variant id;
    if (FAILED(source.GetElement({i, 0}, id))) {
      LogPrint("FillAditionalOptions failed to get Dimension from SafeArray");
      return;
    }
    // Rows without an integer id, such as ones never filled, are skipped without using up a target
    // row. A value that cannot be read skips its row as well, while an unreadable id ends the
    // copying.
    if (id.vt() != VT_I4) continue;
    Variant value;
    if (FAILED(source.GetElement({i, 1}, value))) {
      LogPrint("FillAditionalOptions can not get index");
      continue;
    }
    AddElement(row++, id.AsI4(), value, array);
  }
}

// The rows are appended without looking for ids already present, so the same option may occur more
// than once in the finished array.
void CLoadInitINI::AddOptionList(LONG& row, SafeArray& array, const OptionRowList& rows) {
  for (const OptionRow& r : rows) AddElement(row++, r.first, r.second, array);
}

// A null array or one of the wrong type or shape is refused and left as it is. Otherwise the
// caller's array is replaced, even when the result is 1 because part of the file or a nested array
// failed. If the new array cannot be created, the caller is left with none.
LONG CLoadInitINI::Load(SafeArrayPtr& array, const OptionRowList& extraRows) {
  if (!array || array->ElementType() != VT_VARIANT || array->Dimensions() != 2) {
    LogPrint("CLoadInitINI::Load needs a two-dimensional VARIANT array");
    return 1;
  }
  // The copy has to be made now, because the original is released before the new array exists and
  // its rows are needed after that.
  const SafeArrayPtr carried = array->Copy();

  IniOptionRecords records;
  LONG result = ReadINI(records);

  Variant styles;
  if (records.hasStyleTable) {
    const HRESULT hr = BuildStyleArray(records.styles, styles);
    if (FAILED(hr)) {
      LogPrint("CLoadInitINI::Load failed to build the style array HR 0x%x", static_cast<unsigned>(hr));
      // Without a style array the row is left out altogether, and the remaining options are still
      // delivered.
      styles = Variant();
      result = 1;
    }
  }
  Variant authorStyles;
  {
    const HRESULT hr = BuildAuthorStyleArray(records.authorStyles, authorStyles);
    if (FAILED(hr)) {
      LogPrint("CLoadInitINI::Load failed to build the author-style array HR 0x%x", static_cast<unsigned>(hr));
      result = 1;
    }
  }
  // Both the row count and the fill order use this one value. If they disagreed, the array would
  // be one row too short or too long.
  const bool withStyleRow = !styles.IsEmpty();

  // The carried rows are counted along the first dimension, matching how FillAditionalOptions
  // walks them. With a style row, 10 carried rows and 3 extra ones the size is kIniRows + 14.
  // Carried rows that get skipped leave unused rows at the end.
  const ULONG rowCount = static_cast<ULONG>(kIniRows + (withStyleRow ? 1 : 0)) + carried->Bounds()[0].elements +
                         static_cast<ULONG>(extraRows.size());
  array->Unlock();  // an unlocked array (as fresh ones are) reports E_UNEXPECTED; nothing to undo
  array.reset();
  SafeArrayPtr built = SafeArray::Create2D(VT_VARIANT, rowCount, rowCount);
  if (!built) {
    LogPrint("Failed to create Safearray in Load");
    return 1;
  }
  built->Lock();

  // One counter runs through all three stages, so the INI rows come first, the carried rows follow
  // and the extra rows end the array.
  LONG row = 0;
  for (const FillRow& f : BuildFillOrder(withStyleRow)) {
    Variant value;
    if (f.sourceId == kStyleOption) {
      value = styles;
    } else if (f.sourceId == kAuthorStyleOption) {
      value = authorStyles;
    } else {
      const auto it = records.values.find(f.sourceId);
      // An option without a record still gets its row, with a zero value of the right type. This
      // is what fills the array when no path was set and ReadINI stored nothing.
      value = it != records.values.end() ? it->second : ZeroValue(f.sourceId);
    }
    AddElement(row++, f.rowId, value, *built);
  }
  FillAditionalOptions(row, *built, *carried);
  AddOptionList(row, *built, extraRows);
  // The caller receives the array only now, when all its rows have been written.
  array = std::move(built);
  return result;
}
