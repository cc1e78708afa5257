/*
 * Checks the reader of property set streams, the format that holds a document's title, times and
 * other summary data. PropertySetWriter builds each stream from typed values, ReadPropertySet
 * turns it into sections of properties, and the tests look these up by section and id. Later tests
 * feed it unknown types, which are kept but marked unsupported, and corrupt streams, which must
 * fail and leave an empty set. The last two go the whole way, from a compound file through a named
 * stream to the properties.
 */
#include "platform/storage/PropertySet.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/Errors.h"
#include "tests/support/storage/CompoundFileWriter.h"
#include "tests/support/storage/PropertySetWriter.h"

namespace {

using namespace platform::storage;
using quodeck::test::CompoundFileWriter;
using quodeck::test::PropertySetWriter;
using quodeck::test::PutU32;
using quodeck::test::TypedBlob;
using quodeck::test::TypedBool;
using quodeck::test::TypedClipboard;
using quodeck::test::TypedFileTime;
using quodeck::test::TypedI2;
using quodeck::test::TypedI4;
using quodeck::test::TypedLpStr;
using quodeck::test::TypedLpStrVector;
using quodeck::test::TypedLpWStr;
using quodeck::test::TypedRaw;
using quodeck::test::TypedVariantVector;

constexpr std::uint64_t kCreated = 0x01D9A1B2C3D4E5F6ull;
// A FILETIME counts units of 100 ns, so 3600 s is 3600 * 10000000. Here the type carries a
// duration and not a date.
constexpr std::uint64_t kEditTime = 36000000000ull;  // one hour

// A SummaryInformation stream as a word processor writes it: code page 1252 with an 8-bit
// title, texts, times, counts and a thumbnail.
std::string SummaryStream() {
  PropertySetWriter w;
  w.Section(kFmtIdSummaryInformation);
  // Property 1 is the section's code page, which says how the bytes of its 8-bit texts are to be
  // read.
  w.Add(1, TypedI2(1252));
  w.Add(2, TypedLpStr("Caf\xE9 au lait"));
  w.Add(4, TypedLpStr("Ana"));
  w.Add(9, TypedLpStr("7"));
  w.Add(10, TypedFileTime(kEditTime));
  w.Add(12, TypedFileTime(kCreated));
  w.Add(14, TypedI4(12));
  // The value's size covers a 4-byte format tag and the 300 data bytes, which gives the 304 the
  // reading test expects.
  w.Add(17, TypedClipboard(-1, std::string(300, '\x7F')));
  w.Add(19, TypedI4(0));
  return w.Build();
}

// A DocumentSummaryInformation stream with heading pairs and document parts, and its second
// section of user-defined properties (a dictionary and a wide text).
std::string DocSummaryStream() {
  PropertySetWriter w;
  w.Section(kFmtIdDocSummaryInformation);
  w.Add(1, TypedI2(1252));
  w.Add(2, TypedLpStr("Reports"));
  w.Add(4, TypedI4(48213));
  w.Add(11, TypedBool(false));
  // Heading pairs alternate a name and a count. The counts 1 and 2 share out the three names of
  // property 13: Report under Title, Intro and Summary under Headings.
  w.Add(12, TypedVariantVector({TypedLpStr("Title"), TypedI4(1), TypedLpStr("Headings"), TypedI4(2)}));
  w.Add(13, TypedLpStrVector({"Report", "Intro", "Summary"}));
  w.Add(15, TypedLpStr("Quill & Co"));
  w.Add(16, TypedBool(true));
  // This section gets no code page property. Its one text is wide and does not need one.
  w.Section(kFmtIdUserDefinedProperties);
  w.Add(0, TypedRaw(0, std::string(12, '\x01')));  // the dictionary: no typed value
  w.Add(2, TypedLpWStr(u"\u00C5sa \u4E2D"));
  return w.Build();
}

std::vector<std::string> Texts(const PropertyValue& vector) {
  std::vector<std::string> out;
  for (const PropertyValue& e : vector.elements) out.push_back(e.text);
  return out;
}

TEST(PropertySet, ReadsTheSummaryInformationSet) {
  PropertySet set;
  ASSERT_EQ(ReadPropertySet(SummaryStream(), set), S_OK);
  ASSERT_EQ(set.sections.size(), 1u);
  const PropertySection* s = set.Find(kFmtIdSummaryInformation);
  ASSERT_NE(s, nullptr);
  // The code page is kept twice: as a field of the section and, below, as the ordinary property 1.
  EXPECT_EQ(s->codePage, 1252);
  ASSERT_NE(s->Find(1), nullptr);
  EXPECT_EQ(s->Find(1)->vt, VT_I2);
  EXPECT_EQ(s->Find(1)->integer, 1252);
  // The 8-bit text stays in the document's code page, its terminator dropped.
  EXPECT_EQ(s->Find(2)->vt, VT_LPSTR);
  EXPECT_EQ(s->Find(2)->text, "Caf\xE9 au lait");
  EXPECT_EQ(s->Find(4)->text, "Ana");
  EXPECT_EQ(s->Find(9)->text, "7");
  EXPECT_EQ(s->Find(10)->vt, VT_FILETIME);
  EXPECT_EQ(s->Find(10)->fileTime, kEditTime);
  EXPECT_EQ(s->Find(12)->fileTime, kCreated);
  EXPECT_EQ(s->Find(14)->vt, VT_I4);
  EXPECT_EQ(s->Find(14)->integer, 12);
  // The thumbnail's size is checked and kept, its bytes skipped.
  EXPECT_EQ(s->Find(17)->vt, VT_CF);
  // 300 bytes of data plus the 4-byte format tag.
  EXPECT_EQ(s->Find(17)->byteSize, 304u);
  EXPECT_EQ(s->Find(17)->text, "");
  // A stored zero is found and reads as 0, while an id that was never written gives null.
  EXPECT_EQ(s->Find(19)->integer, 0);
  EXPECT_EQ(s->Find(3), nullptr);
  EXPECT_EQ(set.Find(kFmtIdDocSummaryInformation), nullptr);
}

TEST(PropertySet, ReadsTheDocumentSummarySetWithHeadingPairsAndUserSection) {
  PropertySet set;
  ASSERT_EQ(ReadPropertySet(DocSummaryStream(), set), S_OK);
  ASSERT_EQ(set.sections.size(), 2u);
  const PropertySection* s = set.Find(kFmtIdDocSummaryInformation);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Find(2)->text, "Reports");
  EXPECT_EQ(s->Find(4)->integer, 48213);
  EXPECT_EQ(s->Find(11)->vt, VT_BOOL);
  EXPECT_EQ(s->Find(11)->integer, 0);
  // True is stored as 16 bits all set, which is -1 once widened with its sign. A comparison with 1
  // would miss it.
  EXPECT_EQ(s->Find(16)->integer, -1);  // true reads as -1
  EXPECT_EQ(s->Find(15)->text, "Quill & Co");

  const PropertyValue* pairs = s->Find(12);
  ASSERT_NE(pairs, nullptr);
  // The type is the vector flag combined with the element type. Since the elements are variants,
  // each also carries a type of its own, which the checks below read.
  EXPECT_EQ(pairs->vt, VT_VECTOR | VT_VARIANT);
  ASSERT_EQ(pairs->elements.size(), 4u);
  EXPECT_EQ(pairs->elements[0].vt, VT_LPSTR);
  EXPECT_EQ(pairs->elements[0].text, "Title");
  EXPECT_EQ(pairs->elements[1].vt, VT_I4);
  EXPECT_EQ(pairs->elements[1].integer, 1);
  EXPECT_EQ(pairs->elements[2].text, "Headings");
  EXPECT_EQ(pairs->elements[3].integer, 2);
  EXPECT_EQ(s->Find(13)->vt, VT_VECTOR | VT_LPSTR);
  EXPECT_EQ(Texts(*s->Find(13)), (std::vector<std::string>{"Report", "Intro", "Summary"}));

  const PropertySection* user = set.Find(kFmtIdUserDefinedProperties);
  ASSERT_NE(user, nullptr);
  // The dictionary was written under its own id but has no typed value, so it does not appear
  // among the properties.
  EXPECT_EQ(user->Find(kPidDictionary), nullptr);
  // Zero means the section names no code page; the 1252 of the first section is not carried over.
  EXPECT_EQ(user->codePage, 0);
  ASSERT_NE(user->Find(2), nullptr);
  EXPECT_EQ(user->Find(2)->vt, VT_LPWSTR);
  EXPECT_EQ(user->Find(2)->wideText, u"\u00C5sa \u4E2D");
}

TEST(PropertySet, TextsFollowTheCodePageWhereverItStandsInTheTable) {
  struct Case {
    const char* name;
    // The stored value is a signed 16-bit number: 65001 becomes -535 and must come back as 65001.
    std::int16_t codePage;
    std::string stored;  // the title's bytes as written
    bool utf16;
    std::uint16_t expectedCodePage;
    std::string expected;
  };
  // The UTF-16 strings are given a length because they contain zero bytes. Ending the text at the
  // first zero byte would leave just "A".
  const Case cases[] = {
      {"Windows-1252", 1252, "R\xE9sum\xE9", false, 1252, "R\xE9sum\xE9"},
      {"UTF-8 (negative as 16 bits)", static_cast<std::int16_t>(65001), "\xC3\xA9t\xC3\xA9", false, 65001, "\xC3\xA9t\xC3\xA9"},
      // UTF-16LE: a zero byte inside a character is no terminator; two at an even offset are.
      {"UTF-16", 1200, std::string("A\0\xE9\0", 4), true, 1200, std::string("A\0\xE9\0", 4)},
  };
  for (const Case& c : cases) {
    PropertySetWriter w;
    w.Section(kFmtIdSummaryInformation);
    // With the title first in the table, a reader that took properties in order would meet the
    // text before knowing its code page. It has to look up property 1 beforehand.
    w.Add(2, TypedLpStr(c.stored, c.utf16));  // before the code page
    w.Add(1, TypedI2(c.codePage));
    PropertySet set;
    ASSERT_EQ(ReadPropertySet(w.Build(), set), S_OK) << c.name;
    EXPECT_EQ(set.sections[0].codePage, c.expectedCodePage) << c.name;
    EXPECT_EQ(set.sections[0].Find(2)->text, c.expected) << c.name;
  }
}

TEST(PropertySet, KeepsUnknownTypesAsUnsupportedAndReadsOn) {
  PropertySetWriter w;
  w.Section(kFmtIdSummaryInformation);
  w.Add(2, TypedRaw(66, std::string(8, '\x05')));                 // VT_STREAM: not in a property set stream
  w.Add(3, TypedRaw(0x2000 | 3, std::string(8, '\x05')));         // VT_ARRAY
  // The length of the second element is unknown, so nothing after it could be located. The whole
  // vector is given up, including the "a" already read.
  w.Add(4, TypedVariantVector({TypedLpStr("a"), TypedRaw(66, "")}));  // an element of unknown length
  w.Add(5, TypedVariantVector({TypedRaw(0x1000 | 3, std::string(4, '\0'))}));  // a vector in a vector
  w.Add(6, TypedBlob("opaque"));
  // Each property is found through its own offset in the table, so the unsupported ones before it
  // do not stop this one from being read.
  w.Add(7, TypedLpStr("after"));
  PropertySet set;
  ASSERT_EQ(ReadPropertySet(w.Build(), set), S_OK);
  const PropertySection& s = set.sections[0];
  for (std::uint32_t id : {2u, 3u, 4u, 5u}) {
    ASSERT_NE(s.Find(id), nullptr) << id;
    EXPECT_FALSE(s.Find(id)->supported) << id;
    EXPECT_TRUE(s.Find(id)->elements.empty()) << id;
  }
  // The type is kept as stored, 0x2000 combined with 3, so a caller can still see what was there.
  EXPECT_EQ(s.Find(3)->vt, 0x2003);
  EXPECT_EQ(s.Find(6)->vt, VT_BLOB);
  // The size of "opaque" alone, without the length field in front of it.
  EXPECT_EQ(s.Find(6)->byteSize, 6u);
  EXPECT_EQ(s.Find(7)->text, "after");
}

// Corrupt streams: each gives its code; nothing is read past a bound.
struct PropertySetCorruptCase {
  const char* name;
  // A function, so the stream is built when its test runs and not when the table is set up.
  std::function<std::string()> build;
  HRESULT expected;
};

void PrintTo(const PropertySetCorruptCase& c, std::ostream* os) { *os << c.name; }

// A one-section stream of what `fill` adds.
std::string Summary(const std::function<void(PropertySetWriter&)>& fill) {
  PropertySetWriter w;
  w.Section(kFmtIdSummaryInformation);
  fill(w);
  return w.Build();
}

// The code page, then property 2 as given.
std::string OneProperty(const std::string& typed) {
  return Summary([&typed](PropertySetWriter& w) {
    // A valid code page comes first, so the failure can come only from the property under test.
    w.Add(1, TypedI2(1252));
    w.Add(2, typed);
  });
}

// Offsets in a one-section stream: the section starts at 48; its table at 56.
constexpr std::size_t kSection = 48;

// The header is 28 bytes with the section count at 24. Each section adds 20, ending in its offset,
// which is at 44 for the first; 28 + 20 gives kSection. Two sections would need 68 bytes, so a cut
// at 60 breaks the list. The section starts with its size, then its property count. Counts fail in
// two ways: 0x10000000 is too large whatever the section holds, while 1000 properties or 4096
// vector elements are acceptable numbers that the section has no room for. VectorElementCutShort
// promises two elements and ends after the first one's type.
const PropertySetCorruptCase kPropertySetCorruptCases[] = {
    {"Empty", [] { return std::string(); }, STG_E_INVALIDHEADER},
    {"ShorterThanTheHeader", [] { return SummaryStream().substr(0, 20); }, STG_E_INVALIDHEADER},
    {"WrongByteOrder", [] { std::string s = SummaryStream(); s[0] = '\xFF'; s[1] = '\xFE'; return s; }, STG_E_INVALIDHEADER},
    {"UnknownVersion", [] { std::string s = SummaryStream(); s[2] = 7; return s; }, STG_E_INVALIDHEADER},
    {"NoSection", [] { std::string s = SummaryStream(); PutU32(s, 24, 0); return s; }, STG_E_INVALIDHEADER},
    {"ThreeSections", [] { std::string s = SummaryStream(); PutU32(s, 24, 3); return s; }, STG_E_INVALIDHEADER},
    {"SectionListPastTheStream", [] { std::string s = SummaryStream(); PutU32(s, 24, 2); return s.substr(0, 60); },
     STG_E_DOCFILECORRUPT},
    {"SectionOffsetPastTheStream", [] { std::string s = SummaryStream(); PutU32(s, 44, 0xFFFFFFF0); return s; },
     STG_E_DOCFILECORRUPT},
    {"SectionSizePastTheStream", [] { std::string s = SummaryStream(); PutU32(s, kSection, 0x7FFFFFFF); return s; },
     STG_E_DOCFILECORRUPT},
    {"SectionCutShort", [] { std::string s = SummaryStream(); return s.substr(0, s.size() - 8); }, STG_E_DOCFILECORRUPT},
    {"HugePropertyCount", [] { std::string s = SummaryStream(); PutU32(s, kSection + 4, 0x10000000); return s; },
     STG_E_DOCFILETOOLARGE},
    {"PropertyCountPastTheSection", [] { std::string s = SummaryStream(); PutU32(s, kSection + 4, 1000); return s; },
     STG_E_DOCFILECORRUPT},
    {"PropertyOffsetPastTheSection",
     [] {
       return Summary([](PropertySetWriter& w) {
         w.Add(1, TypedI2(1252));
         // AddOffset writes a table entry with a chosen offset and no value behind it, which Add
         // could not produce.
         w.AddOffset(2, 0x00FFFFFF);
       });
     },
     STG_E_DOCFILECORRUPT},
    {"CodePageOffsetPastTheSection", [] { return Summary([](PropertySetWriter& w) { w.AddOffset(1, 0xFFFFFFFF); }); },
     STG_E_DOCFILECORRUPT},
    // A FILETIME whose section ends after its type.
    {"ValueStraddlesTheSectionEnd", [] { return OneProperty(TypedRaw(64, "")); }, STG_E_DOCFILECORRUPT},
    {"TextSizePastTheSection", [] { return OneProperty(TypedRaw(30, std::string("\xFF\xFF\xFF\x7F" "abc\0", 8))); },
     STG_E_DOCFILECORRUPT},
    {"WideTextLengthPastTheSection", [] { return OneProperty(TypedRaw(31, std::string("\x00\x00\x00\x40", 4))); },
     STG_E_DOCFILECORRUPT},
    {"BlobSizePastTheSection", [] { return OneProperty(TypedRaw(65, std::string("\xF0\xFF\xFF\xFF", 4))); },
     STG_E_DOCFILECORRUPT},
    {"HugeVectorCount", [] { return OneProperty(TypedRaw(0x1000 | 12, std::string("\x00\x00\x00\x10", 4))); },
     STG_E_DOCFILETOOLARGE},
    {"VectorCountPastTheSection", [] { return OneProperty(TypedRaw(0x1000 | 3, std::string("\x00\x10\x00\x00", 4))); },
     STG_E_DOCFILECORRUPT},
    {"VectorElementCutShort", [] { return OneProperty(TypedRaw(0x1000 | 12, std::string("\x02\x00\x00\x00\x03\x00\x00\x00", 8))); },
     STG_E_DOCFILECORRUPT},
};

class PropertySetCorrupt : public ::testing::TestWithParam<PropertySetCorruptCase> {};

TEST_P(PropertySetCorrupt, GivesItsErrorCode) {
  PropertySet set;
  // A value no test stream uses, to show that a failed read resets the whole set and not just its
  // sections.
  set.version = 9;
  EXPECT_EQ(ReadPropertySet(GetParam().build(), set), GetParam().expected);
  EXPECT_TRUE(set.sections.empty());
  EXPECT_EQ(set.version, 0);
}

INSTANTIATE_TEST_SUITE_P(Storage, PropertySetCorrupt, ::testing::ValuesIn(kPropertySetCorruptCases),
                         [](const ::testing::TestParamInfo<PropertySetCorruptCase>& info) { return std::string(info.param.name); });

TEST(PropertySetStream, ReadsBothSetsOfADocument) {
  CompoundFileWriter writer;
  // At 5000 bytes this stream lies in ordinary sectors, while the two property sets are under 4096
  // bytes and lie in the mini stream. The reads therefore have to pick the right kind for each.
  writer.AddStream(u"WordDocument", std::string(5000, 'w'));
  writer.AddStream(kSummaryInformationName, SummaryStream());
  writer.AddStream(kDocSummaryInformationName, DocSummaryStream());
  std::unique_ptr<CompoundFile> file;
  ASSERT_EQ(CompoundFile::FromBytes(writer.Build(), file), S_OK);

  PropertySet summary, document;
  ASSERT_EQ(ReadPropertySetStream(*file, kSummaryInformationName, summary), S_OK);
  ASSERT_EQ(ReadPropertySetStream(*file, kDocSummaryInformationName, document), S_OK);
  EXPECT_EQ(summary.Find(kFmtIdSummaryInformation)->Find(2)->text, "Caf\xE9 au lait");
  EXPECT_EQ(document.Find(kFmtIdDocSummaryInformation)->Find(15)->text, "Quill & Co");
}

TEST(PropertySetStream, AMissingOrBrokenSetGivesItsCode) {
  CompoundFileWriter writer;
  // These 18 bytes are shorter than the 28-byte header, so the stream is found but refused as a
  // property set.
  writer.AddStream(kSummaryInformationName, "not a property set");
  std::unique_ptr<CompoundFile> file;
  ASSERT_EQ(CompoundFile::FromBytes(writer.Build(), file), S_OK);
  PropertySet set;
  // A document without the stream gives the compound file's own not-found code, which lets a
  // caller tell a missing set from a broken one.
  EXPECT_EQ(ReadPropertySetStream(*file, kDocSummaryInformationName, set), STG_E_FILENOTFOUND);
  EXPECT_EQ(ReadPropertySetStream(*file, kSummaryInformationName, set), STG_E_INVALIDHEADER);
}

}  // namespace
