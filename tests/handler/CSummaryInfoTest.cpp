// The document summary: compound files built byte by byte, read back as the summary texts the
// engine shows, and packed as option 202.
#include "handler/CSummaryInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "handler/SummaryArray.h"
#include "platform/storage/PropertySet.h"
#include "tests/handler/EngineFixture.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/storage/CompoundFileWriter.h"
#include "tests/support/storage/PropertySetWriter.h"

namespace {

using quodeck::handler::BuildSummaryArray;
using quodeck::handler::CSummaryInfo;
using quodeck::handler::SummaryItem;

using platform::com::Variant;
using platform::storage::kFmtIdDocSummaryInformation;
using platform::storage::kFmtIdSummaryInformation;
using quodeck::test::CompoundFileWriter;
using quodeck::test::PropertySetWriter;
using Props = std::vector<std::pair<std::uint32_t, std::string>>;

// 2021-03-04 12:00 UTC: the same calendar day in every time zone from -11 to +11 hours.
constexpr std::uint64_t kMarch4Noon = 132593328000000000ull;

// The values arrive already encoded with their type, so this adds just the ids and the section
// around them.
std::string Stream(const PropertySetWriter::FormatId& format, const Props& props) {
  PropertySetWriter writer;
  writer.Section(format);
  for (const auto& [id, value] : props) writer.Add(id, value);
  return writer.Build();
}

// A compound file with the two summary streams (a null `doc` leaves the second out).
std::string Document(const Props& summary, const Props* doc) {
  CompoundFileWriter file;
  file.AddStream(platform::storage::kSummaryInformationName, Stream(kFmtIdSummaryInformation, summary));
  // Null and empty differ: an empty `doc` still writes the stream with a section that has no
  // properties. Tests that expect a successful read pass an empty one, because a missing stream
  // makes the read fail.
  if (doc != nullptr) file.AddStream(platform::storage::kDocSummaryInformationName, Stream(kFmtIdDocSummaryInformation, *doc));
  return file.Build();
}

// The low byte goes first whatever the machine's own byte order: U+65E5 becomes E5 65.
std::string Utf16Le(const std::u16string& text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

std::string Text(const std::u16string& text) { return platform::com::Utf16ToUtf8(text); }

// key -> text of every item read.
std::vector<std::pair<std::int32_t, std::string>> Read(const std::string& bytes, HRESULT& hr, LCID lcid = 4105) {
  quodeck::test::TempDir dir("summary");
  const std::string path = dir.Write("doc.doc", bytes);
  CSummaryInfo summary;
  // The locale decides how dates are written, so it has to be set before the summary is read.
  summary.m_lcid = lcid;
  std::vector<SummaryItem> items;
  hr = summary.ReadSummary(path, items);
  std::vector<std::pair<std::int32_t, std::string>> out;
  // Items are copied whatever `hr` says, so a test can also look at what was read before a
  // failure.
  for (const SummaryItem& item : items) out.emplace_back(item.key, Text(item.value));
  return out;
}

TEST(SummaryInfo, EveryTypeAsText) {
  using quodeck::test::TypedBool;
  using quodeck::test::TypedI2;
  using quodeck::test::TypedI4;
  using quodeck::test::TypedLpStr;
  // An item's key is not its property id. In this first set the key is the id less one: the title,
  // id 2, has key 1, and the character count, id 16, has key 15.
  const Props summary = {
      {1, TypedI2(1252)},
      {2, TypedLpStr("Caf\xE9 & <menu>")},     // Title, in the document's code page
      {4, TypedLpStr("")},                      // Author: empty, still an item
      {9, TypedLpStr("7")},                     // Revision Number
      {10, quodeck::test::TypedFileTime(kMarch4Noon)},  // Edit Time: a date too
      {12, quodeck::test::TypedFileTime(kMarch4Noon)},  // Created
      {14, TypedI4(-42)},                       // Page Count
      {15, TypedI2(-3)},                        // Word Count
      {16, quodeck::test::TypedRaw(VT_R8, std::string("\0\0\0\0\0\0\x04\x40", 8))},  // Char Count 2.5
      {17, quodeck::test::TypedClipboard(3, "thumb")},  // Thumbnail: no text
      {18, quodeck::test::TypedLpWStr(u"wide")},        // AppName: a wide text has no conversion here
  };
  // In the second set the key is the id plus 17: id 2 becomes 19, id 11 becomes 28 and id 16
  // becomes 33. A true boolean is stored as -1 and shows as that number. The two vectors have no
  // text and give no item.
  const Props doc = {
      {2, TypedLpStr("Reports")},
      {11, TypedBool(false)},
      {12, quodeck::test::TypedVariantVector({TypedLpStr("Title"), TypedI4(1)})},
      {13, quodeck::test::TypedLpStrVector({"a", "b"})},
      {16, TypedBool(true)},
  };
  HRESULT hr = E_FAIL;
  const auto items = Read(Document(summary, &doc), hr);
  EXPECT_EQ(hr, S_OK);
  const std::vector<std::pair<std::int32_t, std::string>> expected = {
      {0, "1252"}, {1, "Caf\xC3\xA9 & <menu>"}, {3, ""}, {8, "7"}, {9, "2021-03-04"}, {11, "2021-03-04"},
      {13, "-42"}, {14, "-3"}, {15, "2.5"}, {19, "Reports"}, {28, "0"}, {33, "-1"},
  };
  // The whole list is compared, so an extra item, a missing one or a changed order fails. The
  // thumbnail, the wide text and both vectors are absent although the read as a whole succeeds.
  EXPECT_EQ(items, expected);
}

// The title's bytes mean nothing without the code page stored as property 1 of the same section.
// The same Japanese text is given in UTF-8 and in Shift-JIS, and both must come out as the same
// UTF-8.
TEST(SummaryInfo, TextsFollowTheDocumentsCodePage) {
  struct Case {
    const char* name;
    std::int16_t codePage;
    std::string bytes;
    bool utf16;
    std::string expected;
  } cases[] = {
      {"UTF-16LE", 1200, Utf16Le(u"Gr\u00FC\u00DFe \u65E5\u672C"), true, "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC"},
      {"UTF-8", static_cast<std::int16_t>(65001), "\xE6\x97\xA5\xE6\x9C\xAC", false, "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"Shift-JIS", 932, "\x93\xFA\x96\x7B", false, "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"Cyrillic", 1251, "\xCF\xF0\xE8", false, "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"Latin-2", static_cast<std::int16_t>(28592), "\xB1", false, "\xC4\x85"},
      // A broken sequence shows as U+FFFD and the text goes on.
      {"UTF-8 broken", static_cast<std::int16_t>(65001), "a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      // A code page this system cannot convert leaves the text empty.
      {"unknown", 4242, "abc", false, ""},
  };
  const Props doc;
  for (const Case& c : cases) {
    HRESULT hr = E_FAIL;
    // The property is a signed 16-bit number, so 65001 is stored as -535; the reader has to take
    // the same bits as unsigned to find UTF-8.
    const auto items = Read(Document({{1, quodeck::test::TypedI2(c.codePage)}, {2, quodeck::test::TypedLpStr(c.bytes, c.utf16)}}, &doc), hr);
    EXPECT_EQ(hr, S_OK) << c.name;
    // Two items are required for the unknown code page as well: the text is lost, but the title's
    // item stays.
    ASSERT_EQ(items.size(), 2u) << c.name;
    EXPECT_EQ(items[1], std::make_pair(1, c.expected)) << c.name;
  }
}

// The low ten bits of a locale id are its language. 0x4409 has language 9, English, and takes the
// form of 1033, while 0x0C09 has the same language but a form of its own, with the day first.
TEST(SummaryInfo, DatesInTheLocalesShortForm) {
  const Props doc;
  const struct {
    LCID lcid;
    const char* expected;
  } cases[] = {{4105, "2021-03-04"}, {1033, "3/4/2021"}, {1031, "04.03.2021"}, {1036, "04/03/2021"},
               {1041, "2021/03/04"}, {0x0C09, "4/03/2021"},
               // A locale not listed takes its language's form; an unknown language the ISO form.
               {0x4409, "3/4/2021"}, {0x0476, "2021-03-04"}};
  for (const auto& c : cases) {
    HRESULT hr = E_FAIL;
    const auto items = Read(Document({{12, quodeck::test::TypedFileTime(kMarch4Noon)}}, &doc), hr, c.lcid);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].second, c.expected) << c.lcid;
  }
  // A time beyond every calendar this reader shows keeps its item with an empty text.
  HRESULT hr = E_FAIL;
  // With all 64 bits set the time has no date to show. The item must still be there, so that an
  // unreadable date differs from a property that is not in the file.
  const auto items = Read(Document({{12, quodeck::test::TypedFileTime(~0ull)}}, &doc), hr);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].second, "");
}

TEST(SummaryInfo, ArraysAndReferencesAreLeftOut) {
  const Props doc;
  const Props summary = {
      {2, quodeck::test::TypedRaw(VT_ARRAY | VT_I4, std::string(8, '\0'))},
      {3, quodeck::test::TypedRaw(VT_BYREF | VT_I4, std::string(4, '\0'))},
      {4, quodeck::test::TypedLpStr("kept")},
  };
  HRESULT hr = E_FAIL;
  const auto items = Read(Document(summary, &doc), hr);
  EXPECT_EQ(hr, S_OK);
  // The author, id 4, comes after the two refused values, so its item shows that the reader skips
  // them and goes on. The refusals do not turn the overall result into a failure.
  EXPECT_EQ(items, (std::vector<std::pair<std::int32_t, std::string>>{{3, "kept"}}));

  // Called directly, the conversion tells two cases apart. An array or a reference gives E_FAIL,
  // even when the base type, such as VT_LPSTR, has a text of its own. A vector or a class id gives
  // 1, which is S_FALSE and counts as success: the value is valid but has no text.
  CSummaryInfo info;
  SummaryItem item;
  platform::storage::PropertyValue value;
  value.vt = VT_BYREF | VT_LPSTR;
  EXPECT_EQ(info.PropVariantToText(value, item), E_FAIL);
  value.vt = VT_ARRAY | VT_VARIANT;
  EXPECT_EQ(info.PropVariantToText(value, item), E_FAIL);
  value.vt = VT_VECTOR | VT_LPSTR;
  EXPECT_EQ(info.PropVariantToText(value, item), 1);
  value.vt = VT_CLSID;
  EXPECT_EQ(info.PropVariantToText(value, item), 1);
}

TEST(SummaryInfo, FilesWithoutASummaryFail) {
  const Props summary = {{2, quodeck::test::TypedLpStr("Title only")}};
  CompoundFileWriter::Layout layout;
  CompoundFileWriter writer;
  writer.AddStream(u"WordDocument", std::string(5000, 'x'));
  writer.AddStream(platform::storage::kSummaryInformationName, Stream(kFmtIdSummaryInformation, summary));
  const std::string good = writer.Build(&layout);
  std::string loop = good;
  // The summary is the second stream added, hence index 1. The allocation entry of its first
  // sector is made to name that same sector, so following the chain never reaches an end marker.
  quodeck::test::PutU32(loop, layout.FatEntryOffset(layout.startSector[1]), layout.startSector[1]);

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no DocumentSummaryInformation", Document(summary, nullptr)},
      {"a PDF", "%PDF-1.7\n1 0 obj\n<<>>\nendobj\n"},
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"a chain that loops", loop},
  };
  for (const auto& c : cases) {
    HRESULT hr = S_OK;
    Read(c.bytes, hr);
    EXPECT_TRUE(FAILED(hr)) << c.name;
  }
  // The first set is still read when only the second is missing.
  HRESULT hr = S_OK;
  EXPECT_EQ(Read(Document(summary, nullptr), hr).size(), 1u);
  CSummaryInfo info;
  std::vector<SummaryItem> items;
  EXPECT_TRUE(FAILED(info.ReadSummary("/no/such/file.doc", items)));
}

// Option 202 from the settings of set 1 (keys 3, 1, 32, 0) and the English labels.
class SummaryArrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The labels come from the resource module, and a failed assertion in SetUp keeps the test
    // body from running without them.
    ASSERT_EQ(fixture_.loaded, S_OK);
    ASSERT_TRUE(fixture_.settings.m_Resource.LoadModule(
        (quodeck::test::InstallTree::BuildInstallDir() / "Quodeck" / "Resource" / "qdckres64.dll").string()));
  }
  // Every document gets the same file name, so a test has to finish with one before it writes the
  // next.
  std::string Write(const std::string& bytes) { return dir_.Write("doc.doc", bytes); }

  // The array's cells as "label=value" per row, checking its shape: 2 by n, lower bounds 0.
  static std::vector<std::string> Rows(const Variant& value) {
    // These are EXPECT checks because the ASSERT forms need a function that returns void. That is
    // why a null array needs its own return below, before it is used.
    EXPECT_EQ(value.vt(), VT_ARRAY | VT_VARIANT);
    const auto& array = value.AsArray();
    if (!array) return {};
    EXPECT_EQ(array->Dimensions(), 2u);
    EXPECT_EQ(array->Bounds()[0].elements, 2u);
    EXPECT_EQ(array->Bounds()[0].lowerBound, 0);
    EXPECT_EQ(array->Bounds()[1].lowerBound, 0);
    // A lock left behind by the builder would keep the array from being destroyed by its receiver.
    EXPECT_EQ(array->LockCount(), 0);
    std::vector<std::string> rows;
    for (LONG i = 0; i < static_cast<LONG>(array->Bounds()[1].elements); ++i) {
      Variant label, text;
      // The first index picks the column, 0 for the label and 1 for the text; the second picks the
      // row.
      array->GetElement({0, i}, label);
      array->GetElement({1, i}, text);
      EXPECT_EQ(label.vt(), VT_BSTR);
      EXPECT_EQ(text.vt(), VT_BSTR);
      rows.push_back(label.AsUtf8() + "=" + text.AsUtf8());
    }
    return rows;
  }

  quodeck::test::EngineFixture fixture_;
  quodeck::test::TempDir dir_{"summary"};
};

// The rows follow the settings and not the file: keys 3, 1, 32 and 0 are the author (id 4), the
// title (id 2), the company (id 15 of the second set) and the code page (id 1). Id 5 has key 4,
// which the set does not ask for, so it is dropped.
TEST_F(SummaryArrayTest, RowsInTheConfiguredOrderWithTheirLabels) {
  const Props summary = {{1, quodeck::test::TypedI2(1252)},
                         {2, quodeck::test::TypedLpStr("The title")},
                         {4, quodeck::test::TypedLpStr("Ann")},
                         {5, quodeck::test::TypedLpStr("not configured")}};
  const Props doc = {{15, quodeck::test::TypedLpStr("Zorbane")}};
  Variant value;
  ASSERT_TRUE(BuildSummaryArray(Write(Document(summary, &doc)), 4105, 1, &fixture_.settings, value));
  EXPECT_EQ(Rows(value), (std::vector<std::string>{"Author=Ann", "Title=The title", "Company=Zorbane", "Code page=1252"}));

  // A language without its own texts falls back to English; one row gives a 2 by 1 array.
  Variant one;
  // Author and code page are asked for but not in this document; they leave no row, not even an
  // empty one.
  const Props titleOnly = {{2, quodeck::test::TypedLpStr("Alone")}};
  ASSERT_TRUE(BuildSummaryArray(Write(Document(titleOnly, &doc)), 1036, 1, &fixture_.settings, one));
  EXPECT_EQ(Rows(one), (std::vector<std::string>{"Title=Alone", "Company=Zorbane"}));
}

TEST_F(SummaryArrayTest, NoMatchNoItemsAndFailures) {
  const Props summary = {{5, quodeck::test::TypedLpStr("comments only")}};
  const Props doc;
  quodeck::test::LogCapture log;
  // The value starts filled, so finding it empty afterwards shows that the call clears what the
  // caller passed in.
  Variant value = Variant::I4(1);
  // Read, but nothing asked for: option 202 without a value.
  EXPECT_TRUE(BuildSummaryArray(Write(Document(summary, &doc)), 4105, 1, &fixture_.settings, value));
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_TRUE(log.Contains("CreateSummary no matching summary available"));
  EXPECT_TRUE(BuildSummaryArray(Write(Document(summary, &doc)), 4105, 2, &fixture_.settings, value));
  EXPECT_TRUE(value.IsEmpty());
  // Both streams are there but hold no properties. This is still a successful read, and its log
  // line differs from the one for items that did not match.
  EXPECT_TRUE(BuildSummaryArray(Write(Document({}, &doc)), 4105, 1, &fixture_.settings, value));
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_TRUE(log.Contains("CreateSummary No summary"));
  // Not readable: no option 202 at all.
  EXPECT_FALSE(BuildSummaryArray(Write("%PDF-1.4"), 4105, 1, &fixture_.settings, value));
  // The first set can be read here, but the missing second stream makes the whole read a failure,
  // so its title is not packed either.
  EXPECT_FALSE(BuildSummaryArray(Write(Document(summary, nullptr)), 4105, 1, &fixture_.settings, value));
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_TRUE(log.Contains("CreateSummary error HR 0x"));
  // Without settings nothing is asked for.
  EXPECT_TRUE(BuildSummaryArray(Write(Document(summary, &doc)), 0, 1, nullptr, value));
  EXPECT_TRUE(value.IsEmpty());
}

}  // namespace
