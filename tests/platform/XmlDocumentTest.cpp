/*
 * Loads, queries, edits and saves XML through the document wrapper, and converts calendar times to
 * and from file times. Documents come from text or from files written by the fixture, nodes are
 * then selected or added, and a saved file is loaded again to prove that nothing was lost in
 * escaping. Besides the results, the tests fix which code each kind of failure returns and what is
 * left in the output arguments.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "platform/win32/Errors.h"
#include "platform/win32/FileTime.h"
#include "platform/xml/XmlDocument.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using platform::xml::Document;
using platform::xml::Node;

class XmlDocumentTest : public ::testing::Test {
 protected:
  // Binary mode writes the bytes unchanged, and a second write under the same name replaces the
  // first.
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  // Must stay declared before dir_, which is initialised from it; members are built in order of
  // declaration.
  quodeck::test::TempDir tempDir_{"xml"};
  const fs::path dir_ = tempDir_.path();
};

TEST_F(XmlDocumentTest, DoctypeIsSkippedAndNoEntityIsExpanded) {
  // The document type declares a plain entity, one that names a local file and one that repeats
  // the first. Neither their replacement text nor the file's contents may show up in the attribute
  // or the element.
  std::string path = Write("s.xml",
                           "<?xml version=\"1.0\"?>\n"
                           "<!DOCTYPE s [<!ENTITY x \"EXPANDED\"><!ENTITY ext SYSTEM \"file:///etc/passwd\">\n"
                           "<!ENTITY a \"&x;&x;&x;&x;\">]>\n"
                           "<s v=\"&x;\"><e>&ext;&a;</e><f>&lt;&#65;</f></s>");
  Document doc;
  ASSERT_EQ(doc.Load(path), S_OK);
  Node root = doc.DocumentElement();
  EXPECT_STREQ(root.name(), "s");
  EXPECT_EQ(std::string(root.attribute("v").value()).find("EXPANDED"), std::string::npos);
  std::string e = root.child("e").text().get();
  EXPECT_EQ(e.find("EXPANDED"), std::string::npos);
  EXPECT_EQ(e.find("root:"), std::string::npos);
  EXPECT_EQ(std::string(root.child("f").text().get()), "<A");  // the XML entities and char refs still decode
}

TEST_F(XmlDocumentTest, ParseErrorsCarryLineAndPosition) {
  // In the first case the mismatch is the closing tag on the third line, so that line is reported
  // and not the one where the element b was opened.
  struct Case {
    const char* text;
    long line;
    bool hasPlace;
  } cases[] = {
      {"<a>\n<b>\n  <c></b>\n</a>", 3, true},
      {"<a x=\"1></a>", 1, true},
      {"", 1, true},
      {"<!-- only a comment -->", 1, true},
  };
  for (const Case& c : cases) {
    std::string path = Write("bad.xml", c.text);
    Document doc;
    // S_FALSE counts as success under SUCCEEDED, so a caller has to compare with S_OK to notice
    // that a load failed.
    EXPECT_EQ(doc.Load(path), S_FALSE) << c.text;
    const platform::xml::ParseError& error = doc.GetParseError();
    EXPECT_LT(error.errorCode, 0) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text;
    EXPECT_GE(error.linePos, 1) << c.text;
    EXPECT_EQ(error.url, path);
    EXPECT_FALSE(error.reason.empty());
    EXPECT_FALSE(doc.DocumentElement());
  }
}

TEST_F(XmlDocumentTest, MissingFileIsAFileErrorNotAParseError) {
  Document doc;
  EXPECT_EQ(doc.Load((dir_ / "none.xml").string()), S_FALSE);
  EXPECT_EQ(doc.GetParseError().errorCode, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(doc.GetParseError().line, 0);
  EXPECT_EQ(doc.Load(""), E_INVALIDARG);
}

TEST_F(XmlDocumentTest, SelectsCreatesAndSavesThroughRename) {
  Document doc;
  ASSERT_EQ(doc.LoadXml("<r><SW id=\"1\"><LINK a=\"x\"/><LINK a=\"y\"/></SW><SW id=\"2\"/></r>"), S_OK);
  std::vector<Node> nodes;
  ASSERT_EQ(platform::xml::SelectNodes(doc.DocumentElement(), "SW", nodes), S_OK);
  ASSERT_EQ(nodes.size(), 2u);
  // The context node comes from the same vector that receives the result. The vector is replaced
  // and not extended: two links remain, not four nodes.
  ASSERT_EQ(platform::xml::SelectNodes(nodes[0], "LINK", nodes), S_OK);
  EXPECT_EQ(nodes.size(), 2u);
  // A malformed expression and a well-formed one that yields a number instead of nodes are told
  // apart by their codes.
  EXPECT_EQ(platform::xml::SelectNodes(doc.DocumentElement(), "SW[", nodes), E_INVALIDARG);
  EXPECT_EQ(platform::xml::SelectNodes(doc.DocumentElement(), "count(SW)", nodes), E_FAIL);
  EXPECT_EQ(platform::xml::SelectNodes(Node(), "SW", nodes), E_INVALIDARG);
  Node one;
  EXPECT_EQ(platform::xml::SelectSingleNode(doc.DocumentElement(), "SW[@id='2']", one), S_OK);
  EXPECT_STREQ(one.attribute("id").value(), "2");
  EXPECT_EQ(platform::xml::SelectSingleNode(doc.DocumentElement(), "NONE", one), S_FALSE);
  // The node still held the second SW from the call before, so a search without a match must also
  // empty it.
  EXPECT_FALSE(one);

  Node added;
  ASSERT_EQ(platform::xml::AppendElement(doc.DocumentElement(), "ITEM", added), S_OK);
  // The value contains characters that XML must escape; it is read back unchanged after the save
  // and reload below.
  EXPECT_EQ(platform::xml::SetAttribute(added, "VALUE", "a&b\"<"), S_OK);
  EXPECT_EQ(platform::xml::SetAttribute(added, "VALUE", "a&b\"<c"), S_OK);  // replaces, no second attribute
  EXPECT_EQ(platform::xml::SetAttribute(Node(), "V", "x"), E_POINTER);
  EXPECT_EQ(platform::xml::AppendElement(Node(), "X", added), E_POINTER);

  // Settings files may hold credentials: a replaced one is owner-only too.
  std::string path = Write("out.xml", "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_EQ(doc.Save(path), S_OK);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The old file was 0644, so saving does not carry over the mode of the file it replaces.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Document back;
  ASSERT_EQ(back.Load(path), S_OK);
  std::string value;
  ASSERT_TRUE(platform::xml::GetAttribute(back.DocumentElement().child("ITEM"), "VALUE", value));
  EXPECT_EQ(value, "a&b\"<c");
  // Nothing but the file itself is left in the folder.
  int entries = 0;
  for (auto& entry : fs::directory_iterator(dir_)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  // Saving does not create missing folders.
  EXPECT_NE(doc.Save((dir_ / "no" / "such" / "dir.xml").string()), S_OK);
}

TEST(FileTime, CalendarFieldsRoundTrip) {
  SYSTEMTIME st{};
  st.wYear = 2011;
  st.wMonth = 3;
  st.wDay = 5;
  st.wHour = 7;
  st.wMinute = 4;
  st.wSecond = 9;
  st.wMilliseconds = 8;
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(st, ft));
  SYSTEMTIME back{};
  ASSERT_TRUE(FileTimeToSystemTime(ft, back));
  EXPECT_EQ(back.wYear, 2011);
  EXPECT_EQ(back.wMonth, 3);
  EXPECT_EQ(back.wDay, 5);
  EXPECT_EQ(back.wHour, 7);
  EXPECT_EQ(back.wMinute, 4);
  EXPECT_EQ(back.wSecond, 9);
  EXPECT_EQ(back.wMilliseconds, 8);
  // The input left this field at 0, so the 6 was worked out from the date; Sunday counts as 0.
  EXPECT_EQ(back.wDayOfWeek, 6);  // a Saturday
  FileTimeToSystemTime(FILETIME{}, back);
  EXPECT_EQ(back.wYear, 1601);
  // The Unix epoch.
  FILETIME epoch = platform::win32::ToFileTime(std::chrono::system_clock::time_point{});
  // 1601 to 1970 is 11644473600 seconds, and at ten million ticks of 100 nanoseconds per second
  // that gives this number.
  EXPECT_EQ(FileTimeToUInt64(epoch), 116444736000000000ULL);
  EXPECT_EQ(platform::win32::FromFileTime(epoch).time_since_epoch().count(), 0);
  EXPECT_EQ(CompareFileTime(UInt64ToFileTime(1), UInt64ToFileTime(2)), -1);
  // Months run from 1 to 12, and 13 is refused instead of being carried into the next year.
  st.wMonth = 13;
  EXPECT_FALSE(SystemTimeToFileTime(st, ft));
}

}  // namespace
