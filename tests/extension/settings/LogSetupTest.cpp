/*
 * Checks how InitLog turns settings into the log state of the process (mode, sink, size limit,
 * path and product tag), and how the event writers report. The InitLog tests write a settings
 * tree, load it into a CHandleQDSettings, run InitLog on a context that points at fixture members,
 * and read the globals back. That state outlives a test, so SetUp saves it and TearDown puts it
 * back. Items are told apart by id: 12 target, 13 size, 14 level, 23 file name, 39 folder, 75 a
 * name per module.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/CEventLog.h"
#include "common/Log.h"
#include "common/LogSinks.h"
#include "extension/settings/LogSetup.h"
#include "platform/eventlog/EventLog.h"
#include "platform/win32/Errors.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace {

namespace fs = std::filesystem;
using quodeck::test::SettingsTree;

class LogSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tree_.Root() / "Common Files" / "Settings");
    std::ofstream(tree_.Root() / "Common Files" / "Settings" / "LinkCriteriaSettings.xml")
        << "<SERVICEWORKERS/>";
    context_.handle = &handle_;
    context_.commonFiles = (tree_.Root() / "Common Files").string() + "/";
    context_.productFolder = "Quodeck";
    context_.moduleName = "quodeckISAPI.dll";
    context_.systemFolder = (tree_.Root() / "System32").string();
    // The context holds plain pointers to fixture members; InitLog delivers the loaded library and
    // the chosen log path through these two.
    context_.logLibrary = &library_;
    context_.logFile = &logFile_;
    savedSink_ = GetLogCallback();
    savedSize_ = GetMaxLogSize();
    savedPath_ = GetLogPath();
    savedTag_ = GetProductTag();
  }
  void TearDown() override {
    LogControl.mode = 0;
    LogControl.owner = 0;
    SetLogCallback(savedSink_);
    SetMaxLogSize(savedSize_);
    SetLogPath(savedPath_);
    SetProductTag(savedTag_);
    // Tests register a CEventLog that lives in the test body, so the global pointer must not be
    // carried into the next test.
    SetLogEventLog(nullptr);
  }
  // Loads the fixture settings with `items` added to the general items.
  void Load(const std::string& items) {
    std::string text = SettingsTree::FixtureText("SWSettings.xml");
    // Puts the items behind the fixture's own. The fixture text must contain the closing tag, as
    // insert throws when find returns npos.
    text.insert(text.find("</GENERALSETTINGS>"), items);
    tree_.WriteSettings(text);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(handle_.LoadSettings((tree_.Root() / "Quodeck" / "Settings").string() + "/"), S_OK);
  }
  // Copies the logging library from the build tree to where InitLog looks for it. Call it once for
  // a tree: copy_file fails if the target exists.
  void InstallScrivet() {
    fs::create_directories(tree_.Root() / "Common Files" / "bin");
    fs::copy_file(std::string(QD_BINARY_DIR) + "/install/Common Files/bin/Scrivet.dll",
                  tree_.Root() / "Common Files" / "bin" / "Scrivet.dll");
  }
  std::string LogFolder() const { return (tree_.Root() / "System32" / "LogFiles" / "ZorbaneLogs").string() + "/"; }

  SettingsTree tree_;
  CHandleQDSettings handle_;
  CSmartHandle<HMODULE, LibraryPolicy> library_;
  std::string logFile_;
  LogSetupContext context_;
  LogSink savedSink_ = nullptr;
  std::int32_t savedSize_ = 0;
  std::string savedPath_;
  std::string savedTag_;
};

TEST_F(LogSetupTest, NoLogSettingsGiveTheCommonLogSwitchedOff) {
  Load("");
  platform::eventlog::ScopedRecordingSink events;
  CEventLog eventLog;
  ASSERT_TRUE(eventLog.Register(nullptr));
  SetLogEventLog(&eventLog);
  // A start value that differs from the configured size, so that the change to 1 * 1024 can be
  // seen.
  SetMaxLogSize(4096);
  // InitLog succeeds although the library is absent; the lack shows only in the event checked
  // below.
  EXPECT_TRUE(InitLog(context_, "quodeckISAPI.dll", -1));
  EXPECT_EQ(LogControl.mode.load(), 0);
  EXPECT_EQ(GetLogCallback(), &WriteLogShared);
  EXPECT_EQ(GetMaxLogSize(), 1024);  // the fixture sets 13 to 1 KB
  EXPECT_EQ(logFile_, LogFolder() + "ZBCommonLog.log");
  EXPECT_EQ(GetLogPath(), logFile_);
  EXPECT_EQ(GetProductTag(), "[quodeckISAPI.dll] ");
  // No logging library: an error event, and the log still has a lock.
  ASSERT_EQ(events->Records().size(), 1u);
  EXPECT_EQ(events->Records()[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_NE(events->Records()[0].strings.at(0).find("Scrivet.dll"), std::string::npos);
  EXPECT_NE(LogControl.lock.load(), nullptr);
}

TEST_F(LogSetupTest, Level10WritesEachLineAsAnEvent) {
  Load(R"(<ITEM ID="14" DESCR="level" VALUE="10"/><ITEM ID="12" DESCR="target" VALUE="2"/>)"
       R"(<ITEM ID="13" DESCR="size" VALUE="5"/>)");
  InstallScrivet();
  platform::eventlog::ScopedRecordingSink events;
  CEventLog eventLog;
  ASSERT_TRUE(eventLog.Register(nullptr));
  SetLogEventLog(&eventLog);
  SetMaxLogSize(4096);
  InitLog(context_, "quodeckISAPI.dll", -1);
  EXPECT_EQ(LogControl.mode.load(), LOG_MODE_STORE);
  EXPECT_EQ(GetMaxLogSize(), 4096);  // left alone
  EXPECT_NE(library_.Get(), nullptr);
  // With the library installed InitLog reports nothing, so the single record found later must come
  // from LogPrint.
  EXPECT_TRUE(events->Records().empty());

  LogPrint("line %d", 7);
  auto records = events->Records();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record.type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(record.eventId, EVENT_ID_MESSAGE);
  ASSERT_EQ(record.strings.size(), 1u);
  EXPECT_NE(record.strings[0].find("line 7"), std::string::npos);
}

// The module's extension is replaced whatever its case, .DLL becoming .log. A configured name is
// made fit for a file: CON, a reserved device name on Windows, gets the prefix ZB_, while outer
// blanks are trimmed and the colon becomes an underscore.
TEST_F(LogSetupTest, FileNames) {
  InstallScrivet();
  struct Case {
    const char* items;
    const char* module;
    const char* fileName;
  } cases[] = {
      {R"(<ITEM ID="75" DESCR="per module" VALUE="1"/>)", "quodeckISAPI.DLL", "quodeckISAPI.log"},
      {R"(<ITEM ID="23" DESCR="name" VALUE="CON"/>)", "quodeckISAPI.dll", "ZB_CON"},
      {R"(<ITEM ID="23" DESCR="name" VALUE=" my:log.txt "/>)", "quodeckISAPI.dll", "my_log.txt"},
      {R"(<ITEM ID="23" DESCR="name" VALUE="a.log"/><ITEM ID="12" DESCR="target" VALUE="2"/>)",
       "quodeckISAPI.dll", "a.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    CHandleQDSettings fresh;
    context_.handle = &fresh;
    std::string text = SettingsTree::FixtureText("SWSettings.xml");
    text.insert(text.find("</GENERALSETTINGS>"), c.items);
    tree_.WriteSettings(text);
    ASSERT_EQ(fresh.LoadSettings((tree_.Root() / "Quodeck" / "Settings").string() + "/"), S_OK);
    // Clears the owner left by the previous case, as TearDown does between tests.
    LogControl.owner = 0;
    InitLog(context_, c.module, -1);
    EXPECT_EQ(logFile_, LogFolder() + c.fileName);
    // The handle of this case dies at the end of the iteration, so the context must not keep
    // pointing at it.
    context_.handle = &handle_;
  }
}

TEST_F(LogSetupTest, ConfiguredFolderAndPathsThatDoNotFit) {
  Load(R"(<ITEM ID="39" DESCR="folder" VALUE="/var/qd"/><ITEM ID="13" DESCR="size" VALUE="-5"/>)"
       R"(<ITEM ID="12" DESCR="target" VALUE="2"/><ITEM ID="14" DESCR="level" VALUE="1"/>)");
  SetMaxLogSize(4096);
  InitLog(context_, "quodeckISAPI.dll", -1);
  EXPECT_EQ(logFile_, "/var/qd/ZorbaneLogs/ZBCommonLog.log");
  EXPECT_EQ(GetLogCallback(), &WriteLogFile);
  EXPECT_EQ(GetMaxLogSize(), 4096);  // a size of 0 or less changes nothing
  EXPECT_EQ(LogControl.mode.load(), LOG_MODE_STORE);

  CHandleQDSettings longFolder;
  context_.handle = &longFolder;
  // Builds a path of exactly 260 characters: the suffix has 28, so the folder is a slash and 231
  // letters, and 232 + 28 = 260. That is already too long, and InitLog falls back to the default
  // path.
  std::string folder = "/" + std::string(260 - std::string("/ZorbaneLogs/ZBCommonLog.log").size() - 1, 'f');
  std::string text = SettingsTree::FixtureText("SWSettings.xml");
  text.insert(text.find("</GENERALSETTINGS>"), R"(<ITEM ID="39" DESCR="folder" VALUE=")" + folder + R"("/>)");
  tree_.WriteSettings(text);
  ASSERT_EQ(longFolder.LoadSettings((tree_.Root() / "Quodeck" / "Settings").string() + "/"), S_OK);
  InitLog(context_, "quodeckISAPI.dll", -1);
  EXPECT_EQ(logFile_, DefaultLogPath());
  context_.handle = &handle_;
}

TEST_F(LogSetupTest, EventWriters) {
  platform::eventlog::ScopedRecordingSink events;
  EXPECT_EQ(ReportEventText(EVENTLOG_WARNING_TYPE, "x"), ERROR_INVALID_PARAMETER);  // no event log
  CEventLog eventLog;
  ASSERT_TRUE(eventLog.Register(nullptr));
  SetLogEventLog(&eventLog);
  EXPECT_EQ(ReportEventText(EVENTLOG_WARNING_TYPE, "warned"), 0u);
  // A type other than the known ones is recorded as information.
  EXPECT_EQ(ReportEventText(0x10, "other"), 0u);
  // An empty text counts as success but writes no record, so four successful calls leave three
  // records.
  EXPECT_EQ(ReportEventFormat(EVENTLOG_ERROR_TYPE, "%s", ""), 0u);
  EXPECT_EQ(ReportEventFormat(EVENTLOG_ERROR_TYPE, "n=%d %s", 5, std::string(5000, 'z').c_str()), 0u);
  auto records = events->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(records[1].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(records[2].type, EVENTLOG_ERROR_TYPE);
  // Long texts are cut to 2047 characters, here "n=5 " and 2043 of the 5000 letters.
  EXPECT_EQ(records[2].strings.at(0).size(), 2047u);
  for (const auto& r : records) EXPECT_EQ(r.eventId, EVENT_ID_MESSAGE);
}

}  // namespace
