/*
 * Checks a settings base class in three areas: reloading a file when its date changes, reading
 * elements into item lists, and writing items back as attributes. The reload tests use a fixture
 * whose clock is moved by hand and whose file dates are set explicitly, so nothing sleeps. There,
 * Poll asks CheckFileDate and, on a change, calls Refresh, which comes back to FakeSettings::Load;
 * that reads each ITEM through OnItem into a new map. The other tests work in memory. The capture
 * functions append to globals, which a test must clear before use and detach from afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/CBasicSettings.h"
#include "common/LogControl.h"
#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using platform::com::Variant;
using platform::xml::Document;
using Item = CBasicSettings::TAGITEM;

std::string g_diagnostic;
std::string g_errorSink;
void CaptureDiagnostic(const char* text) { g_diagnostic += text; }
void CaptureErrorSink(const char* text) { g_errorSink += text; }

// A settings file of <S><ITEM ID= DESCR= VALUE=/>...</S>, loaded into a new model that
// replaces the old one only when the whole load worked.
class FakeSettings : public CBasicSettings {
 public:
  // Counts attempts, failed ones included, so a test can tell a reload from a look that found
  // nothing new.
  HRESULT Load(const std::string& path) override {
    ++loads;
    SetFilePath(path);
    Document doc;
    HRESULT hr = LoadXMLFile(doc, path);
    // FAILED does not catch S_FALSE, so a result that is neither S_OK nor a failure is turned into
    // E_FAIL here; otherwise an unloaded document would be read as an empty one.
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    std::map<int, std::string> model;
    try {
      // The map's address travels as the untyped context and OnItem casts it back, so the type of
      // model and the cast there must change together.
      _functTrans<FakeSettings> handler(this, &FakeSettings::OnItem, &model);
      // The order matters twice: GetItemInt takes id, name and value by position, and reading
      // stops at the first attribute an element lacks.
      ItemList tmpl{Item("ID"), Item("DESCR"), Item("VALUE")};
      hr = ReadNodes(doc, doc.DocumentElement(), "ITEM", tmpl, handler);
    } catch (const CComError& e) {
      return e.Error();
    }
    // Reached only when nothing was thrown, so a load that fails halfway drops model and leaves
    // the old items in place.
    items = std::move(model);
    return hr;
  }
  // An item whose ID cannot be used is left out. A repeated ID overwrites the earlier value, and
  // the result of VariantToString is ignored, so an item is stored even when its value is not
  // text.
  bool OnItem(ItemList& list, void* context) {
    ITEM item;
    if (!GetItemInt(list, item)) return false;
    std::string value;
    VariantToString(item.value, value);
    (*static_cast<std::map<int, std::string>*>(context))[item.id] = value;
    return true;
  }
  std::map<int, std::string> items;
  int loads = 0;
};

class CBasicSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "S.xml").string();
    // The lambda reads now_ at each call, so Advance moves the object's time at once.
    settings_.SetClock([this] { return now_; });
    g_diagnostic.clear();
    g_errorSink.clear();
    SetXMLDiagnosticStream(CaptureDiagnostic);
  }
  // Both hooks outlive the test, so they are taken off here; a later test would otherwise still
  // write into the globals.
  void TearDown() override {
    SetXMLDiagnosticStream(nullptr);
    LogControl.xmlErrorSink = nullptr;
  }
  void WriteFile(const std::string& text, std::chrono::system_clock::time_point date) {
    // The stream is a temporary that closes at the end of this statement. The date has to be set
    // after that, because a late flush would replace it with the current time.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    fs::last_write_time(path_, std::chrono::file_clock::from_sys(date));
  }
  static std::string Items(int value) {
    return "<S><ITEM ID=\"1\" DESCR=\"one\" VALUE=\"" + std::to_string(value) + "\"/></S>";
  }
  void Advance(std::chrono::seconds s) { now_ += s; }
  // One request's worth of the handler's work: check, then reload when flagged.
  bool Poll() {
    bool changed = false;
    EXPECT_EQ(settings_.CheckFileDate(changed), S_OK);
    // The result of Refresh is dropped, so true means that a change was seen, not that the new
    // file loaded.
    if (changed) settings_.Refresh();
    return changed;
  }

  // Declared before dir_, which is initialised from it, and so also destroyed after it.
  quodeck::test::TempDir tempDir_{"basic"};
  const fs::path dir_ = tempDir_.path();
  std::string path_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  FakeSettings settings_;
  const std::chrono::system_clock::time_point day_ = std::chrono::sys_days{std::chrono::year{2020} / 1 / 1};
};

TEST_F(CBasicSettingsTest, TouchedFileReloadsExactlyOnceAfterTheInterval) {
  // The same object goes through both passes: first the new file is one hour later than the old
  // one, then 48 hours older. Both must reload, so a changed date counts in either direction, not
  // just a newer one.
  for (int older : {0, 1}) {
    SCOPED_TRACE(older ? "new date older" : "new date later");
    WriteFile(Items(1), day_);
    ASSERT_EQ(settings_.Load(path_), S_OK);
    ASSERT_EQ(settings_.Refresh(), S_OK);
    EXPECT_FALSE(Poll());  // a new object looks at once; the file is as loaded
    // Taken after the two loads above, so that only reloads caused by Poll are counted below.
    int loads = settings_.loads;

    WriteFile(Items(2), older ? day_ - std::chrono::hours(48) : day_ + std::chrono::hours(1));
    Advance(std::chrono::seconds(14 * 60 + 59));
    EXPECT_FALSE(Poll());  // 14:59 after the last look: the file is not looked at
    EXPECT_EQ(settings_.items[1], "1");
    Advance(std::chrono::seconds(1));
    EXPECT_TRUE(Poll());  // 15:00: looked at, changed, reloaded
    EXPECT_EQ(settings_.items[1], "2");
    // A look is due in each round, but the date now matches the one kept at the reload, so the
    // count stays at one more than before.
    for (int i = 0; i < 3; ++i) {
      Advance(std::chrono::minutes(15));
      EXPECT_FALSE(Poll());
    }
    EXPECT_EQ(settings_.loads, loads + 1);
    // Lets the interval run out before the second pass, so that its first Poll has a look due.
    Advance(std::chrono::minutes(15));
  }
}

TEST_F(CBasicSettingsTest, AFileThatFailsToParseKeepsTheOldDataAndIsTriedAgain) {
  WriteFile(Items(7), day_);
  ASSERT_LT(settings_.Refresh(), 0);  // no path yet: Load("") fails, nothing kept
  ASSERT_EQ(settings_.Load(path_), S_OK);
  ASSERT_EQ(settings_.Refresh(), S_OK);
  // The date and hash of the good load, kept to show that the failed one changes neither.
  FILETIME loaded = settings_.GetLastWrite();
  std::string hash = settings_.GetFileDateHash();

  WriteFile("<S><ITEM ID=\"1\" VALUE=\"8\"></S>", day_ + std::chrono::hours(2));
  Advance(std::chrono::minutes(20));
  EXPECT_TRUE(Poll());
  // Poll saw the change, but Load returned before it replaced items.
  EXPECT_EQ(settings_.items[1], "7");
  EXPECT_EQ(CompareFileTime(settings_.GetLastWrite(), loaded), 0);  // the date of the failed file is not kept
  EXPECT_EQ(settings_.GetFileDateHash(), hash);
  EXPECT_NE(g_diagnostic.find("Error on line 1, position"), std::string::npos);

  WriteFile(Items(9), day_ + std::chrono::hours(3));
  Advance(std::chrono::minutes(15));
  EXPECT_TRUE(Poll());
  EXPECT_EQ(settings_.items[1], "9");
  Advance(std::chrono::minutes(15));
  EXPECT_FALSE(Poll());
}

TEST_F(CBasicSettingsTest, AMissingFileIsLookedAtAgainOnTheNextCall) {
  WriteFile(Items(1), day_);
  ASSERT_EQ(settings_.Load(path_), S_OK);
  fs::remove(path_);
  bool changed = false;
  // The error has to return before the check time is stamped; a file gone for a moment would
  // otherwise go unnoticed for a whole interval.
  EXPECT_EQ(settings_.CheckFileDate(changed), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  WriteFile(Items(3), day_ + std::chrono::hours(1));
  EXPECT_EQ(settings_.CheckFileDate(changed), S_OK);  // no interval waited: the check time was not stamped
  EXPECT_TRUE(changed);
  FakeSettings empty;
  // Still true from the call above; cleared so that the last check sees only what this call does.
  changed = false;
  EXPECT_EQ(empty.CheckFileDate(changed), S_OK);  // no path: nothing looked at
  EXPECT_FALSE(changed);
}

TEST_F(CBasicSettingsTest, DoctypeAndEntityLoadWithNoEntityExpanded) {
  WriteFile("<?xml version=\"1.0\"?>\n<!DOCTYPE S [<!ENTITY big \"EXPANDED\">"
            "<!ENTITY sys SYSTEM \"file:///etc/hostname\">]>\n"
            "<S><ITEM ID=\"1\" DESCR=\"d\" VALUE=\"&big;\"/><ITEM ID=\"2\" DESCR=\"d\" VALUE=\"&sys;\"/></S>",
            day_);
  ASSERT_EQ(settings_.Load(path_), S_OK);
  ASSERT_EQ(settings_.items.size(), 2u);
  // An expanded entity would show here as EXPANDED for item 1 or as the text of a local file for
  // item 2.
  EXPECT_EQ(settings_.items[1], "&big;");
  EXPECT_EQ(settings_.items[2], "&sys;");
}

TEST_F(CBasicSettingsTest, HashFileDateHashesLowAndHighHalves) {
  WriteFile(Items(1), day_);
  settings_.Load(path_);
  ASSERT_EQ(settings_.HashFileDate(), S_OK);
  FILETIME ft = settings_.GetLastWrite();
  EXPECT_EQ(CompareFileTime(ft, platform::win32::ToFileTime(day_)), 0);
  // The expected hash is worked out independently: the low half, an underscore and the high half,
  // in decimal.
  std::string text = std::to_string(ft.dwLowDateTime) + "_" + std::to_string(ft.dwHighDateTime);
  std::uint32_t h = 0;
  // Starts from 0 and wraps at 32 bits. For the text "12" it gives 49, then 49 * 33 + 50 = 1667.
  for (char c : text) h = h * 33 + static_cast<std::uint32_t>(c);
  EXPECT_EQ(settings_.GetFileDateHash(), std::to_string(h));
  // With the file gone the call fails, and the date and hash of the last success must both
  // survive.
  fs::remove(path_);
  EXPECT_LT(settings_.HashFileDate(), 0);
  EXPECT_EQ(CompareFileTime(settings_.GetLastWrite(), ft), 0);  // kept
  EXPECT_EQ(settings_.GetFileDateHash(), std::to_string(h));
}

TEST(CBasicSettingsRead, ReadAttributesStopsAtTheFirstMissingAttribute) {
  Document doc;
  ASSERT_EQ(doc.LoadXml("<E A=\"a\" C=\"c\"/>"), S_OK);
  // The 5 and 6 are markers. B is missing, so reading stops there, and C keeps its 6 although the
  // element has a C.
  CBasicSettings::ItemList items{Item("A"), Item("B", Variant::I4(5)), Item("C", Variant::I4(6))};
  EXPECT_EQ(CBasicSettings::ReadAttributes(doc.DocumentElement(), items), S_OK);
  EXPECT_EQ(items[0].value.AsUtf8(), "a");
  EXPECT_EQ(items[1].value.AsI4(), 5);
  EXPECT_EQ(items[2].value.AsI4(), 6);
  EXPECT_EQ(CBasicSettings::ReadAttributes(platform::xml::Node(), items), S_OK);
  ASSERT_EQ(doc.LoadXml("<E/>"), S_OK);
  EXPECT_EQ(CBasicSettings::ReadAttributes(doc.DocumentElement(), items), S_OK);
  // Nothing is cleared when an attribute is missing, so a list used for a second element still
  // holds the values of the first.
  EXPECT_EQ(items[0].value.AsUtf8(), "a");
}

// Both handlers write to one list, so the test can see how outer and inner calls interleave, not
// just that each happened.
struct Recorder {
  bool OnOuter(CBasicSettings::ItemList& items, void*) {
    seen.push_back("SW " + items[0].value.AsUtf8());
    return true;
  }
  bool OnInner(CBasicSettings::ItemList& items, void* context) {
    seen.push_back(std::string(static_cast<const char*>(context)) + " " + items[0].value.AsUtf8());
    return false;  // the readers do not use the handler's result
  }
  std::vector<std::string> seen;
};

// Load does nothing because these tests hand over documents that are already parsed.
class Reader : public CBasicSettings {
 public:
  HRESULT Load(const std::string&) override { return S_OK; }
};

TEST(CBasicSettingsRead, ReadNodesAndReadNodeTreeWalkInDocumentOrder) {
  Document doc;
  ASSERT_EQ(doc.LoadXml("<R><SW id=\"1\"><LINK c=\"a\"/><LINK c=\"b\"/></SW><X/><SW id=\"2\"><LINK c=\"z\"/></SW></R>"),
            S_OK);
  Reader reader;
  Recorder recorder;
  // An array of plain char, since the context is a void pointer and a const string would not
  // convert to it.
  char tag[] = "LINK";
  CBasicSettings::_functTrans<Recorder> outer(&recorder, &Recorder::OnOuter);
  CBasicSettings::_functTrans<Recorder> inner(&recorder, &Recorder::OnInner, tag);
  CBasicSettings::ItemList outerTmpl{Item("id")};
  CBasicSettings::ItemList innerTmpl{Item("c")};
  // Each SW is reported before its own LINKs, and those before the next SW. X matches neither name
  // and is skipped, and LINK b still follows LINK a although OnInner returned false.
  EXPECT_EQ(reader.ReadNodeTree(doc, doc.DocumentElement(), "SW", outerTmpl, outer, "LINK", innerTmpl, inner), S_OK);
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"SW 1", "LINK a", "LINK b", "SW 2", "LINK z"}));

  recorder.seen.clear();
  // With no attributes to read the handler is not called at all, even though two SW elements
  // match; an empty parent node likewise gives S_OK and no calls.
  EXPECT_EQ(reader.ReadNodes(doc, doc.DocumentElement(), "SW", {}, outer), S_OK);  // empty template
  EXPECT_TRUE(recorder.seen.empty());
  EXPECT_EQ(reader.ReadNodes(doc, platform::xml::Node(), "SW", outerTmpl, outer), S_OK);
  EXPECT_TRUE(recorder.seen.empty());
  try {
    // The predicate is never closed. Unlike the empty cases above, this is raised as an exception
    // that carries the HRESULT.
    reader.ReadNodes(doc, doc.DocumentElement(), "SW[[", outerTmpl, outer);
    ADD_FAILURE() << "a malformed XPath must be thrown";
  } catch (const CComError& e) {
    EXPECT_EQ(e.Error(), E_INVALIDARG);
  }
  EXPECT_TRUE(doc.DocumentElement());  // the caller's document is untouched
}

TEST(CBasicSettingsRead, GetItemIntCases) {
  // The text cases put the length limit between 29 characters, accepted, and 30, refused. Digits
  // are read up to the first other character, so "12abc" gives 12. A double is accepted as a
  // result but leaves the id alone.
  struct Case {
    Variant id;
    bool result;
    int expected;
  } cases[] = {
      {Variant::StrUtf8("12"), true, 12},
      {Variant::I4(7), true, 7},
      {Variant::StrUtf8(std::string(30, '1')), false, -1},
      {Variant::StrUtf8(std::string(29, '0') ), true, 0},
      {Variant::R8(3.0), true, -1},
      {Variant::StrUtf8("12abc"), true, 12},
  };
  for (const Case& c : cases) {
    CBasicSettings::ItemList items{Item("ID", c.id), Item("DESCR", Variant::StrUtf8("name")),
                                   Item("VALUE", Variant::I4(99))};
    CBasicSettings::ITEM item;
    // A marker that no case parses to, so an id still at -1 shows that it was not written.
    item.id = -1;
    EXPECT_EQ(CBasicSettings::GetItemInt(items, item), c.result);
    EXPECT_EQ(item.id, c.expected);
    // These checks run for the refused 30-digit id too: name and value are filled in whatever
    // becomes of the id.
    ASSERT_TRUE(item.name.has_value());
    EXPECT_EQ(*item.name, u"name");
    EXPECT_EQ(item.value.AsI4(), 99);
  }
  CBasicSettings::ITEM item;
  CBasicSettings::ItemList shortList{Item("ID", Variant::I4(1))};
  EXPECT_FALSE(CBasicSettings::GetItemInt(shortList, item));
}

TEST(CBasicSettingsRead, VariantConversions) {
  std::string text;
  EXPECT_TRUE(VariantToString(Variant::StrUtf8("abc"), text));
  EXPECT_EQ(text, "abc");
  EXPECT_FALSE(VariantToString(Variant::NullStr(), text));
  EXPECT_FALSE(VariantToString(Variant::I4(1), text));
  int n = 5;
  EXPECT_TRUE(VariantToInt(n, Variant::StrUtf8(" 42x"), VT_BSTR));
  EXPECT_EQ(n, 42);
  // A null text counts as success but leaves n alone, so true does not prove that a number was
  // read. The VT_I4 call below is refused even though the variant holds an integer.
  EXPECT_TRUE(VariantToInt(n, Variant::NullStr(), VT_BSTR));
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(VariantToInt(n, Variant::I4(3), VT_I4));
  EXPECT_EQ(n, 42);
}

TEST(CBasicSettingsWrite, SaveItemAndDispatch) {
  Reader writer;
  Document doc;
  ASSERT_EQ(doc.LoadXml("<S><ITEMS/></S>"), S_OK);
  platform::xml::Node items = doc.DocumentElement().child("ITEMS");
  CBasicSettings::ATTRNAMES names{"ID", "DESCR", "VALUE"};
  // The type field picks which of the last two fields becomes VALUE: 33 for VT_I4, the text for
  // VT_BSTR. VT_R8 has no field to take it from, so that item fails.
  CBasicSettings::SAVEITEM number{3, "three", VT_I4, 33, ""};
  CBasicSettings::SAVEITEM text{4, "four", VT_BSTR, 0, "x\"y"};
  CBasicSettings::SAVEITEM real{5, "five", VT_R8, 0, ""};
  EXPECT_GE(writer.SaveItem(doc, items, names, number, "ITEM"), 0);
  EXPECT_GE(writer.DipatchSaveItem(doc, items, names, &text, "ITEM", 1), 0);
  EXPECT_EQ(writer.SaveItem(doc, items, names, real, "ITEM"), E_FAIL);
  EXPECT_EQ(writer.DipatchSaveItem(doc, items, names, &number, "ITEM", 2), S_OK);  // other kinds: nothing
  EXPECT_EQ(writer.DipatchSaveItem(doc, platform::xml::Node(), names, &number, "ITEM", 1), E_POINTER);
  EXPECT_EQ(writer.DipatchSaveItem(doc, items, names, nullptr, "ITEM", 1), E_POINTER);
  EXPECT_EQ(writer.Save(), E_NOTIMPL);

  std::vector<platform::xml::Node> written;
  ASSERT_EQ(platform::xml::SelectNodes(items, "ITEM", written), S_OK);
  // The item of type VT_R8 is the third: its element, ID and DESCR were already in the tree when
  // VALUE failed, and nothing removes them. The calls with kind 2 or an empty pointer added none.
  ASSERT_EQ(written.size(), 3u);
  EXPECT_STREQ(written[0].attribute("VALUE").value(), "33");
  // The tree holds the bare quote; escaping is left to the moment the document is written as text.
  EXPECT_STREQ(written[1].attribute("VALUE").value(), "x\"y");
  EXPECT_STREQ(written[2].attribute("ID").value(), "5");
  EXPECT_STREQ(written[2].attribute("DESCR").value(), "five");
  EXPECT_FALSE(written[2].attribute("VALUE"));
  // A missing document or element gives S_FALSE, so a caller that tests with SUCCEEDED does not
  // notice that nothing was set.
  EXPECT_EQ(SetXMLAttribute(nullptr, written[0], "A", "b"), S_FALSE);
  EXPECT_EQ(SetXMLAttributeInt(&doc, platform::xml::Node(), "A", 1), S_FALSE);
}

TEST(CBasicSettingsWrite, SaveItemListWritesTheWrapperAndStopsAtTheFirstFailure) {
  Reader writer;
  Document doc;
  ASSERT_EQ(doc.LoadXml("<S/>"), S_OK);
  const platform::xml::Node root = doc.DocumentElement();
  const std::vector<int> values{1, 2, 3};
  // Fails on 2, the middle value, so the test can tell stopping from skipping: 1 must be written
  // and 3 must not.
  auto saveOne = [&](platform::xml::Node parent, int value) {
    if (value == 2) return E_FAIL;
    platform::xml::Node element;
    const HRESULT hr = platform::xml::AppendElement(parent, "V", element);
    return SUCCEEDED(hr) ? SetXMLAttributeInt(&doc, element, "N", value) : hr;
  };

  platform::xml::Node wrapper;
  EXPECT_EQ(writer.SaveItemList(doc, root, "LIST", {{"ID", "7"}, {"DESCR", "seven"}}, values, saveOne, &wrapper),
            E_FAIL);
  // The wrapper is handed back despite the failure and keeps the record written before it; nothing
  // is rolled back.
  ASSERT_TRUE(wrapper);
  EXPECT_STREQ(wrapper.name(), "LIST");
  EXPECT_STREQ(wrapper.attribute("ID").value(), "7");
  EXPECT_STREQ(wrapper.attribute("DESCR").value(), "seven");
  std::vector<platform::xml::Node> written;
  ASSERT_EQ(platform::xml::SelectNodes(wrapper, "V", written), S_OK);
  ASSERT_EQ(written.size(), 1u);  // the record after the failing one is not written
  EXPECT_STREQ(written[0].attribute("N").value(), "1");

  // Without a wrapper name the records go to the parent; an empty list still writes its wrapper.
  EXPECT_EQ(writer.SaveItemList(doc, root, "", {}, std::vector<int>{4}, saveOne), S_OK);
  // Looks at direct children of the root only, so the V with N=1 inside LIST is not found in its
  // place.
  EXPECT_STREQ(root.child("V").attribute("N").value(), "4");
  EXPECT_EQ(writer.SaveItemList(doc, root, "EMPTY", {}, std::vector<int>{}, saveOne), S_OK);
  EXPECT_TRUE(root.child("EMPTY"));
}

TEST(CBasicSettingsWrite, AttributeWriterWritesAnItemAsItWasRead) {
  // The rows show that attributes go out in the order ID, DESCR, VALUE, and that a failure leaves
  // the earlier ones set. A value without DESCR fails because a reader stops at the missing DESCR
  // and would never reach VALUE; an empty DESCR is still written and counts as present.
  struct Case {
    platform::com::Bstr descr;
    Variant value;
    const char* expected;  // the element's attributes as written
    HRESULT result;
    const char* why;
  };
  const Case cases[] = {
      // Read without DESCR, an item lost the VALUE the file may hold: written as its ID alone,
      // the file would lose it too.
      {std::nullopt, Variant(), "ID=7 ", E_FAIL, "neither DESCR nor VALUE"},
      {u"d", Variant(), "ID=7 DESCR=d ", S_OK, "DESCR without VALUE"},
      {u"d", Variant::StrUtf8("v"), "ID=7 DESCR=d VALUE=v ", S_OK, "a text"},
      {u"", Variant::I4(-5), "ID=7 DESCR= VALUE=-5 ", S_OK, "an integer with an empty DESCR"},
      {std::nullopt, Variant::I4(-5), "ID=7 ", E_FAIL, "a value without DESCR"},
      {u"d", Variant::R8(1.5), "ID=7 DESCR=d ", E_FAIL, "another type fails, no VALUE"},
  };
  const std::vector<std::string> names{"ID", "DESCR", "VALUE"};
  for (const Case& c : cases) {
    Document doc;
    ASSERT_EQ(doc.LoadXml("<ITEM/>"), S_OK);
    XmlAttributeWriter writer(doc, doc.DocumentElement(), names);
    writer.Item(7, c.descr, c.value);
    EXPECT_EQ(writer.Result(), c.result) << c.why;
    std::string written;
    // Joined in document order with a space after each, so a wrong order or an extra attribute
    // fails the comparison as well.
    for (platform::xml::Attribute a : doc.DocumentElement().attributes()) {
      written += std::string(a.name()) + "=" + a.value() + " ";
    }
    EXPECT_EQ(written, c.expected) << c.why;
  }

  // After the first failure nothing more is set.
  Document doc;
  ASSERT_EQ(doc.LoadXml("<ITEM/>"), S_OK);
  XmlAttributeWriter writer(doc, doc.DocumentElement(), names);
  // The first error sticks: the two calls after it, which use indexes into names, set nothing and
  // do not change the result.
  writer.Fail(E_ACCESSDENIED);
  writer.Text(0, "x");
  writer.Number(1, 2);
  EXPECT_EQ(writer.Result(), E_ACCESSDENIED);
  EXPECT_FALSE(doc.DocumentElement().first_attribute());
}

TEST(CBasicSettingsWrite, ParseErrorReportNamesLineAndPosition) {
  g_diagnostic.clear();
  g_errorSink.clear();
  // This test has no fixture, so it clears the globals and attaches and detaches both hooks
  // itself.
  SetXMLDiagnosticStream(CaptureDiagnostic);
  platform::xml::ParseError error;
  error.errorCode = platform::xml::XML_E_PARSE_BASE;
  error.line = 3;
  error.linePos = 7;
  error.url = "x.xml";
  error.reason = "Start-end tags mismatch";
  EXPECT_EQ(ReportXMLParseError(error), E_FAIL);
  EXPECT_EQ(g_diagnostic, "Start-end tags mismatch\nError on line 3, position 7 in \"x.xml\".\n");
  // The sink is attached only after the first report, so that report reaches the diagnostic stream
  // alone.
  EXPECT_TRUE(g_errorSink.empty());
  LogControl.xmlErrorSink = CaptureErrorSink;
  ReportXMLParseError(error);
  // The sink gets a form of its own, on one line with the reason last; the comparison is exact,
  // down to the two spaces before 7.
  EXPECT_EQ(g_errorSink, "Error on line 3,position  7 in x.xml Start-end tags mismatch");
  LogControl.xmlErrorSink = nullptr;
  SetXMLDiagnosticStream(nullptr);
}

}  // namespace
