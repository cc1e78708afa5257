#include "tests/support/storage/PropertySetWriter.h"

#include <stdexcept>


namespace quodeck::test {
namespace {

std::string U16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v)) + U16(static_cast<std::uint16_t>(v >> 16)); }
std::string U64(std::uint64_t v) { return U32(static_cast<std::uint32_t>(v)) + U32(static_cast<std::uint32_t>(v >> 32)); }
std::string Pad(std::string s) {
  s.append((4 - s.size() % 4) % 4, '\0');
  return s;
}
std::string Head(std::uint16_t vt) { return U16(vt) + U16(0); }
// A code-page string body: size with the terminator, the bytes, the terminator.
std::string LpStrBody(const std::string& bytes, bool utf16) {
  const std::string text = bytes + std::string(utf16 ? 2 : 1, '\0');
  return Pad(U32(static_cast<std::uint32_t>(text.size())) + text);
}

}  // namespace

std::string TypedI2(std::int16_t value) { return Pad(Head(2) + U16(static_cast<std::uint16_t>(value))); }
std::string TypedBool(bool value) { return Pad(Head(11) + U16(value ? 0xFFFF : 0)); }
std::string TypedI4(std::int32_t value) { return Head(3) + U32(static_cast<std::uint32_t>(value)); }
std::string TypedFileTime(std::uint64_t value) { return Head(64) + U64(value); }
std::string TypedLpStr(const std::string& bytes, bool utf16) { return Head(30) + LpStrBody(bytes, utf16); }
std::string TypedLpWStr(const std::u16string& text) {
  std::string body = U32(static_cast<std::uint32_t>(text.size() + 1));
  for (char16_t c : text) body += U16(c);
  body += U16(0);
  return Head(31) + Pad(body);
}
std::string TypedBlob(const std::string& bytes) { return Head(65) + Pad(U32(static_cast<std::uint32_t>(bytes.size())) + bytes); }
std::string TypedClipboard(std::int32_t format, const std::string& bytes) {
  return Head(71) + Pad(U32(static_cast<std::uint32_t>(bytes.size() + 4)) + U32(static_cast<std::uint32_t>(format)) + bytes);
}
std::string TypedVariantVector(const std::vector<std::string>& typedValues) {
  std::string out = Head(0x1000 | 12) + U32(static_cast<std::uint32_t>(typedValues.size()));
  for (const std::string& v : typedValues) out += v;
  return out;
}
std::string TypedLpStrVector(const std::vector<std::string>& texts) {
  std::string out = Head(0x1000 | 30) + U32(static_cast<std::uint32_t>(texts.size()));
  for (const std::string& t : texts) out += LpStrBody(t, false);
  return out;
}
std::string TypedRaw(std::uint16_t vt, const std::string& body) { return Head(vt) + body; }

void PropertySetWriter::Section(const FormatId& formatId) { sections_.push_back({formatId, {}}); }

void PropertySetWriter::Add(std::uint32_t id, const std::string& typedValue) {
  if (sections_.empty()) throw std::logic_error("PropertySetWriter: no section");
  sections_.back().entries.push_back({id, true, Pad(typedValue), 0});
}

void PropertySetWriter::AddOffset(std::uint32_t id, std::uint32_t offset) {
  if (sections_.empty()) throw std::logic_error("PropertySetWriter: no section");
  sections_.back().entries.push_back({id, false, {}, offset});
}

std::string PropertySetWriter::Build() const {
  // Header: byte order, version 0, system identifier, class id, section count, section list.
  std::string out = U16(0xFFFE) + U16(0) + U32(0x00020006) + std::string(16, '\0') +
                    U32(static_cast<std::uint32_t>(sections_.size()));
  std::vector<std::string> bodies;
  for (const SectionData& s : sections_) {
    const auto tableSize = static_cast<std::uint32_t>(8 + 8 * s.entries.size());
    std::string table, values;
    for (const Entry& e : s.entries) {
      const std::uint32_t offset = e.hasValue ? tableSize + static_cast<std::uint32_t>(values.size()) : e.offset;
      table += U32(e.id) + U32(offset);
      values += e.value;
    }
    bodies.push_back(U32(static_cast<std::uint32_t>(tableSize + values.size())) +
                     U32(static_cast<std::uint32_t>(s.entries.size())) + table + values);
  }
  std::uint32_t at = static_cast<std::uint32_t>(out.size() + 20 * sections_.size());
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    out += std::string(sections_[i].formatId.begin(), sections_[i].formatId.end()) + U32(at);
    at += static_cast<std::uint32_t>(bodies[i].size());
  }
  for (const std::string& b : bodies) out += b;
  return out;
}

}  // namespace quodeck::test
