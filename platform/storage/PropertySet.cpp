#include "platform/storage/PropertySet.h"

#include <cstring>

#include "platform/storage/LittleEndian.h"
#include "platform/win32/Errors.h"

namespace platform::storage {

const FormatId kFmtIdSummaryInformation = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                           0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
const FormatId kFmtIdDocSummaryInformation = {0x02, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10,
                                              0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE};
const FormatId kFmtIdUserDefinedProperties = {0x05, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10,
                                              0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE};

namespace {

constexpr std::size_t kStreamHeaderSize = 28;
constexpr std::size_t kSectionEntrySize = 20;  // format id and offset
constexpr std::uint16_t kCodePageUtf16 = 1200;
// Values (elements included) one set may hold, so that many small vectors cannot add up to
// more than a large one.
constexpr std::size_t kMaxValuesPerSet = 1u << 17;

// Bounded reads inside one section; every read fails rather than pass the end.
class Cursor {
 public:
  Cursor(std::string_view bytes, std::size_t at) : bytes_(bytes), at_(at) {}
  std::size_t Remaining() const { return at_ <= bytes_.size() ? bytes_.size() - at_ : 0; }
  bool Take(std::size_t n, const unsigned char*& p) {
    if (n > Remaining()) return false;
    p = reinterpret_cast<const unsigned char*>(bytes_.data()) + at_;
    at_ += n;
    return true;
  }
  bool U16(std::uint16_t& v) {
    const unsigned char* p;
    if (!Take(2, p)) return false;
    v = ReadU16(p);
    return true;
  }
  bool U32(std::uint32_t& v) {
    const unsigned char* p;
    if (!Take(4, p)) return false;
    v = ReadU32(p);
    return true;
  }
  bool U64(std::uint64_t& v) {
    const unsigned char* p;
    if (!Take(8, p)) return false;
    v = ReadU64(p);
    return true;
  }
  // Skips the padding to the next multiple of four of `length`; the padding of a value that
  // ends its section may be missing.
  void SkipPadding(std::size_t length) {
    const std::size_t pad = (4 - length % 4) % 4;
    at_ += pad < Remaining() ? pad : Remaining();
  }

 private:
  std::string_view bytes_;
  std::size_t at_;
};

struct Reader {
  std::uint16_t codePage = 0;
  std::size_t valuesLeft = kMaxValuesPerSet;
};

// Text bytes up to the terminator of the section's code page.
std::string CutAtTerminator(const unsigned char* p, std::size_t size, std::uint16_t codePage) {
  std::size_t end = 0;
  if (codePage == kCodePageUtf16) {
    while (end + 1 < size && !(p[end] == 0 && p[end + 1] == 0)) end += 2;
  } else {
    while (end < size && p[end] != 0) ++end;
  }
  return std::string(reinterpret_cast<const char*>(p), end);
}

// The body of a value of type `vt` (no vector flag). S_FALSE: a type this reader does not
// decode, whose length it cannot know. Two-byte values are padded to four bytes, except as
// elements of a vector of that type.
HRESULT ReadBody(Cursor& c, VARTYPE vt, bool packed, Reader& reader, PropertyValue& value) {
  value.vt = vt;
  const unsigned char* p = nullptr;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      return S_OK;
    case VT_I2:
    case VT_BOOL:
    case VT_UI2:
      if (!c.U16(u16)) return STG_E_DOCFILECORRUPT;
      value.integer = vt == VT_UI2 ? static_cast<std::int64_t>(u16) : static_cast<std::int16_t>(u16);
      if (!packed) c.SkipPadding(2);
      return S_OK;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      if (!c.U32(u32)) return STG_E_DOCFILECORRUPT;
      value.integer = static_cast<std::int32_t>(u32);
      return S_OK;
    case VT_UI4:
    case VT_UINT:
      if (!c.U32(u32)) return STG_E_DOCFILECORRUPT;
      value.integer = u32;
      return S_OK;
    case VT_R4: {
      if (!c.U32(u32)) return STG_E_DOCFILECORRUPT;
      float f;
      std::memcpy(&f, &u32, sizeof f);
      value.real = f;
      return S_OK;
    }
    case VT_R8:
    case VT_DATE: {
      if (!c.U64(u64)) return STG_E_DOCFILECORRUPT;
      double d;
      std::memcpy(&d, &u64, sizeof d);
      value.real = d;
      return S_OK;
    }
    case VT_I8:
    case VT_UI8:
    case VT_CY:
      if (!c.U64(u64)) return STG_E_DOCFILECORRUPT;
      value.integer = static_cast<std::int64_t>(u64);
      return S_OK;
    case VT_FILETIME:
      if (!c.U64(u64)) return STG_E_DOCFILECORRUPT;
      value.fileTime = u64;
      return S_OK;
    case VT_LPSTR:
    case VT_BSTR:
      if (!c.U32(u32) || !c.Take(u32, p)) return STG_E_DOCFILECORRUPT;
      value.text = CutAtTerminator(p, u32, reader.codePage);
      c.SkipPadding(u32);
      return S_OK;
    case VT_LPWSTR: {
      if (!c.U32(u32) || u32 > c.Remaining() / 2 || !c.Take(std::size_t{u32} * 2, p)) return STG_E_DOCFILECORRUPT;
      for (std::uint32_t i = 0; i < u32; ++i) {
        const char16_t ch = static_cast<char16_t>(ReadU16(p + 2 * i));
        if (ch == 0) break;
        value.wideText.push_back(ch);
      }
      c.SkipPadding(std::size_t{u32} * 2);
      return S_OK;
    }
    case VT_CLSID:
      if (!c.Take(16, p)) return STG_E_DOCFILECORRUPT;
      value.text.assign(reinterpret_cast<const char*>(p), 16);
      return S_OK;
    case VT_BLOB:
    case VT_CF:
      // A thumbnail or an opaque block: its bounds are checked, its bytes are not kept.
      if (!c.U32(u32) || !c.Take(u32, p)) return STG_E_DOCFILECORRUPT;
      value.byteSize = u32;
      c.SkipPadding(u32);
      return S_OK;
    default:
      value.supported = false;
      return S_FALSE;
  }
}

// A typed value: its type, padding, then the body. A vector is read only at the top level
// (`top`); a vector met as an element of a vector of variants is unsupported, so the reader
// never goes deeper than one level.
HRESULT ReadTyped(Cursor& c, bool top, Reader& reader, PropertyValue& value) {
  std::uint16_t vt = 0, padding = 0;
  if (!c.U16(vt) || !c.U16(padding)) return STG_E_DOCFILECORRUPT;
  if (reader.valuesLeft == 0) return STG_E_DOCFILETOOLARGE;
  --reader.valuesLeft;
  if ((vt & VT_VECTOR) == 0) return ReadBody(c, vt, false, reader, value);

  value.vt = vt;
  const VARTYPE element = vt & static_cast<VARTYPE>(~VT_VECTOR);
  if (!top || (element & 0xF000) != 0) {
    value.supported = false;
    return S_FALSE;
  }
  std::uint32_t count = 0;
  if (!c.U32(count)) return STG_E_DOCFILECORRUPT;
  if (count > kMaxVectorElements || count > reader.valuesLeft) return STG_E_DOCFILETOOLARGE;
  if (count > c.Remaining() / 2) return STG_E_DOCFILECORRUPT;  // no element is shorter than two bytes
  value.elements.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    PropertyValue item;
    HRESULT hr;
    if (element == VT_VARIANT) {
      hr = ReadTyped(c, false, reader, item);
    } else {
      if (reader.valuesLeft == 0) return STG_E_DOCFILETOOLARGE;
      --reader.valuesLeft;
      hr = ReadBody(c, element, true, reader, item);
    }
    if (hr != S_OK) {
      // An element of unknown length ends the vector: the whole value is unsupported.
      value.elements.clear();
      value.supported = false;
      return hr;
    }
    value.elements.push_back(std::move(item));
  }
  return S_OK;
}

HRESULT ReadValueAt(std::string_view section, std::uint32_t offset, Reader& reader, PropertyValue& value) {
  if (offset > section.size()) return STG_E_DOCFILECORRUPT;
  Cursor c(section, offset);
  const HRESULT hr = ReadTyped(c, true, reader, value);
  return FAILED(hr) ? hr : S_OK;  // an unsupported type is kept as such
}

HRESULT ReadSection(std::string_view stream, std::uint32_t offset, Reader& reader, PropertySection& section) {
  if (offset > stream.size() || stream.size() - offset < 8) return STG_E_DOCFILECORRUPT;
  const auto* head = reinterpret_cast<const unsigned char*>(stream.data()) + offset;
  const std::uint32_t size = ReadU32(head);
  const std::uint32_t count = ReadU32(head + 4);
  if (size < 8 || size > stream.size() - offset) return STG_E_DOCFILECORRUPT;
  if (count > kMaxPropertiesPerSection) return STG_E_DOCFILETOOLARGE;
  if (count > (size - 8) / 8) return STG_E_DOCFILECORRUPT;
  const std::string_view bytes = stream.substr(offset, size);
  const auto* table = head + 8;

  // The code page decides how the texts read, wherever its entry stands in the table.
  reader.codePage = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (ReadU32(table + 8 * i) != kPidCodePage) continue;
    PropertyValue codePage;
    HRESULT hr = ReadValueAt(bytes, ReadU32(table + 8 * i + 4), reader, codePage);
    if (FAILED(hr)) return hr;
    if (codePage.vt == VT_I2) reader.codePage = static_cast<std::uint16_t>(codePage.integer);
    break;
  }
  section.codePage = reader.codePage;

  section.properties.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t id = ReadU32(table + 8 * i);
    if (id == kPidDictionary) continue;  // names of user-defined properties: not a typed value
    Property property;
    property.id = id;
    HRESULT hr = ReadValueAt(bytes, ReadU32(table + 8 * i + 4), reader, property.value);
    if (FAILED(hr)) return hr;
    section.properties.push_back(std::move(property));
  }
  return S_OK;
}

}  // namespace

const PropertyValue* PropertySection::Find(std::uint32_t id) const {
  for (const Property& property : properties) {
    if (property.id == id) return &property.value;
  }
  return nullptr;
}

const PropertySection* PropertySet::Find(const FormatId& formatId) const {
  for (const PropertySection& section : sections) {
    if (section.formatId == formatId) return &section;
  }
  return nullptr;
}

HRESULT ReadPropertySet(std::string_view stream, PropertySet& set) {
  set = PropertySet();
  if (stream.size() < kStreamHeaderSize) return STG_E_INVALIDHEADER;
  const auto* h = reinterpret_cast<const unsigned char*>(stream.data());
  if (ReadU16(h) != 0xFFFE) return STG_E_INVALIDHEADER;
  const std::uint16_t version = ReadU16(h + 2);
  if (version > 1) return STG_E_INVALIDHEADER;
  const std::uint32_t sections = ReadU32(h + 24);
  if (sections == 0 || sections > kMaxPropertySections) return STG_E_INVALIDHEADER;
  if (stream.size() - kStreamHeaderSize < sections * kSectionEntrySize) return STG_E_DOCFILECORRUPT;

  PropertySet read;
  read.version = version;
  read.systemIdentifier = ReadU32(h + 4);
  std::memcpy(read.classId.data(), h + 8, 16);
  Reader reader;
  for (std::uint32_t i = 0; i < sections; ++i) {
    const auto* entry = h + kStreamHeaderSize + i * kSectionEntrySize;
    PropertySection section;
    std::memcpy(section.formatId.data(), entry, 16);
    HRESULT hr = ReadSection(stream, ReadU32(entry + 16), reader, section);
    if (FAILED(hr)) return hr;
    read.sections.push_back(std::move(section));
  }
  set = std::move(read);
  return S_OK;
}

HRESULT ReadPropertySetStream(const CompoundFile& file, std::u16string_view name, PropertySet& set) {
  set = PropertySet();
  std::uint32_t entry = CompoundFile::kNoEntry;
  HRESULT hr = file.Find(CompoundFile::kRootEntry, name, entry);
  if (FAILED(hr)) return hr;
  std::string bytes;
  if (FAILED(hr = file.ReadStream(entry, kMaxPropertySetStream, bytes))) return hr;
  return ReadPropertySet(bytes, set);
}

}  // namespace platform::storage
