// The document summary of a source file: the properties of the SummaryInformation and
// DocumentSummaryInformation sets of a compound file (older office documents), read with the
// bounded reader of platform/storage and turned into texts for the summary the engine shows.
//
// The file is untrusted: the reader checks its structure; this class only converts values it
// handed over (texts through the document's own code page, never trusting their length
// beyond what the reader bounded). A file that is not a compound file, or is broken, is a
// failure, never a crash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage/CompoundFile.h"
#include "platform/storage/PropertySet.h"
#include "platform/win32/Types.h"

namespace quodeck::handler {

// One read property: its key (0 to 33, the table below), the table's name for it, its text.
struct SummaryItem {
  std::int32_t key = 0;
  std::string name;
  std::u16string value;

  bool operator==(const SummaryItem&) const = default;
};

// One row of the property table: key, property id within its set, name.
struct SummaryProperty {
  std::int32_t key;
  std::uint32_t propertyId;
  const char* name;
};

class CSummaryInfo {
 public:
  // Keys 0-18: SummaryInformation, property ids 1-19. Keys 19-33: DocumentSummaryInformation,
  // property ids 2-16.
  static const std::vector<SummaryProperty>& SummaryTable();
  static const std::vector<SummaryProperty>& DocSummaryTable();

  // The locale of the dates (4105) and the system's code page (UTF-8, 65001).
  CSummaryInfo();
  virtual ~CSummaryInfo();

  // Reads both sets of the compound file at `path` (UTF-8) into `items` (table order,
  // SummaryInformation first). The result is the opening's failure, else the result of the
  // DocumentSummaryInformation set: a document without that set fails even when the first set
  // was read (its items stay in `items`).
  HRESULT ReadSummary(const std::string& path, std::vector<SummaryItem>& items);
  // The same over a file already open.
  HRESULT ReadSummary(const platform::storage::CompoundFile& file, std::vector<SummaryItem>& items);

  // Appends the converted properties of the set in stream `streamName` whose section has
  // `formatId`, for the properties of `table`. A section with its own code page makes that
  // the code page of its texts. An array or by-reference value, and a type that has no text,
  // is left out. STG_E_FILENOTFOUND when the stream or the section is missing; the reader's
  // failure when the stream is broken.
  HRESULT ReadPropertySet(std::vector<SummaryItem>& items, const platform::storage::CompoundFile& file,
                          std::u16string_view streamName, const platform::storage::FormatId& formatId,
                          const std::vector<SummaryProperty>& table);

  // The text of one value into item.value: 0 when converted; 1 for a type without text
  // (vectors, blobs, wide texts, ...); E_FAIL for a by-reference or array value.
  // VT_I2 and VT_BOOL in signed decimal (true is -1); VT_I4 in decimal; VT_R4 and VT_R8 with 12
  // significant digits; VT_LPSTR and VT_BSTR through the current code page; VT_FILETIME as a
  // local short date in the current locale (empty when it cannot be shown).
  HRESULT PropVariantToText(const platform::storage::PropertyValue& value, SummaryItem& item) const;

  // `time` (FILETIME count, UTC) as a short date of the local day in locale `m_lcid`. 0, or a
  // Win32 error (ERROR_INVALID_PARAMETER for a time that has no calendar date here).
  DWORD FileTimeToText(std::uint64_t time, std::u16string& text) const;

  // `text` in code page `codePage` as UTF-16 (1200 is UTF-16LE, 65001 UTF-8). An invalid
  // sequence becomes U+FFFD; a code page this system cannot convert gives an empty text.
  static std::u16string ToWideText(std::string_view text, std::uint32_t codePage);

  // The short-date pattern of a locale id ("yyyy-MM-dd" for 4105; the pattern of the
  // language when the locale is not listed; "yyyy-MM-dd" when neither is).
  static const char* ShortDatePattern(LCID lcid);

  LCID m_lcid = 4105;
  std::uint32_t m_codePage = 65001;
};

}  // namespace quodeck::handler
