/*
 * Checks how CLoadInitINI turns an engine INI file into a table of option ids and values in a
 * SAFEARRAY. Most tests build the carried rows with EngineRows, let LoadText write the INI and
 * call Load, then read the result with RowsOf and FirstValue. The array is input and output, with
 * its layout turned round: rows go in along the first index and come back along the second, INI
 * rows first, then carried rows, then extra rows. Load returns 0 or 1, and a 1 can still come with
 * a built array.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "extension/settings/LoadInit.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"
#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"

namespace {

using platform::com::SafeArray;
using platform::com::SafeArrayPtr;
using platform::com::Variant;

// One option row as the engines read it: id at (0, r), value at (1, r).
struct Row {
  LONG id;
  Variant value;
};

// Dimensions are counted from 1 in GetUBound, so 2 asks for the index r. The upper bound starts at
// -1, so the loop does not run unless a bound is stored. Rows whose id is unreadable or not VT_I4
// are dropped, so a size check on the result also covers the type of the ids.
std::vector<Row> RowsOf(const SafeArray& array) {
  std::vector<Row> rows;
  LONG upper = -1;
  array.GetUBound(2, upper);
  for (LONG r = 0; r <= upper; ++r) {
    Variant id, value;
    if (FAILED(array.GetElement({0, r}, id)) || id.vt() != VT_I4) continue;
    array.GetElement({1, r}, value);
    rows.push_back({id.AsI4(), value});
  }
  return rows;
}

// The value of the first row carrying `id`.
Variant FirstValue(const std::vector<Row>& rows, LONG id) {
  for (const Row& r : rows) {
    if (r.id == id) return r.value;
  }
  // This failure does not stop the test; the caller goes on with a default Variant. Ids can repeat
  // in the table (22, 24 and 63 do), so a test of a later duplicate has to index the rows instead.
  ADD_FAILURE() << "no row " << id;
  return Variant();
}

// Engine-option layout: row k holds (k, 0) id and (k, 1) value; n x max(n, 2) cells.
SafeArrayPtr EngineRows(const std::vector<std::pair<LONG, Variant>>& rows) {
  const ULONG n = static_cast<ULONG>(rows.size());
  // The value sits in column 1, so a single row still needs two columns: one row gives 1 x 2,
  // three rows give 3 x 3, and no rows give 0 x 0.
  SafeArrayPtr a = SafeArray::Create2D(VT_VARIANT, n, n == 0 ? 0 : std::max<ULONG>(n, 2));
  for (LONG k = 0; k < static_cast<LONG>(n); ++k) {
    a->PutElement({k, 0}, Variant::I4(rows[k].first));
    a->PutElement({k, 1}, rows[k].second);
  }
  return a;
}

class LoadInitTest : public ::testing::Test {
 protected:
  // Loads `ini` (written to a file) over `carried` rows and `extra` rows.
  LONG LoadText(const std::string& ini, SafeArrayPtr& array, const OptionRowList& extra = {}) {
    const auto path = dir_ / "engine.ini";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // loader opens it. Each call replaces the file and uses a new loader.
    std::ofstream(path, std::ios::binary) << ini;
    CLoadInitINI loader;
    EXPECT_TRUE(loader.SetPath(path.string()));
    return loader.Load(array, extra);
  }

  // Must come before dir_, which is initialised from it.
  quodeck::test::TempDir tempDir_{"loadinit"};
  const std::filesystem::path dir_ = tempDir_.path();
};

TEST_F(LoadInitTest, EmptyFileGivesTheDefaults) {
  SafeArrayPtr array = EngineRows({});
  ASSERT_EQ(LoadText("", array, {{226, Variant::I4(-1)}}), 0);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->Bounds()[0].elements, 186u);  // 185 INI rows + the extra row
  // The result is square, with the row count as the length of both dimensions, although RowsOf
  // reads only indexes 0 and 1 of the first one.
  EXPECT_EQ(array->Bounds()[1].elements, 186u);
  EXPECT_EQ(array->LockCount(), 1);
  const std::vector<Row> rows = RowsOf(*array);
  ASSERT_EQ(rows.size(), 186u);

  // Options that must be VT_I4 when their key is absent. Ids 152 to 158 are the entries of
  // FontSizeMap, one option for each number in the list.
  const std::map<LONG, LONG> numbers = {
      {56, 1}, {57, 1}, {66, 1}, {58, 0}, {60, 0}, {61, 0}, {63, 0}, {77, 0}, {53, 0}, {54, 0}, {55, 0},
      {152, 8}, {153, 10}, {154, 12}, {155, 14}, {156, 18}, {157, 24}, {158, 36},
      {172, 2147483647}, {168, 32}, {169, 88}, {160, 1}, {161, 2}, {162, 4}, {151, 0}, {159, 0},
      {165, 0}, {175, 0}, {246, 0}, {248, 0}, {86, 0}, {149, 0}};
  for (const auto& [id, value] : numbers) {
    const Variant v = FirstValue(rows, id);
    EXPECT_EQ(v.vt(), VT_I4) << id;
    EXPECT_EQ(v.AsI4(), value) << id;
  }
  for (LONG id : {240, 241, 242, 243, 244, 245}) EXPECT_EQ(FirstValue(rows, id).AsUtf8(), "KVCS_UNKNOWN") << id;
  // An absent template text is an empty VT_BSTR, not VT_EMPTY.
  for (LONG id : {1, 21, 46, 52}) {
    EXPECT_EQ(FirstValue(rows, id).vt(), VT_BSTR) << id;
    EXPECT_EQ(FirstValue(rows, id).AsUtf8(), "") << id;
  }
  // Without author styles option 247 keeps its row and has no value, while option 180 has no row
  // at all without styles.
  EXPECT_EQ(FirstValue(rows, 247).vt(), VT_EMPTY);
  for (const Row& r : rows) EXPECT_NE(r.id, 180);
  EXPECT_EQ(rows.back().id, 226);
  EXPECT_EQ(rows.back().value.AsI4(), -1);
}

TEST_F(LoadInitTest, RowsFollowTheEnginesOrder) {
  SafeArrayPtr array = EngineRows({});
  ASSERT_EQ(LoadText("[KVHTMLTemplateEx]\nszFirstH1Start=first-start\nszFirstH1End=first-end\n"
                     "szTOCH1Start=toc-start\nszTOCH1End=toc-end\nszMainTop=\"<html> \"\n",
                     array),
            0);
  const std::vector<Row> rows = RowsOf(*array);
  ASSERT_EQ(rows.size(), 185u);
  // The row order is part of the contract, and it is not numeric: 54, 53 and 55 precede option 1,
  // which therefore sits in row 3.
  const LONG head[] = {54, 53, 55, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                       23, 27, 31, 35, 39, 43, 22, 24, 25, 24, 22};
  for (std::size_t i = 0; i < std::size(head); ++i) EXPECT_EQ(rows[i].id, head[i]) << "row " << i;
  // The quotes are removed but the blank inside them stays, whereas blanks round an unquoted value
  // are trimmed.
  EXPECT_EQ(rows[3].value.AsUtf8(), "<html> ");
  // Options 22 and 24 come twice: first the first-heading texts, then the level-1 TOC texts.
  EXPECT_EQ(rows[30].value.AsUtf8(), "first-start");
  EXPECT_EQ(rows[31].value.AsUtf8(), "first-end");
  // The second pair comes in reverse, end text (24) in row 33 and start text (22) in row 34.
  // FirstValue would find only the first-heading texts, hence the checks by index.
  EXPECT_EQ(rows[33].value.AsUtf8(), "toc-end");
  EXPECT_EQ(rows[34].value.AsUtf8(), "toc-start");
  EXPECT_EQ(rows[50].id, 175);
  EXPECT_EQ(rows[51].id, 61);
  EXPECT_EQ(rows[57].id, 63);
  EXPECT_EQ(rows[56].id, 63);  // bNbspEmptyCells twice
  EXPECT_EQ(rows[102].id, 77);
  EXPECT_EQ(rows[103].id, 174);
  // The twelve options of heading level 1, from row 104. Options of the next level are 12 higher,
  // and six levels of twelve rows fit exactly before row 176, as 104 + 72 = 176.
  const LONG level1[] = {78, 79, 80, 81, 83, 82, 89, 88, 87, 86, 84, 85};
  for (std::size_t i = 0; i < std::size(level1); ++i) EXPECT_EQ(rows[104 + i].id, level1[i]);
  // These nine rows close the table: 176 + 9 = 185.
  const LONG track[] = {240, 241, 244, 245, 242, 243, 246, 248, 247};
  for (std::size_t i = 0; i < std::size(track); ++i) EXPECT_EQ(rows[176 + i].id, track[i]);
}

// A case looks up one option only, so a key that holds a list needs several cases with the same
// text: FontSizeMap=9,11 is checked through 152, 153 and 154.
struct ValueCase {
  const char* ini;
  LONG id;
  LONG expected;
};

// Numbers are taken from the leading digits, so 12abc gives 12 and abc gives 0. A character option
// takes the first byte as an unsigned value: ?x gives '?', an empty value gives 0, and the two
// bytes C3 A9 give 0xC3.
TEST_F(LoadInitTest, KeyValues) {
  // List keys spread over options. FontSizeMap=9,11 sets 152 and 153 and leaves 154 at its default
  // 12. Heading lists step by 12 for each level: minParaLen=5,7 puts 5 in option 86 and 7 in 98,
  // and levels not listed hold 0. Only six levels exist, so of seven values for fontSizeMax the
  // sixth lands in 149 (89 + 5 * 12) and the seventh is ignored.
  const ValueCase cases[] = {
      {"[KVHTMLOptionsEx]\nbUseDocumentColors=true\n", 56, 0},  // only "TRUE" is true
      {"[KVHTMLOptionsEx]\nbSupportFontFace=TRUE\n", 58, 1},
      {"[kvhtmloptionsex]\nBSUPPORTFONTFACE= TRUE \n", 58, 1},  // names ignore case, blanks trimmed
      {"[KVHTMLOptionsEx]\nOutputCharSet=KVCS_UTF8\n", 151, 53},
      {"[KVHTMLOptionsEx]\nOutputCharSet=kvcs_utf8\n", 151, 0},  // enumeration names keep their case
      {"[KVHTMLOptionsEx]\nOutputRasterGraphicType=KVGFX_JPEG\n", 161, 1},
      {"[KVHTMLOptionsEx]\nOutputLanguageID=Language_GERMAN\n", 166, 9},
      {"[KVHTMLOptionsEx]\neStyleSheetType=CSS_TOFILE\n", 167, 2},
      {"[KVHTMLOptionsEx]\nSATableBorder=SA_Border\n", 159, 2},
      {"[KVHTMLOptionsEx]\nnTableBorderWidth=12abc\n", 160, 12},
      {"[KVHTMLOptionsEx]\nnTableBorderWidth=abc\n", 160, 0},
      {"[KVHTMLOptionsEx]\nlcbMaxMemUsage=long_max\n", 172, 2147483647},
      {"[KVHTMLOptionsEx]\nlcbMaxMemUsage=4096\n", 172, 4096},
      {"[KVHTMLOptionsEx]\ncReplaceChar=?x\n", 168, '?'},
      {"[KVHTMLOptionsEx]\ncRedact=\n", 169, 0},
      {"[KVHTMLOptionsEx]\ncRedact=\xC3\xA9\n", 169, 0xC3},
      {"[KVHTMLOptionsEx]\nFontSizeMap=9,11\n", 152, 9},
      {"[KVHTMLOptionsEx]\nFontSizeMap=9,11\n", 153, 11},
      {"[KVHTMLOptionsEx]\nFontSizeMap=9,11\n", 154, 12},
      {"[KVHTMLOptionsEx]\nFontSizeMap=9,x,13\n", 154, 12},  // reading stops at a piece that is no number
      {"[KVHTMLTOCOptions]\nheadingCreateType=KVHC_CreateHeadingsAlways\n", 174, 1},
      {"[KVHTMLHeadingInfo]\nminParaLen=5,7\n", 86, 5},
      {"[KVHTMLHeadingInfo]\nminParaLen=5,7\n", 98, 7},
      {"[KVHTMLHeadingInfo]\nminParaLen=5,7\n", 110, 0},
      {"[KVHTMLHeadingInfo]\nminParaLen=5,7\n", 146, 0},
      {"[KVHTMLHeadingInfo]\nbMustBeBold=FALSE,TRUE\n", 78, 0},
      {"[KVHTMLHeadingInfo]\nbMustBeBold=FALSE,TRUE\n", 90, 1},
      {"[KVHTMLHeadingInfo]\nfontSizeMax=1,2,3,4,5,6,7\n", 149, 6},
      {"[TrackChanges]\nRMSummary=3\n", 248, 3},
      {"[AUTHORSTYLE]\nStyles=2\n", 246, 2},
  };
  for (const ValueCase& c : cases) {
    // Load treats its array argument as carried rows, so reusing the array would feed one case's
    // result into the next.
    SafeArrayPtr array = EngineRows({});
    ASSERT_EQ(LoadText(c.ini, array), 0) << c.ini;
    const Variant v = FirstValue(RowsOf(*array), c.id);
    EXPECT_EQ(v.vt(), VT_I4) << c.ini;
    EXPECT_EQ(v.AsI4(), c.expected) << c.ini << " option " << c.id;
  }
}

TEST_F(LoadInitTest, StylesBuildOption180) {
  SafeArrayPtr array = EngineRows({});
  ASSERT_EQ(LoadText("[KVStyle]\nNumStyles=2\n"
                     "[Style1]\nStyleName=Quote\nMarkUpStart=<q>\nMarkUpEnd=</q>\nFlags=KVSTYLE_HEADING2\n"
                     "[Style2]\nStyleName=Code\nFlags=12\n",
                     array),
            0);
  const std::vector<Row> rows = RowsOf(*array);
  // One row for all styles together, whatever their number: 185 + 1.
  ASSERT_EQ(rows.size(), 186u);
  EXPECT_EQ(rows[176].id, 180);  // after the TOC rows, before track changes
  const Variant styles = FirstValue(rows, 180);
  ASSERT_EQ(styles.vt(), VT_ARRAY | VT_VARIANT);
  const SafeArrayPtr& s = styles.AsArray();
  ASSERT_EQ(s->Dimensions(), 4u);
  // Four dimensions, each long enough for the four fields (k = 0..3) and the two styles.
  for (const auto& b : s->Bounds()) {
    EXPECT_EQ(b.elements, 4u);
    EXPECT_EQ(b.lowerBound, 0);
  }
  // The first index picks the field (0 name, 1 start markup, 2 end markup, 3 flags) and the last
  // picks the style, counted from 0. Style1 is therefore at {k, 0, 0, 0} and Style2 at {k, 0, 0,
  // 1}.
  Variant v;
  ASSERT_EQ(s->GetElement({0, 0, 0, 0}, v), S_OK);
  EXPECT_EQ(v.AsUtf8(), "Quote");
  s->GetElement({1, 0, 0, 0}, v);
  EXPECT_EQ(v.AsUtf8(), "<q>");
  s->GetElement({2, 0, 0, 0}, v);
  EXPECT_EQ(v.AsUtf8(), "</q>");
  s->GetElement({3, 0, 0, 0}, v);
  EXPECT_EQ(v.vt(), VT_I4);
  EXPECT_EQ(v.AsI4(), 4);
  s->GetElement({0, 0, 0, 1}, v);
  EXPECT_EQ(v.AsUtf8(), "Code");
  // Style2 has no MarkUpEnd key; a missing text becomes an empty string, not an empty variant.
  s->GetElement({2, 0, 0, 1}, v);
  EXPECT_EQ(v.vt(), VT_BSTR);
  EXPECT_EQ(v.AsUtf8(), "");
  s->GetElement({3, 0, 0, 1}, v);
  EXPECT_EQ(v.AsI4(), 12);
  // Cells with a non-zero middle index belong to no field and stay VT_EMPTY.
  s->GetElement({0, 1, 0, 0}, v);
  EXPECT_EQ(v.vt(), VT_EMPTY);
}

// The value is matched as one whole name with its case, or read as a number. Two names joined by |
// match nothing and give 0, so a combination has to be written as a number, such as 12.
TEST_F(LoadInitTest, StyleFlags) {
  const std::pair<const char*, LONG> cases[] = {
      {"KVSTYLE_HEADING2", 4}, {"12", 12}, {"KVSTYLE_HEADING1|KVSTYLE_PRE", 0}, {"KVSTYLE_REDACT", 2048}, {"", 0},
      {"kvstyle_pre", 0}};
  for (const auto& [flags, expected] : cases) {
    SafeArrayPtr array = EngineRows({});
    ASSERT_EQ(LoadText(std::string("[KVStyle]\nNumStyles=1\n[Style1]\nFlags=") + flags + "\n", array), 0);
    Variant v;
    FirstValue(RowsOf(*array), 180).AsArray()->GetElement({3, 0, 0, 0}, v);
    EXPECT_EQ(v.AsI4(), expected) << flags;
  }
}

TEST_F(LoadInitTest, TooManyStylesAreRefusedAndReported) {
  SafeArrayPtr array = EngineRows({});
  // A refused style count drops only option 180. Load returns 1, yet the array is built with its
  // usual 185 rows, so callers cannot take 1 to mean that nothing was produced.
  EXPECT_EQ(LoadText("[KVStyle]\nNumStyles=100000\n", array), 1);
  ASSERT_TRUE(array);
  const std::vector<Row> rows = RowsOf(*array);
  EXPECT_EQ(rows.size(), 185u);
  for (const Row& r : rows) EXPECT_NE(r.id, 180);
}

TEST_F(LoadInitTest, AuthorStylesBuildOption247) {
  SafeArrayPtr array = EngineRows({});
  // Author style keys count from 0, unlike the [Style1] sections, which count from 1. Key 1 is
  // left out here, and its element is filled with KVCS_UNKNOWN so that the later ones keep their
  // places.
  ASSERT_EQ(LoadText("[AUTHORSTYLE]\nStyles=3\nRMAuthorStyle0=red\nRMAuthorStyle2=blue\n", array), 0);
  const Variant v = FirstValue(RowsOf(*array), 247);
  ASSERT_EQ(v.vt(), VT_ARRAY | VT_BSTR);
  const SafeArrayPtr& a = v.AsArray();
  ASSERT_EQ(a->Dimensions(), 1u);
  ASSERT_EQ(a->Bounds()[0].elements, 3u);
  Variant s;
  a->GetElement({0}, s);
  EXPECT_EQ(s.AsUtf8(), "red");
  a->GetElement({1}, s);
  EXPECT_EQ(s.AsUtf8(), "KVCS_UNKNOWN");
  a->GetElement({2}, s);
  EXPECT_EQ(s.AsUtf8(), "blue");

  SafeArrayPtr huge = EngineRows({});
  EXPECT_EQ(LoadText("[AUTHORSTYLE]\nStyles=2000000000\n", huge), 1);
  // A refused count leaves the row of option 247 in place, without a value.
  EXPECT_EQ(FirstValue(RowsOf(*huge), 247).vt(), VT_EMPTY);
}

TEST_F(LoadInitTest, CarriedRowsAndExtraRowsFollowTheIniRows) {
  // One carried option: the engine-option array still has a cell for its value.
  SafeArrayPtr array = EngineRows({{9, Variant::StrUtf8("40")}});
  ASSERT_EQ(array->Bounds()[1].elements, 2u);
  ASSERT_EQ(LoadText("", array, {{226, Variant::I4(7)}}), 0);
  EXPECT_EQ(array->Bounds()[0].elements, 187u);
  const std::vector<Row> rows = RowsOf(*array);
  ASSERT_EQ(rows.size(), 187u);
  // Rows 0 to 184 come from the INI, so the carried row is 185 and the extra row 186. Option 9 is
  // among the INI rows too; FirstValue would return that one, not the carried value.
  EXPECT_EQ(rows[185].id, 9);
  EXPECT_EQ(rows[185].value.AsUtf8(), "40");
  EXPECT_EQ(rows[186].id, 226);
  EXPECT_EQ(rows[186].value.AsI4(), 7);

  // Two carried options, and a carried row without a VT_I4 id is skipped.
  SafeArrayPtr two = EngineRows({{3, Variant::I4(30)}, {5, Variant::StrUtf8("x")}});
  // Overwrites the id cell of the second row, so only option 3 is carried over: 185 + 1 = 186
  // rows.
  two->PutElement({1, 0}, Variant::StrUtf8("not an id"));
  ASSERT_EQ(LoadText("", two), 0);
  const std::vector<Row> rows2 = RowsOf(*two);
  ASSERT_EQ(rows2.size(), 186u);
  EXPECT_EQ(rows2[185].id, 3);
  EXPECT_EQ(rows2[185].value.AsI4(), 30);
}

// No SetPath here. The defaults are applied while a file is read, so this table differs from that
// of an empty file: option 152 is 0 instead of 8 and option 240 is empty instead of KVCS_UNKNOWN.
// The full set of rows is built all the same, extra row included.
TEST_F(LoadInitTest, EmptyPathBuildsFromZeroRecordsAndFails) {
  CLoadInitINI loader;
  SafeArrayPtr array = EngineRows({});
  EXPECT_EQ(loader.Load(array, {{226, Variant::I4(-1)}}), 1);
  ASSERT_TRUE(array);
  const std::vector<Row> rows = RowsOf(*array);
  ASSERT_EQ(rows.size(), 186u);
  EXPECT_EQ(FirstValue(rows, 56).AsI4(), 0);    // not the "TRUE" default: nothing was read
  EXPECT_EQ(FirstValue(rows, 152).AsI4(), 0);
  EXPECT_EQ(FirstValue(rows, 240).AsUtf8(), "");
  EXPECT_EQ(FirstValue(rows, 247).vt(), VT_EMPTY);
  EXPECT_EQ(rows.back().id, 226);
}

// Three arguments are refused: a null array, elements that are not VT_VARIANT, and an array with
// one dimension.
TEST_F(LoadInitTest, RefusedArgumentsLeaveTheArray) {
  CLoadInitINI loader;
  SafeArrayPtr none;
  EXPECT_EQ(loader.Load(none, {}), 1);
  EXPECT_FALSE(none);
  SafeArrayPtr strings = SafeArray::Create2D(VT_BSTR, 1, 2);
  // A second pointer to the same array shows whether Load put another one in its place.
  SafeArrayPtr keep = strings;
  EXPECT_EQ(loader.Load(strings, {}), 1);
  EXPECT_EQ(strings, keep);
  SafeArrayPtr oneDim = SafeArray::Create(VT_VARIANT, {{2, 0}});
  keep = oneDim;
  EXPECT_EQ(loader.Load(oneDim, {}), 1);
  EXPECT_EQ(oneDim, keep);
}

TEST(LoadInitKeptTexts, TheRecordsPointIntoTheKeptTexts) {
  quodeck::test::TempDir dir("loadinit");
  CLoadInitINI loader;
  ASSERT_TRUE(loader.SetPath(dir.Write("engine.ini",
                                       "[KVHTMLTemplateEx]\nszMainTop=<top>\n"
                                       "[KVStyle]\nNumStyles=1\n"
                                       "[Style1]\nStyleName=Quote\nMarkUpStart=<q>\nFlags=KVSTYLE_PRE\n"
                                       "[AUTHORSTYLE]\nStyles=1\nRMAuthorStyle0=red\n")));
  IniOptionRecords records;
  ASSERT_EQ(loader.ReadINI(records), 0);
  // Compares addresses, not contents, so an equal text stored elsewhere does not count. The block
  // must also have a zero byte right behind the text: for "Quote" that is index 5. As the records
  // point into these blocks, keptTexts has to live as long as their texts are used.
  auto kept = [&](std::string_view text) {
    for (const auto& block : records.keptTexts) {
      if (block.get() == text.data()) return block.get()[text.size()] == '\0';
    }
    return false;
  };
  ASSERT_EQ(records.styles.size(), 1u);
  EXPECT_EQ(records.styles[0].styleName, "Quote");
  EXPECT_TRUE(kept(records.styles[0].styleName));
  EXPECT_EQ(records.styles[0].markUpStart, "<q>");
  EXPECT_TRUE(kept(records.styles[0].markUpStart));
  EXPECT_TRUE(records.styles[0].markUpEnd.empty());  // an empty text is not kept
  ASSERT_EQ(records.authorStyles.size(), 1u);
  EXPECT_EQ(records.authorStyles[0], "red");
  EXPECT_TRUE(kept(records.authorStyles[0]));
  // Template texts are found in values under their option id; szMainTop is option 1.
  EXPECT_EQ(records.values.at(1).AsUtf8(), "<top>");

  // Outside a read there is no list to keep a text in.
  quodeck::test::LogCapture log;
  // Both calls return null, but an empty text does so silently, while a text that would be lost is
  // logged.
  EXPECT_EQ(loader.SaveINIFileString(""), nullptr);
  EXPECT_FALSE(log.Contains("SaveINIFileString"));
  EXPECT_EQ(loader.SaveINIFileString("late"), nullptr);
  EXPECT_TRUE(log.Contains("CLoadInitINI::SaveINIFileString Unexpected NULL vector"));
}

// The longest accepted path has 259 characters. A refused path leaves the one set before.
TEST(LoadInitPath, LongPathsAreRefused) {
  CLoadInitINI loader;
  EXPECT_TRUE(loader.SetPath("/a/b.ini"));
  EXPECT_FALSE(loader.SetPath(std::string(260, 'a')));
  EXPECT_EQ(loader.GetPath(), "/a/b.ini");
  EXPECT_TRUE(loader.SetPath(std::string(259, 'a')));
}

// Names must match exactly, case included. The empty name and kvgfx_png give 0, and so does the
// valid KVGFX_GIF, so a result of 0 does not tell a caller whether the name was found.
TEST(LoadInitEnum, Names) {
  const std::pair<const char*, LONG> cases[] = {
      {"", 0}, {"KVGFX_GIF", 0}, {"KVGFX_JAVA", 5}, {"GeneralAnchorEx", 10}, {"H6AnchorEx", 7},
      {"KVCS_1258", 13}, {"KVCS_8859_9", 22}, {"KVCS_437", 25}, {"KVCS_852", 30}, {"KVCS_EUC_JP", 66},
      {"Language_LAST_LANG", 24}, {"Presentation", 3}, {"KVSTYLE_ONCONSECUTIVEPARAGRAPHS", 1024},
      {"KVCS_851", 0}, {"kvgfx_png", 0}};
  for (const auto& [name, value] : cases) EXPECT_EQ(CLoadInitINI::GetEnumValue(name), value) << name;
}

}  // namespace
