/*
 * Checks how link criteria, a two-step map from service worker id and criterion id to a settings
 * set id, are located, loaded, looked up and saved. The path cases call one free function with
 * plain texts. The other tests write XML into a temporary folder, load it through one shared
 * object and query that object. Loading comes first, since lookups answer from what the last
 * successful load left in memory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/Log.h"
#include "extension/settings/CLinkCriteria.h"
#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace fs = std::filesystem;

// In the first case the search begins at the last letter of "Product", finds the backslash before
// it and cuts there, leaving "C:\Prog\Maker" for the common folder to be appended.
TEST(LinkCriteriaPath, DerivedFromTheSettingsFolder) {
  struct Case {
    const char* folder;
    const char* path;
  } cases[] = {
      {"C:\\Prog\\Maker\\Product\\Settings\\", "C:\\Prog\\Maker\\Common Files\\Settings\\LinkCriteriaSettings.xml"},
      {"/opt/Maker/Quodeck/Settings/", "/opt/Maker/Common Files/Settings/LinkCriteriaSettings.xml"},
      // A backslash anywhere wins over slashes.
      {"/opt\\Maker/Quodeck/Settings/", "/opt\\Common Files\\Settings\\LinkCriteriaSettings.xml"},
      // The search starts eleven characters from the end; a short text from its last one.
      {"/a/Settings/", "/Common Files/Settings/LinkCriteriaSettings.xml"},
      {"a/Settings/", "a/Settings/LinkCriteriaSettings.xml"},
      {"x/", "x/Common Files/Settings/LinkCriteriaSettings.xml"},
      // No separator: the folder stays as it is.
      {"Settings", "SettingsLinkCriteriaSettings.xml"},
      {"", "LinkCriteriaSettings.xml"},
  };
  for (const Case& c : cases) EXPECT_EQ(LinkCriteriaPathFromSettingsFolder(c.folder), c.path) << c.folder;
}

class CLinkCriteriaTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "LinkCriteriaSettings.xml").string(); }
  // The stream is a temporary that closes at the end of the statement, so the whole text is on
  // disk before a following Load. Truncation lets a test replace its earlier document.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }
  // Starting from -1 tells two misses apart: -1 comes back when the service worker is unknown, 0
  // when it exists but lacks the criterion.
  int Lookup(int sw, int criterion, bool expectFound = true) {
    int id = -1;
    EXPECT_EQ(links_.GetSettingsSet(sw, criterion, id), expectFound) << sw << "/" << criterion;
    return id;
  }

  quodeck::test::LogCapture capture_;
  quodeck::test::TempDir tempDir_{"link"};
  // Members initialise in declaration order, so this must stay below tempDir_, whose path it
  // takes.
  const fs::path dir_ = tempDir_.path();
  std::string path_;
  CLinkCriteria links_;
};

TEST_F(CLinkCriteriaTest, ReadsServiceWorkersAndTheirLinks) {
  Write(R"(<?xml version="1.0"?>
<SERVICEWORKERS>
  <SW ID="3" DESCR="Quodeck">
    <LINK CRITERIA_ID="1" SETTINGS_ID="10"/>
    <LINK CRITERIA_ID="2" SETTINGS_ID="20"/>
    <LINK CRITERIA_ID="1" SETTINGS_ID="11"/>
    <LINK SETTINGS_ID="99"/>
    <GROUP><LINK CRITERIA_ID="7" SETTINGS_ID="70"/></GROUP>
  </SW>
  <SW DESCR="no id"><LINK CRITERIA_ID="5" SETTINGS_ID="50"/></SW>
  <SW ID="4" DESCR="other"><LINK CRITERIA_ID="1" SETTINGS_ID="41"/></SW>
  <SW ID="3" DESCR="Quodeck again"><LINK CRITERIA_ID="3" SETTINGS_ID="30"/></SW>
  <SW ID="x12"><LINK CRITERIA_ID="abc" SETTINGS_ID="8"/></SW>
  <NESTED><SW ID="9"/></NESTED>
</SERVICEWORKERS>)");
  ASSERT_EQ(links_.Load(path_), S_OK);
  EXPECT_EQ(links_.GetFilePath(), path_);

  EXPECT_EQ(Lookup(3, 1), 11);  // a later LINK of one criterion wins
  EXPECT_EQ(Lookup(3, 2), 20);
  EXPECT_EQ(Lookup(3, 3), 30);  // two SW elements of one ID merge their links
  Lookup(3, 0);                 // a LINK without CRITERIA_ID maps criterion 0
  EXPECT_EQ(Lookup(3, 7, false), 0);  // only direct children are read
  EXPECT_EQ(Lookup(3, 5, false), 0);  // an SW without ID is ignored with its links
  EXPECT_EQ(Lookup(4, 1), 41);
  EXPECT_EQ(Lookup(0, 0), 8);         // a text that is no number reads 0
  EXPECT_EQ(Lookup(9, 0, false), -1);  // unknown service worker: out value untouched

  // The ids are 0, 3 and 4: both elements with ID 3 share one entry, and the nested ID 9 is not
  // read.
  ASSERT_EQ(links_.ServiceWorkers().size(), 3u);
  EXPECT_EQ(links_.ServiceWorkers().at(3)->description, "Quodeck again");
  EXPECT_EQ(links_.ServiceWorkers().at(0)->description, "");
  EXPECT_NE(links_.GetLastWrite().dwLowDateTime | links_.GetLastWrite().dwHighDateTime, 0u);
}

TEST_F(CLinkCriteriaTest, FailedLoadsKeepTheLinks) {
  Write(R"(<SERVICEWORKERS><SW ID="3"><LINK CRITERIA_ID="1" SETTINGS_ID="10"/></SW></SERVICEWORKERS>)");
  ASSERT_EQ(links_.Load(path_), S_OK);

  // 0x80070002 is the HRESULT form of the Win32 error "file not found". The cast is needed because
  // the literal is unsigned and HRESULT is signed.
  EXPECT_EQ(links_.Load((dir_ / "missing.xml").string()), static_cast<HRESULT>(0x80070002));
  EXPECT_NE(capture_.Text().find("Load LoadLinkCriteria can not find file"), std::string::npos) << capture_.Text();
  EXPECT_EQ(links_.GetFilePath(), path_);
  EXPECT_EQ(Lookup(3, 1), 10);

  // A folder at the path is no file either.
  EXPECT_EQ(links_.Load(dir_.string()), static_cast<HRESULT>(0x80070002));

  Write("<SERVICEWORKERS><SW ID=\"3\">");  // broken XML
  EXPECT_TRUE(FAILED(links_.Load(path_)));
  EXPECT_EQ(Lookup(3, 1), 10);
}

TEST_F(CLinkCriteriaTest, ADocumentWithoutTheRootEmptiesTheLinks) {
  Write(R"(<SERVICEWORKERS><SW ID="3"><LINK CRITERIA_ID="1" SETTINGS_ID="10"/></SW></SERVICEWORKERS>)");
  ASSERT_EQ(links_.Load(path_), S_OK);
  // Well-formed XML with another root counts as a successful load of nothing, unlike the broken
  // XML that leaves the old links in place.
  Write("<OTHER/>");
  EXPECT_EQ(links_.Load(path_), S_OK);
  EXPECT_TRUE(links_.ServiceWorkers().empty());
  EXPECT_EQ(Lookup(3, 1, false), -1);
}

TEST_F(CLinkCriteriaTest, SaveWritesWhatLoadReads) {
  Write(R"(<SERVICEWORKERS>
  <SW ID="4" DESCR="b &amp; c"><LINK CRITERIA_ID="9" SETTINGS_ID="-1"/><LINK CRITERIA_ID="2" SETTINGS_ID="3"/></SW>
  <SW ID="3" DESCR="Quodeck"><LINK CRITERIA_ID="1" SETTINGS_ID="10"/></SW>
</SERVICEWORKERS>)");
  ASSERT_EQ(links_.Load(path_), S_OK);
  ASSERT_EQ(links_.Save(), S_OK);

  std::ifstream in(path_);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first search text also matches the end of SETTINGS_ID="3", but that link sits inside
  // service worker 4, after its ID, so the comparison still fails if 4 is written first.
  EXPECT_LT(saved.find("ID=\"3\""), saved.find("ID=\"4\"")) << saved;  // ascending ids

  // A second object proves that the values come from the saved file and not from the memory of
  // links_.
  CLinkCriteria reread;
  ASSERT_EQ(reread.Load(path_), S_OK);
  // Starting at 0 makes the stored -1 visible; Lookup, which starts at -1, could not tell it from
  // an untouched value.
  int id = 0;
  EXPECT_TRUE(reread.GetSettingsSet(4, 9, id));
  EXPECT_EQ(id, -1);
  EXPECT_TRUE(reread.GetSettingsSet(4, 2, id));
  EXPECT_EQ(id, 3);
  EXPECT_TRUE(reread.GetSettingsSet(3, 1, id));
  EXPECT_EQ(id, 10);
  EXPECT_EQ(reread.ServiceWorkers().at(4)->description, "b & c");
}

}  // namespace
