// The handler library's one-time log set-up (level, target, size, file name and folder, the
// logging library by absolute path) and its event-log writers.
#include "handler/HandlerLog.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/CEventLog.h"
#include "common/EventWriter.h"
#include "common/LogControl.h"
#include "common/LogSinks.h"
#include "extension/settings/LogSetup.h"
#include "tests/support/handlerfixtures/HandlerFixture.h"

namespace {

using quodeck::handler::EventLogInfoSink;
using quodeck::handler::EventLogSink;
using quodeck::handler::HandlerLogFile;

// Runs the handler's log set-up under different settings and reads back the process-wide state it
// leaves: mode, sink, size, path, lock and recorded events. Settings() loads a settings file and
// RunSetUp() then calls InitLogging on a fresh handler, in that order, because the set-up takes
// the values only on its first run. Tests that need another run call ResetHandlerLogSetUp in
// between, and one leaves it out to show that the second run changes nothing. The guard member
// puts the global state back for other tests.
class HandlerLogTest : public quodeck::test::HandlerFixture {
 protected:
  // The flag has to be set in the constructor, because the fixture's SetUp, which runs afterwards,
  // acts on it.
  HandlerLogTest() { settleLogSetUp_ = false; }

  // Settings with `general` among the general items and `set0` among settings set 0's items,
  // and engine 5 of set 0 with `engine5` as its measures.
  using Values = std::vector<std::pair<int, std::string>>;  // id, value
  // Set 0 and engine 5 are created even when their lists are empty, so the ids used by RunSetUp
  // name something that exists. In the tables below, id 14 carries the level, 12 the target, 13
  // the size in kilobytes, 23 the file name and 39 the folder.
  void Settings(const Values& general, const Values& set0 = {}, const Values& engine5 = {}) {
    quodeck::test::SettingsBuilder settings;
    for (const auto& [id, value] : general) settings.General(id, value);
    quodeck::test::SettingsBuilder::SetSettings& zero = settings.Set(0, "zero");
    for (const auto& [id, value] : set0) zero.Item(id, value);
    quodeck::test::SettingsBuilder::EngineSettings& five = zero.Engine(5, "five");
    for (const auto& [id, value] : engine5) five.Measure(id, value);
    LoadSettings(settings);
  }
  // The first request's set-up, for settings set 0 and engine 5.
  void RunSetUp() {
    request_.nSettingID = 0;
    request_.nEngineID = 5;
    // What the validation hook takes from the record, then the set-up alone: a line logged
    // afterwards could open a shared log region another test left, whose size it adopts.
    auto handler = MakeHandler();
    handler->m_nSettingID = 0;
    handler->m_nEngineID = 5;
    handler->InitLogging();
  }

  // As a member it captures the log's state before SetUp runs and restores it after TearDown, so
  // whatever the fixture does to the log in between is covered as well.
  quodeck::test::LogStateGuard guard_{true};
};

// Level 1 turns the log on and lets the target pick the sink, level 10 chooses an event sink, and
// level 2 leaves the mode at 0 although the target still selects the sink. Sizes are kilobytes
// times 1024: "64" gives 65536, and the default 1048576 gives 1,073,741,824, which still fits
// std::int32_t.
TEST_F(HandlerLogTest, LevelAndTargetChooseModeSinkAndSize) {
  struct Case {
    const char* name;
    Values general;
    Values set0;
    Values engine5;
    std::int32_t mode;
    LogSink sink;
    std::int32_t size;
  } cases[] = {
      {"nothing configured: off, the shared-memory target", {}, {}, {}, 0, &WriteLogShared, 1048576 * 1024},
      {"level 1, file", {{14, "1"}, {12, "2"}, {13, "64"}}, {}, {}, LOG_MODE_STORE, &WriteLogFile, 65536},
      {"level 1, shared memory", {{14, "1"}, {12, "1"}, {13, "32"}}, {}, {}, LOG_MODE_STORE,
       &WriteLogShared, 32768},
      {"level 10 everywhere: the settings set's event sink", {{14, "10"}}, {}, {}, LOG_MODE_STORE, &EventLogSink,
       1048576 * 1024},
      {"level 2 is off", {{14, "2"}, {12, "2"}}, {}, {}, 0, &WriteLogFile, 1048576 * 1024},
      // 10 for the engine, 1 for the set: the set's target wins.
      {"engine 10, set 1, target 1", {}, {{14, "1"}, {12, "1"}, {13, "16"}}, {{14, "10"}},
       LOG_MODE_STORE, &WriteLogShared, 16384},
      {"engine 10, set 1, target 2", {}, {{14, "1"}, {12, "2"}, {13, "16"}}, {{14, "10"}},
       LOG_MODE_STORE, &WriteLogFile, 16384},
      // Any other target of the set keeps the engine level's event sink (information entries).
      {"engine 10, set 1, target 3", {}, {{14, "1"}, {12, "3"}}, {{14, "10"}}, LOG_MODE_STORE,
       &EventLogInfoSink, 1048576 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quodeck::handler::ResetHandlerLogSetUp();
    // No case expects WriteErrorLog, so a set-up that failed to choose a sink would be noticed.
    // The size is put back too, or a value such as 65536 from an earlier case could remain for one
    // that configures none.
    SetLogCallback(&WriteErrorLog);
    SetMaxLogSize(1048576 * 1024);
    Settings(c.general, c.set0, c.engine5);
    RunSetUp();
    EXPECT_EQ(LogControl.mode.load(), c.mode);
    EXPECT_EQ(GetLogCallback(), c.sink);
    EXPECT_EQ(GetMaxLogSize(), c.size);
  }
}

// Names are made fit for Windows. CON would open the console in whatever folder it stands, so it
// gets a ZB_ prefix. A slash would step into another folder and a colon would name a file stream,
// so "a/b:c" becomes "a_b_c".
TEST_F(HandlerLogTest, FileNameAndFolderFollowTheSettings) {
  const std::string folder = (tree_.Root() / "logs").string();
  // At 250 characters the folder alone is below the Windows path limit of 260, but
  // "/ZorbaneLogs/ZBCommonLog.log" would add 28 and make 278. The default path is expected
  // instead.
  const std::string longFolder = "/" + std::string(249, 'f');
  const std::string system = (tree_.System32() / "LogFiles" / "ZorbaneLogs").string();
  struct Case {
    const char* name;
    Values general;
    std::string expected;
  } cases[] = {
      {"one file per module", {{75, "1"}, {39, folder}}, folder + "/ZorbaneLogs/quodeckISAPI.log"},
      {"a named file", {{23, "handler.log"}, {39, folder}}, folder + "/ZorbaneLogs/handler.log"},
      {"a device name", {{23, "CON"}, {39, folder}}, folder + "/ZorbaneLogs/ZB_CON"},
      {"a name with separators", {{23, "a/b:c"}, {39, folder}}, folder + "/ZorbaneLogs/a_b_c"},
      {"nothing named: the common log in the system folder", {}, system + "/ZBCommonLog.log"},
      {"a folder too long for a path", {{39, longFolder}}, DefaultLogPath()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quodeck::handler::ResetHandlerLogSetUp();
    Settings(c.general);
    RunSetUp();
    EXPECT_EQ(HandlerLogFile(), c.expected);
    EXPECT_EQ(GetLogPath(), c.expected);
  }
}

TEST_F(HandlerLogTest, SetUpIsNeverRepeatedAndNeverWritesTheExtensionsSettings) {
  // A marker value: finding it unchanged at the end shows that the set-up kept its own file name
  // apart from the extension's settings.
  settings_.m_strLogFile = "/extension/own.log";
  Settings({{14, "1"}, {12, "2"}, {23, "first.log"}, {39, (tree_.Root() / "a").string()}});
  RunSetUp();
  const std::string first = HandlerLogFile();
  EXPECT_NE(first.find("first.log"), std::string::npos);

  // There is no reset before this second run, so both the new level 0 and the new file name must
  // be ignored.
  Settings({{14, "0"}, {23, "second.log"}});
  RunSetUp();
  EXPECT_EQ(HandlerLogFile(), first);
  EXPECT_EQ(LogControl.mode.load(), LOG_MODE_STORE);
  EXPECT_EQ(settings_.m_strLogFile, "/extension/own.log");
  EXPECT_EQ(settings_.m_LogLibrary.Get(), nullptr);
}

// The three blocks build on one another, each with its own event recorder so that counts start at
// zero. In all of them the log must end up with a lock, whether or not the library could be
// loaded.
TEST_F(HandlerLogTest, LoggingLibraryIsLoadedFromCommonFilesOnly) {
  Settings({{14, "1"}});
  {
    // No Common Files folder known: nothing is looked for on the search path.
    SCOPED_TRACE("unknown folder");
    platform::eventlog::ScopedRecordingSink events;
    RunSetUp();
    ASSERT_EQ(events->Records().size(), 1u);
    EXPECT_NE(events->Records()[0].strings.at(0).find("the Common Files folder is unknown"), std::string::npos);
    EXPECT_NE(LogControl.lock.load(), nullptr);
  }
  {
    // Missing there: an error event naming the path, and the log serialises its writers itself.
    SCOPED_TRACE("missing library");
    quodeck::handler::ResetHandlerLogSetUp();
    // The trailing slash is needed, since the expected message is this string with
    // "bin/Scrivet.dll" joined directly to it.
    settings_.m_strCommonFiles = tree_.Root().string() + "/Common Files/";
    platform::eventlog::ScopedRecordingSink events;
    RunSetUp();
    ASSERT_EQ(events->Records().size(), 1u);
    EXPECT_NE(events->Records()[0].strings.at(0).find(settings_.m_strCommonFiles + "bin/Scrivet.dll"),
              std::string::npos);
    EXPECT_NE(LogControl.lock.load(), nullptr);
  }
  {
    SCOPED_TRACE("library present");
    quodeck::handler::ResetHandlerLogSetUp();
    std::filesystem::copy_file(quodeck::test::InstallTree::BuildInstallDir() / "Common Files" / "bin" / "Scrivet.dll",
                               tree_.CommonBin() / "Scrivet.dll");
    platform::eventlog::ScopedRecordingSink events;
    // The blocks above left a lock behind. Clearing it proves that the one found afterwards was
    // set by this run.
    LogControl.lock.store(nullptr);
    RunSetUp();
    EXPECT_TRUE(events->Records().empty());
    EXPECT_NE(LogControl.lock.load(), nullptr);
    EXPECT_EQ(settings_.m_LogLibrary.Get(), nullptr);
  }
}

TEST_F(HandlerLogTest, SharedLibrariesWriteEventsThroughTheExtensionsSourceAfterSetUp) {
  // Runs before the recorder is installed, so an event from the set-up itself, such as one about
  // the library, cannot disturb the count of one.
  RunSetUp();
  platform::eventlog::ScopedRecordingSink events;
  quodeck::WriteEventText(EVENTLOG_WARNING_TYPE, "from a shared library");
  ASSERT_EQ(events->Records().size(), 1u);
  EXPECT_EQ(events->Records()[0].eventId, EVENT_ID_MESSAGE);
  EXPECT_EQ(events->Records()[0].strings, std::vector<std::string>{"from a shared library"});
}

// Six calls must leave four records: a message that formats to an empty string and a null text
// write no event. Both sinks write information entries.
TEST_F(HandlerLogTest, EventWritersUseTheExtensionsSourceAndNeedSettings) {
  platform::eventlog::ScopedRecordingSink events;
  EventLogSink("sink line");
  EventLogInfoSink("info line");
  EXPECT_EQ(quodeck::handler::LogEventText(EVENTLOG_ERROR_TYPE, "an error"), 0u);
  quodeck::handler::LogEventMessage(EVENTLOG_WARNING_TYPE, "number %d", 7);
  quodeck::handler::LogEventMessage(EVENTLOG_WARNING_TYPE, "%s", "");
  quodeck::handler::LogEventText(EVENTLOG_ERROR_TYPE, nullptr);
  const auto records = events->Records();
  // Stops the test on a wrong count, because the loop uses the record index to read the
  // four-element table.
  ASSERT_EQ(records.size(), 4u);
  const struct {
    WORD type;
    const char* text;
  } expected[] = {{EVENTLOG_INFORMATION_TYPE, "sink line"},
                  {EVENTLOG_INFORMATION_TYPE, "info line"},
                  {EVENTLOG_ERROR_TYPE, "an error"},
                  {EVENTLOG_WARNING_TYPE, "number 7"}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].eventId, EVENT_ID_MESSAGE);
    EXPECT_EQ(records[i].type, expected[i].type);
    EXPECT_EQ(records[i].strings, std::vector<std::string>{expected[i].text});
  }

  events->Clear();
  // Without shared settings the writers have no source to write under. LogEventText reports this
  // as ERROR_INVALID_PARAMETER, while for EventLogSink only the empty recorder shows that the line
  // was dropped.
  SetSharedGeneralSettings(nullptr);
  EventLogSink("dropped");
  EXPECT_EQ(quodeck::handler::LogEventText(EVENTLOG_ERROR_TYPE, "dropped"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(events->Records().empty());
}

}  // namespace
