// Property-set streams for tests, byte by byte: typed values (Typed*), gathered into sections,
// gathered into a stream. Values are placed in the order added, each at a multiple of four.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quodeck::test {

// Typed values as a section stores them: type, padding, body (padded to four bytes).
std::string TypedI2(std::int16_t value);
std::string TypedBool(bool value);
std::string TypedI4(std::int32_t value);
std::string TypedFileTime(std::uint64_t value);
// VT_LPSTR: `bytes` as given (the terminator is added: one zero byte, or two when `utf16`).
std::string TypedLpStr(const std::string& bytes, bool utf16 = false);
std::string TypedLpWStr(const std::u16string& text);
std::string TypedBlob(const std::string& bytes);
// VT_CF: a clipboard format tag and `bytes` (the size counts both).
std::string TypedClipboard(std::int32_t format, const std::string& bytes);
// VT_VECTOR | VT_VARIANT of the given typed values; VT_VECTOR | VT_LPSTR of the given texts.
std::string TypedVariantVector(const std::vector<std::string>& typedValues);
std::string TypedLpStrVector(const std::vector<std::string>& texts);
// A type and a raw body (for types the reader does not know, or broken values).
std::string TypedRaw(std::uint16_t vt, const std::string& body);

class PropertySetWriter {
 public:
  using FormatId = std::array<std::uint8_t, 16>;

  // Starts a section; the properties added next go into it.
  void Section(const FormatId& formatId);
  void Add(std::uint32_t id, const std::string& typedValue);
  // A table entry with a given offset (from the section's start) and no value of its own.
  void AddOffset(std::uint32_t id, std::uint32_t offset);

  std::string Build() const;

 private:
  struct Entry {
    std::uint32_t id;
    bool hasValue;
    std::string value;
    std::uint32_t offset;
  };
  struct SectionData {
    FormatId formatId;
    std::vector<Entry> entries;
  };
  std::vector<SectionData> sections_;
};

}  // namespace quodeck::test
