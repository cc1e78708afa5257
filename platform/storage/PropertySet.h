// A reader of property-set streams (the "\005SummaryInformation" and
// "\005DocumentSummaryInformation" streams of a compound file): the stream header, its sections
// and each section's properties as typed values.
//
// The stream is untrusted: every count and offset is checked against the section and the
// stream, counts against fixed limits, and a vector of variants holds no further vector, so
// nothing recurses on the input. A property of a type this reader does not decode keeps its
// type with `supported` false; the set still reads. Results are HRESULTs:
//   STG_E_INVALIDHEADER   not a property-set stream (byte order, format version, section count)
//   STG_E_DOCFILECORRUPT  a section, a property offset or a value runs past its bounds
//   STG_E_DOCFILETOOLARGE a count exceeds the fixed limits
//   STG_E_FILENOTFOUND    (ReadPropertySetStream) no such stream in the root storage
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Variant.h"
#include "platform/storage/CompoundFile.h"
#include "platform/win32/Types.h"

namespace platform::storage {

// A format id (FMTID) or class id, in the byte order the file stores it.
using FormatId = std::array<std::uint8_t, 16>;

// {F29F85E0-4FF9-1068-AB91-08002B27B3D9}, the set of "\005SummaryInformation".
extern const FormatId kFmtIdSummaryInformation;
// {D5CDD502-2E9C-101B-9397-08002B2CF9AE}, the first set of "\005DocumentSummaryInformation".
extern const FormatId kFmtIdDocSummaryInformation;
// {D5CDD505-2E9C-101B-9397-08002B2CF9AE}, its second set (user-defined properties).
extern const FormatId kFmtIdUserDefinedProperties;

inline constexpr char16_t kSummaryInformationName[] = u"\u0005SummaryInformation";
inline constexpr char16_t kDocSummaryInformationName[] = u"\u0005DocumentSummaryInformation";

inline constexpr std::uint32_t kPidDictionary = 0;
inline constexpr std::uint32_t kPidCodePage = 1;

// One typed value. Which member holds it depends on `vt`:
//   VT_I2, VT_BOOL (-1 true, 0 false), VT_UI2, VT_I4, VT_UI4, VT_INT, VT_UINT, VT_ERROR, VT_I8,
//   VT_UI8 (as its bits), VT_CY (raw)  -> integer
//   VT_R4, VT_R8, VT_DATE              -> real
//   VT_FILETIME                        -> fileTime (100-ns intervals since 1601, UTC)
//   VT_LPSTR, VT_BSTR                  -> text: the bytes as stored, in the section's code page,
//                                         up to the first terminator (two zero bytes at an even
//                                         offset when the code page is 1200, UTF-16LE)
//   VT_LPWSTR                          -> wideText, up to the first zero character
//   VT_CLSID                           -> text: the 16 bytes
//   VT_BLOB, VT_CF                     -> byteSize only: the content is skipped, never copied
//   VT_VECTOR | t                      -> elements (each with vt t, or its own vt for VT_VARIANT)
//   VT_EMPTY, VT_NULL                  -> nothing
struct PropertyValue {
  VARTYPE vt = VT_EMPTY;
  bool supported = true;
  std::int64_t integer = 0;
  double real = 0;
  std::uint64_t fileTime = 0;
  std::string text;
  std::u16string wideText;
  std::uint32_t byteSize = 0;
  std::vector<PropertyValue> elements;
};

struct Property {
  std::uint32_t id = 0;
  PropertyValue value;
};

struct PropertySection {
  FormatId formatId{};
  // The section's CodePage property (id 1, VT_I2) as the unsigned code page number it names
  // (so 65001 stays 65001); 0 when the section has none.
  std::uint16_t codePage = 0;
  // In the order of the section's table; the dictionary (id 0) is left out.
  std::vector<Property> properties;

  // The property with id `id`, or null.
  const PropertyValue* Find(std::uint32_t id) const;
};

struct PropertySet {
  std::uint16_t version = 0;
  std::uint32_t systemIdentifier = 0;
  FormatId classId{};
  std::vector<PropertySection> sections;

  // The section with format id `formatId`, or null.
  const PropertySection* Find(const FormatId& formatId) const;
};

// Fixed limits of the reader.
inline constexpr std::size_t kMaxPropertySections = 2;
inline constexpr std::size_t kMaxPropertiesPerSection = 4096;
inline constexpr std::size_t kMaxVectorElements = 65536;
// The largest property-set stream ReadPropertySetStream reads.
inline constexpr std::size_t kMaxPropertySetStream = 4u << 20;

// Reads a whole property-set stream.
HRESULT ReadPropertySet(std::string_view stream, PropertySet& set);

// Reads the property-set stream named `name` (kSummaryInformationName...) of the file's root
// storage, of at most kMaxPropertySetStream bytes.
HRESULT ReadPropertySetStream(const CompoundFile& file, std::u16string_view name, PropertySet& set);

}  // namespace platform::storage
