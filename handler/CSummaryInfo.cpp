/*
 * Turns the property sets of a compound file into a flat list of key, name and UTF-16 text.
 * ReadSummary runs ReadPropertySet once for each set, with the table that picks the properties and
 * their order; each value found goes through PropVariantToText, which hands strings to ToWideText
 * and dates to FileTimeToText. The shared state is m_codePage, which ReadPropertySet updates
 * before it converts a section's values, and m_lcid, which selects the date pattern. A section
 * that names no code page is read with the one already in m_codePage, so what was read earlier on
 * the same object matters.
 */
#include "handler/CSummaryInfo.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "platform/com/Variant.h"
#include "platform/win32/Errors.h"
#include "platform/win32/FileTime.h"

using platform::storage::CompoundFile;
using platform::storage::FormatId;
using platform::storage::PropertySet;
using platform::storage::PropertyValue;

namespace quodeck::handler {

namespace {

// The iconv name of a Windows code page; empty when none is known here.
std::string CharsetOfCodePage(std::uint32_t codePage) {
  // These ids must be matched before the ranges below: 1200 and 1201 lie inside the last range and
  // would otherwise come out as "CP1200" and "CP1201".
  switch (codePage) {
    case 1200: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 65001: return "UTF-8";
    case 20127: return "ASCII";
    case 10000: return "MACINTOSH";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 50220: return "ISO-2022-JP";
    case 51932: return "EUC-JP";
    case 51949: return "EUC-KR";
    case 54936: return "GB18030";
    default: break;
  }
  // Code pages 28591 to 28605 map to parts 1 to 15, for example 28592 - 28590 = 2 gives
  // "ISO-8859-2".
  if (codePage >= 28591 && codePage <= 28605) return "ISO-8859-" + std::to_string(codePage - 28590);
  // The Windows and OEM code pages (437, 850, 874, 932, 936, 949, 950, 1250-1258, ...).
  if (codePage >= 37 && codePage <= 1361) return "CP" + std::to_string(codePage);
  // The empty name makes ToWideText return an empty text without opening a converter.
  return {};
}

// Lets a unique_ptr own the iconv descriptor, so every return from ToWideText closes it.
struct IconvCloser {
  void operator()(iconv_t cd) const { ::iconv_close(cd); }
};

// Pairs the bytes low byte first, whatever the byte order of the machine; an odd last byte is
// dropped by the division.
std::u16string Utf16LeBytesToText(const std::string& bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The casts to unsigned char stop a byte of 0x80 or more from being sign-extended and setting
    // the upper bits of the unit.
    text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                    (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return text;
}

// The text holds only ASCII digits and perhaps a minus sign, so widening char by char is exact.
std::u16string Digits(long long value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

}  // namespace

// In this table the key is the property id minus 1. It is built on the first call and shared by
// all later ones.
const std::vector<SummaryProperty>& CSummaryInfo::SummaryTable() {
  static const std::vector<SummaryProperty> table = {
      {0, 1, "CodePage"},          {1, 2, "Title"},         {2, 3, "Subject"},      {3, 4, "Author"},
      {4, 5, "Keywords"},          {5, 6, "Comments"},      {6, 7, "Template"},     {7, 8, "LastAuthor"},
      {8, 9, "Revision Number"},   {9, 10, "Edit Time"},    {10, 11, "Last printed"}, {11, 12, "Created"},
      {12, 13, "Last Saved"},      {13, 14, "Page Count"},  {14, 15, "Word Count"}, {15, 16, "Char Count"},
      {16, 17, "Thumpnail"},       {17, 18, "AppName"},     {18, 19, "Doc Security"},
  };
  return table;
}

// Keys continue where the first table ends: the key is the property id plus 17, so id 2 gives 19
// and id 16 gives 33.
const std::vector<SummaryProperty>& CSummaryInfo::DocSummaryTable() {
  static const std::vector<SummaryProperty> table = {
      {19, 2, "Category"},      {20, 3, "Presentation format"}, {21, 4, "Bytes"},        {22, 5, "Lines Count"},
      {23, 6, "Paragraphs Count"}, {24, 7, "Slide Count"},     {25, 8, "Notes Count"},  {26, 9, "Hidden Count"},
      {27, 10, "MMClip Count"}, {28, 11, "Scale"},              {29, 12, "Heading Pair"}, {30, 13, "Doc Parts"},
      {31, 14, "Manager"},      {32, 15, "Company"},            {33, 16, "Links Dirty"},
  };
  return table;
}

CSummaryInfo::CSummaryInfo() = default;
CSummaryInfo::~CSummaryInfo() = default;

// Items are appended in both overloads and the vector is not cleared, so a caller that reuses it
// keeps the earlier entries.
HRESULT CSummaryInfo::ReadSummary(const std::string& path, std::vector<SummaryItem>& items) {
  std::unique_ptr<CompoundFile> file;
  const HRESULT hr = CompoundFile::Open(path, file);
  if (FAILED(hr)) return hr;
  return ReadSummary(*file, items);
}

HRESULT CSummaryInfo::ReadSummary(const CompoundFile& file, std::vector<SummaryItem>& items) {
  // The first set's result does not count: only the second decides (a document without
  // DocumentSummaryInformation fails, whatever the first set gave).
  ReadPropertySet(items, file, platform::storage::kSummaryInformationName,
                  platform::storage::kFmtIdSummaryInformation, SummaryTable());
  return ReadPropertySet(items, file, platform::storage::kDocSummaryInformationName,
                         platform::storage::kFmtIdDocSummaryInformation, DocSummaryTable());
}

HRESULT CSummaryInfo::ReadPropertySet(std::vector<SummaryItem>& items, const CompoundFile& file,
                                      std::u16string_view streamName, const FormatId& formatId,
                                      const std::vector<SummaryProperty>& table) {
  PropertySet set;
  const HRESULT hr = platform::storage::ReadPropertySetStream(file, streamName, set);
  // Nothing has been appended and m_codePage is untouched when the stream or the section cannot be
  // had.
  if (FAILED(hr)) return hr;
  const platform::storage::PropertySection* section = set.Find(formatId);
  if (section == nullptr) return STG_E_FILENOTFOUND;
  // The document's own code page, for the texts of this set.
  if (section->codePage != 0) m_codePage = section->codePage;
  // Walking the table rather than the section fixes the output order and leaves out properties
  // that have no row. A property the section lacks gives no item.
  for (const SummaryProperty& property : table) {
    const PropertyValue* value = section->Find(property.propertyId);
    if (value == nullptr) continue;
    SummaryItem item{property.key, property.name, {}};
    HRESULT converted = (value->vt & VT_ARRAY) != 0 ? E_FAIL : PropVariantToText(*value, item);
    // The code page is a number that names a code page: shown unsigned (65001, not -536).
    if (converted == S_OK && property.propertyId == platform::storage::kPidCodePage && value->vt == VT_I2) {
      // A 16-bit signed field holds 65001 as -535; the cast to uint16_t brings back 65001. Small
      // ids such as 1252 come out the same either way.
      item.value = Digits(static_cast<std::uint16_t>(value->integer));
    }
    // The test is for S_OK exactly, because the result 1 for a type without text is also a success
    // code and would pass SUCCEEDED.
    if (converted == S_OK) items.push_back(std::move(item));
  }
  return S_OK;
}

HRESULT CSummaryInfo::PropVariantToText(const PropertyValue& value, SummaryItem& item) const {
  if ((value.vt & VT_BYREF) != 0 || (value.vt & VT_ARRAY) != 0) return E_FAIL;
  item.value.clear();
  // The whole type is compared, flags included, so a vector of strings does not match VT_LPSTR and
  // ends in the default branch.
  switch (value.vt) {
    case VT_I2:
    case VT_BOOL:
      item.value = Digits(static_cast<std::int16_t>(value.integer));
      return S_OK;
    case VT_I4:
      item.value = Digits(static_cast<std::int32_t>(value.integer));
      return S_OK;
    case VT_R4:
    case VT_R8: {
      char buffer[64];
      // %g drops trailing zeros and turns to an exponent for large values: 2.5 gives "2.5" and
      // 1e15 gives "1e+15".
      std::snprintf(buffer, sizeof buffer, "%.12g", value.real);
      item.value = platform::com::Utf8ToUtf16(buffer);
      return S_OK;
    }
    case VT_BSTR:
    case VT_LPSTR:
      // A text whose code page cannot be converted comes back empty, yet the result is still S_OK
      // and the property is listed.
      if (!value.text.empty()) item.value = ToWideText(value.text, m_codePage);
      return S_OK;
    case VT_FILETIME:
      // A date that cannot be shown leaves the text empty; the item still counts.
      if (FileTimeToText(value.fileTime, item.value) != 0) item.value.clear();
      return S_OK;
    default:
      return 1;
  }
}

DWORD CSummaryInfo::FileTimeToText(std::uint64_t time, std::u16string& text) const {
  SYSTEMTIME check;
  // Only the success of this call is used, to reject counts without a calendar date; the date
  // shown comes from localtime_r below.
  if (!FileTimeToSystemTime(UInt64ToFileTime(time), check)) return ERROR_INVALID_PARAMETER;
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 as a FILETIME count
  // FILETIME counts units of 100 ns. Before 1970 the division rounds away from zero, so the result
  // is the second that contains the time: one unit before the epoch gives (1 + 9999999) / 10000000
  // = 1, hence -1, still 31 December 1969 in UTC. Plain truncation would give 0, which is already
  // 1970.
  const std::int64_t seconds = time >= kUnixEpoch ? static_cast<std::int64_t>((time - kUnixEpoch) / 10000000)
                                                  : -static_cast<std::int64_t>((kUnixEpoch - time + 9999999) / 10000000);
  const std::time_t instant = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&instant, &local) == nullptr) return ERROR_INVALID_PARAMETER;
  const int year = local.tm_year + 1900;
  const int month = local.tm_mon + 1;
  const int day = local.tm_mday;
  std::string out;
  const char* pattern = ShortDatePattern(m_lcid);
  // Each round takes one run of equal characters, whose length selects the format. For 5 March
  // 2024, "d/MM/yyyy" gives "5/03/2024", and "yy" gives 2024 % 100 = 24.
  for (const char* p = pattern; *p != '\0';) {
    std::size_t run = 1;
    while (p[run] == *p) ++run;
    char buffer[16];
    if (*p == 'y') {
      std::snprintf(buffer, sizeof buffer, run >= 4 ? "%04d" : "%02d", run >= 4 ? year : year % 100);
    } else if (*p == 'M') {
      std::snprintf(buffer, sizeof buffer, run >= 2 ? "%02d" : "%d", month);
    } else if (*p == 'd') {
      std::snprintf(buffer, sizeof buffer, run >= 2 ? "%02d" : "%d", day);
    } else {
      // Anything other than y, M and d is a separator and is copied as it stands, such as the dots
      // and spaces of "yyyy. MM. dd.".
      out.append(p, run);
      p += run;
      continue;
    }
    out += buffer;
    p += run;
  }
  // The output is assigned only here, so the error returns above leave the caller's text as it
  // was.
  text = platform::com::Utf8ToUtf16(out);
  return 0;
}

const char* CSummaryInfo::ShortDatePattern(LCID lcid) {
  struct Entry {
    LCID id;
    const char* pattern;
  };
  // Locales first, then languages (the primary language id alone).
  static constexpr Entry kLocales[] = {
      {4105, "yyyy-MM-dd"}, {1033, "M/d/yyyy"},   {2057, "dd/MM/yyyy"}, {3081, "d/MM/yyyy"},
      {3084, "yyyy-MM-dd"}, {1036, "dd/MM/yyyy"}, {2060, "dd-MM-yy"},   {4108, "dd.MM.yyyy"},
      {1031, "dd.MM.yyyy"}, {2055, "dd.MM.yyyy"}, {3079, "dd.MM.yyyy"}, {1043, "d-M-yyyy"},
      {2067, "d/MM/yyyy"},  {1040, "dd/MM/yyyy"}, {3082, "dd/MM/yyyy"}, {1034, "dd/MM/yyyy"},
      {2058, "dd/MM/yyyy"}, {1046, "dd/MM/yyyy"}, {2070, "dd/MM/yyyy"}, {1041, "yyyy/MM/dd"},
      {2052, "yyyy/M/d"},   {1028, "yyyy/M/d"},   {1042, "yyyy-MM-dd"}, {1049, "dd.MM.yyyy"},
      {1045, "dd.MM.yyyy"}, {1029, "dd.MM.yyyy"}, {1053, "yyyy-MM-dd"}, {1044, "dd.MM.yyyy"},
      {1030, "dd-MM-yyyy"}, {1035, "d.M.yyyy"},   {1038, "yyyy. MM. dd."}, {1055, "dd.MM.yyyy"},
      {1037, "dd/MM/yyyy"}, {1025, "dd/MM/yy"},   {1032, "d/M/yyyy"},
  };
  static constexpr Entry kLanguages[] = {
      {0x09, "M/d/yyyy"},   {0x0C, "dd/MM/yyyy"}, {0x07, "dd.MM.yyyy"}, {0x13, "d-M-yyyy"},
      {0x10, "dd/MM/yyyy"}, {0x0A, "dd/MM/yyyy"}, {0x16, "dd/MM/yyyy"}, {0x11, "yyyy/MM/dd"},
      {0x04, "yyyy/M/d"},   {0x12, "yyyy-MM-dd"}, {0x19, "dd.MM.yyyy"}, {0x15, "dd.MM.yyyy"},
      {0x05, "dd.MM.yyyy"}, {0x1D, "yyyy-MM-dd"}, {0x14, "dd.MM.yyyy"}, {0x06, "dd-MM-yyyy"},
      {0x0B, "d.M.yyyy"},   {0x0E, "yyyy. MM. dd."}, {0x1F, "dd.MM.yyyy"}, {0x0D, "dd/MM/yyyy"},
      {0x01, "dd/MM/yy"},   {0x08, "d/M/yyyy"},
  };
  // Exact ids must be tried first, since locales of one language differ: 1033 and 2057 share
  // language 0x09 but put month and day in opposite order.
  for (const Entry& e : kLocales) {
    if (e.id == lcid) return e.pattern;
  }
  for (const Entry& e : kLanguages) {
    // The low ten bits of a locale id are its primary language: 2064 (0x0810) is not listed above,
    // and 0x0810 & 0x3FF = 0x10 gives "dd/MM/yyyy".
    if (e.id == (lcid & 0x3FF)) return e.pattern;
  }
  return "yyyy-MM-dd";
}

std::u16string CSummaryInfo::ToWideText(std::string_view text, std::uint32_t codePage) {
  const std::string charset = CharsetOfCodePage(codePage);
  if (charset.empty() || text.empty()) return {};
  // Naming the byte order in the target keeps iconv from writing a byte order mark and matches
  // what Utf16LeBytesToText expects.
  iconv_t cd = ::iconv_open("UTF-16LE", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  // The guard is made after the check for -1, so iconv_close is never called on a failed open.
  std::unique_ptr<void, IconvCloser> guard(cd);

  std::string out;
  std::string chunk(4 * text.size() + 16, '\0');
  char* in = const_cast<char*>(text.data());  // iconv's signature; the input is not written
  std::size_t inLeft = text.size();
  auto replacement = [&out] { out.append("\xFD\xFF", 2); };  // U+FFFD, little-endian
  // iconv moves in and inLeft past what it has converted, so each round resumes where the last one
  // stopped.
  while (inLeft > 0) {
    char* next = chunk.data();
    std::size_t outLeft = chunk.size();
    const std::size_t done = ::iconv(cd, &in, &inLeft, &next, &outLeft);
    // Output is kept before the result is looked at, because a call that fails may have converted
    // the text ahead of the failure.
    out.append(chunk.data(), chunk.size() - outLeft);
    if (done != static_cast<std::size_t>(-1)) break;
    // A full chunk is no error: it has just been emptied into out, and the next round goes on with
    // the rest.
    if (errno == E2BIG) continue;
    // An invalid sequence (EILSEQ) costs one byte; an incomplete one at the end (EINVAL)
    // ends the text. Either shows as U+FFFD.
    replacement();
    if (errno != EILSEQ) break;
    // Skipping one byte lets the text after it survive: in UTF-8, the bytes 41 FF 42 give A,
    // U+FFFD, B. The call that follows puts the converter back in its initial state, which matters
    // for encodings with shift sequences such as ISO-2022-JP.
    ++in;
    --inLeft;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return Utf16LeBytesToText(out);
}

}  // namespace quodeck::handler
