#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/Log.h"
#include "common/LogSinks.h"
#include "platform/config/PlatformConfig.h"
#include "platform/win32/LogFileIo.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using platform::win32::SharedMemory;

// Every test starts with fresh sinks, a local lock, the store mode and its own log path.
class LogSinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The shared region is named after the file name alone: keep it unique per test process.
    name_ = "qd-logsinks-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    logsinks::testing::Reset();
    UseProcessLocalLogLock();
    LogControl.mode = LOG_MODE_STORE;
    SetMaxLogSize(kDefaultMaxLogSize);
    SetWrapPosition(kDefaultWrapPosition);
    SetProductTag("");
    SetLogPath(LogFilePath().string());
  }
  void TearDown() override {
    LogControl.mode = 0;
    logsinks::testing::Reset();
    SetLogPath("");
    SetMaxLogSize(kDefaultMaxLogSize);
    SetWrapPosition(kDefaultWrapPosition);
    SetProductTag("");
  }
  fs::path LogFilePath() const { return folder_ / (name_ + ".log"); }

  std::string name_;
  quodeck::test::TempDir dir_{"logsinks"};
  const fs::path folder_ = dir_.path();
};

// ---- circular log file ----

// Writes lines of `length` characters until the sink has written one batch more.
void WriteUntilNextBatch(std::size_t length, char fill) {
  std::int64_t start = logsinks::testing::FileWritePosition();
  std::string text(length, fill);
  for (int i = 0; i < 200 && logsinks::testing::FileWritePosition() == start; ++i) WriteLogFile(text.c_str());
}

TEST_F(LogSinksTest, FileFirstBatchLandsAtOffset100AndOlderContentStays) {
  { std::ofstream(LogFilePath(), std::ios::binary) << std::string(200000, 'O'); }
  WriteUntilNextBatch(1000, 'a');
  std::string content = quodeck::test::ReadFileText(LogFilePath());
  ASSERT_EQ(content.size(), 200000u);
  EXPECT_EQ(content.substr(0, 100), std::string(100, 'O'));
  EXPECT_EQ(content.substr(100, 4), "\r\n20");
  std::int64_t end = logsinks::testing::FileWritePosition();
  EXPECT_GE(end, 100 + 51200 - 1300);
  EXPECT_EQ(content[end - 1], 'a');
  EXPECT_EQ(content.substr(end, 10), std::string(10, 'O'));  // behind the new end: the old lines
}

TEST_F(LogSinksTest, FileWrapsToTheWrapPositionPlusOne) {
  SetMaxLogSize(60000);
  WriteUntilNextBatch(1000, 'a');  // at 100
  WriteUntilNextBatch(1000, 'b');  // goes on behind it, past 60000
  ASSERT_GE(logsinks::testing::FileWritePosition(), 60000);
  WriteUntilNextBatch(1000, 'c');  // full: back to 20481
  std::string content = quodeck::test::ReadFileText(LogFilePath());
  EXPECT_EQ(content.substr(20481, 4), "\r\n20");
  EXPECT_EQ(content.substr(100, 4), "\r\n20");  // the first lines stay
  EXPECT_EQ(content[20480], 'a');
  EXPECT_EQ(content[logsinks::testing::FileWritePosition() - 1], 'c');
}

TEST_F(LogSinksTest, FileLinesBelowOneBatchReachTheFileOnlyWhenFlushed) {
  WriteLogFile("first");
  WriteLogFile("second");
  EXPECT_EQ(fs::file_size(LogFilePath()), 0u);
  FlushLog();
  std::string content = quodeck::test::ReadFileText(LogFilePath());
  ASSERT_EQ(content.size(), 2 * 31 + 11u);
  EXPECT_EQ(content.substr(0, 2), "\r\n");  // no batch was written: offset 0
  EXPECT_EQ(content.substr(26, 10), std::string(content.substr(26, 5)) + "first");
  EXPECT_EQ(content.substr(content.size() - 6), "second");
}

TEST_F(LogSinksTest, CircularSinksStoreNothingWithoutStoreModeLockOrRoom) {
  LogControl.mode = 0;
  WriteLogFile("mode 0");
  WriteLogShared("mode 0");
  LogControl.mode = LOG_MODE_STORE;
  SetMaxLogSize(20480);  // not above the wrap position
  WriteLogFile("no room");
  WriteLogShared("no room");
  FlushLog();
  EXPECT_FALSE(fs::exists(LogFilePath()));
  EXPECT_EQ(LogControl.view.load(), nullptr);

  SetMaxLogSize(kDefaultMaxLogSize);
  ISync* lock = LogControl.lock.exchange(nullptr);
  WriteLogFile("no lock");
  WriteErrorLog("no lock");
  FlushLog();
  LogControl.lock = lock;
  EXPECT_FALSE(fs::exists(LogFilePath()));
}

TEST_F(LogSinksTest, FileAtASymlinkIsNotWrittenThrough) {
  fs::path target = folder_ / "elsewhere.txt";
  { std::ofstream(target) << "precious"; }
  fs::create_symlink(target, LogFilePath());
  WriteUntilNextBatch(1000, 'x');
  WriteErrorLog("through the link?");
  FlushLog();
  EXPECT_EQ(quodeck::test::ReadFileText(target), "precious");
}

// Runs `steps` in a child process that a watchdog ends should a step block; true when the
// child got through them on its own.
bool RunsWithoutBlocking(const std::function<void()>& steps) {
  pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);
    steps();
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(LogSinksTest, AFifoAtTheLogPathIsRefusedWithoutWaiting) {
  // Nobody reads the FIFO: opening it for writing in the ordinary way would wait for ever.
  ASSERT_EQ(::mkfifo(LogFilePath().c_str(), 0600), 0);
  EXPECT_TRUE(RunsWithoutBlocking([] { WriteErrorLog("into a fifo?"); }));
  EXPECT_TRUE(RunsWithoutBlocking([] {
    WriteUntilNextBatch(1000, 'x');
    FlushLog();
  }));
  EXPECT_TRUE(RunsWithoutBlocking([] {  // the owner's copy of the shared view at exit
    WriteLogShared("kept at exit?");
    CloseLog();
  }));
  ::shm_unlink(SharedMemory::ObjectName(SharedLogName(GetLogPath())).c_str());  // in case a child hung
  EXPECT_TRUE(fs::is_fifo(LogFilePath()));
}

// ---- shared-memory log ----

class SharedLogTest : public LogSinksTest {
 protected:
  void TearDown() override {
    CloseLog();  // unmaps and removes the region (this process is its last holder)
    LogSinksTest::TearDown();
  }
  const char* View() const { return static_cast<const char*>(LogControl.view.load()); }
  std::string Header() const { return std::string(View(), 100); }
};

TEST_F(SharedLogTest, NewViewHeaderAndFirstEntry) {
  WriteLogShared("abc");
  ASSERT_NE(View(), nullptr);
  EXPECT_EQ(LogControl.owner.load(), 1);
  char prefix[259];
  int prefixLength = FormatLogPrefix(prefix);
  int end = 100 + prefixLength + 3 + 1;
  std::string expected = std::to_string(end) + ", " + std::to_string(end) + ", 20480, 10485760";
  EXPECT_EQ(Header(), expected + std::string(100 - expected.size(), ' '));
  EXPECT_EQ(std::string(View() + 100, 2), "\r\n");
  EXPECT_EQ(std::string(View() + end - 4, 4), "abc ");
  EXPECT_EQ(View()[end], '\0');

  std::string fresh = SharedLogHeader{100, 100, 20480, 10485760}.Format();
  EXPECT_EQ(fresh, "100, 100, 20480, 10485760" + std::string(75, ' '));
}

TEST_F(SharedLogTest, ProductTagGoesBetweenPrefixAndText) {
  SetProductTag("[quodeckISAPI.dll] ");
  WriteLogShared("tagged");
  EXPECT_NE(std::string(View() + 100, 200).find(" [quodeckISAPI.dll] tagged "), std::string::npos);
}

TEST_F(SharedLogTest, SecondProcessContinuesFromTheHeaderPosition) {
  WriteLogShared("from the first process");
  SharedLogHeader before;
  ASSERT_TRUE(SharedLogHeader::Parse(View(), before));

  std::string command = std::string(QD_SHARED_LOG_WRITER) + " '" + LogFilePath().string() + "' 'from the second'";
  ASSERT_EQ(std::system(command.c_str()), 0);

  SharedLogHeader after;
  ASSERT_TRUE(SharedLogHeader::Parse(View(), after));
  EXPECT_GT(after.position, before.position + 16);
  EXPECT_EQ(std::string(View() + before.position, 2), "\r\n");
  EXPECT_EQ(std::string(View() + after.position - 16, 16), "from the second ");

  WriteLogShared("first again");
  SharedLogHeader last;
  ASSERT_TRUE(SharedLogHeader::Parse(View(), last));
  EXPECT_EQ(std::string(View() + after.position, 2), "\r\n");
  EXPECT_EQ(std::string(View() + last.position - 12, 12), "first again ");
}

TEST_F(SharedLogTest, OwnerCopiesTheViewToTheLogFileAtClose) {
  WriteLogShared("kept at exit");
  std::string view(View());
  CloseLog();
  EXPECT_EQ(quodeck::test::ReadFileText(LogFilePath()), view);
  EXPECT_EQ(LogControl.view.load(), nullptr);
}

TEST_F(SharedLogTest, WrapsToTheWrapPositionAndNeverPastTheEnd) {
  SetMaxLogSize(30000);
  std::string text(4000, 'w');
  SharedLogHeader header;
  do {
    WriteLogShared(text.c_str());
    ASSERT_TRUE(SharedLogHeader::Parse(View(), header));
  } while (header.position + 4000 + 257 < 30000);
  std::int32_t entry = (header.position - 100) / ((header.position - 100) / 4000);
  WriteLogShared(text.c_str());  // position + length + 257 reaches the size: written at 20480
  SharedLogHeader wrapped;
  ASSERT_TRUE(SharedLogHeader::Parse(View(), wrapped));
  EXPECT_EQ(wrapped.position, 20480 + entry);
  EXPECT_EQ(std::string(View() + 20480, 2), "\r\n");
  EXPECT_EQ(wrapped.highWater, header.position);
  EXPECT_EQ(wrapped.size, 30000);
  EXPECT_EQ(wrapped.wrap, 20480);
  EXPECT_EQ(std::string(View() + 100, 2), "\r\n");  // the first entry stays
}

TEST_F(SharedLogTest, ForgedHeaderIsRefused) {
  WriteLogShared("genuine");
  std::string genuine(View());
  auto* view = static_cast<char*>(LogControl.view.load());
  struct Case {
    const char* header;
  } forged[] = {
      {"999999999, 100, 20480, 10485760"},  // position beyond the view
      {"100, 100, 20480, 99999999"},        // size beyond the mapping
      {"100, 100, 0, 10485760"},            // wrap onto the header
      {"-5, 100, 20480, 10485760"},
      {"4294967396, 100, 20480, 10485760"},  // 2^32 + 100: no wrapping round to 100
      {"100 , 100, 20480, 10485760"},        // the comma follows the number at once
      {"garbage"},
  };
  for (const Case& c : forged) {
    std::string header = c.header;
    header.resize(100, ' ');
    std::memcpy(view, header.data(), 100);
    WriteLogShared("through a forged header");
    EXPECT_EQ(std::string(view, 100), header) << c.header;
    EXPECT_EQ(std::string(view + 100, genuine.size() - 100), genuine.substr(100)) << c.header;
    EXPECT_EQ(std::string(view).find("forged"), std::string::npos) << c.header;
  }
}

TEST_F(SharedLogTest, ExistingRegionWhoseHeaderClaimsMoreThanItHoldsIsNotMapped) {
  bool created = false;
  DWORD error = 0;
  auto region = SharedMemory::OpenOrCreate(SharedLogName(GetLogPath()), 4096, created, error);
  ASSERT_TRUE(region && created);
  char* first = region->Map(4096);
  std::string header = SharedLogHeader{100, 100, 20480, 10485760}.Format();
  std::memcpy(first, header.data(), 100);

  WriteLogShared("must not map 10 MB of a 4 KB region");
  EXPECT_EQ(LogControl.view.load(), nullptr);
  EXPECT_EQ(std::string(first + 100, 10), std::string(10, '\0'));
  EXPECT_EQ(LogControl.owner.load(), 0);

  // A header that fits is taken over, size included.
  header = SharedLogHeader{100, 100, 1000, 4096}.Format();
  std::memcpy(first, header.data(), 100);
  WriteLogShared("fits");
  ASSERT_NE(View(), nullptr);
  EXPECT_EQ(GetMaxLogSize(), 4096);
  EXPECT_EQ(GetWrapPosition(), 1000);
  EXPECT_NE(std::string(first + 100, 64).find("fits "), std::string::npos);
  EXPECT_EQ(LogControl.owner.load(), 0);
}

TEST_F(SharedLogTest, OpenSharedLogMappingCreatesOnceThenOpens) {
  bool created = false;
  auto first = OpenSharedLogMapping(SharedLogName(GetLogPath()), created);
  ASSERT_TRUE(first);
  EXPECT_TRUE(created);
  EXPECT_EQ(first->RegionSize(), static_cast<std::size_t>(kDefaultMaxLogSize));
  auto second = OpenSharedLogMapping(SharedLogName(GetLogPath()), created);
  ASSERT_TRUE(second);
  EXPECT_FALSE(created);
}

TEST_F(SharedLogTest, RegionIsOwnerAndGroupOnly) {
  WriteLogShared("x");
  struct stat info {};
  ASSERT_EQ(::stat(("/dev/shm" + SharedMemory::ObjectName(SharedLogName(GetLogPath()))).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  EXPECT_EQ(SharedLogName("/var/log/quodeck.log"), "Global\\quodeck.log");
  EXPECT_EQ(SharedMemory::ObjectName("Global\\quodeck.log"), "/Global.quodeck.log");
}

TEST_F(SharedLogTest, ARegionPlantedByAnotherUserOrGroupIsRefusedAndReportedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a region to another user";
  const std::string object = SharedMemory::ObjectName(SharedLogName(GetLogPath()));
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
  } cases[] = {{"another user", 65534, ::getegid()}, {"another group", ::geteuid(), 65534}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    logsinks::testing::Reset();
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    const std::string header = SharedLogHeader{100, 100, 1000, 4096}.Format();
    ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
    ASSERT_EQ(::fchown(fd, c.uid, c.gid), 0);
    quodeck::test::LogCapture capture;
    capture.CaptureEvents();
    WriteLogShared("must not reach a planted region");
    WriteLogShared("nor this one");
    EXPECT_EQ(LogControl.view.load(), nullptr);
    char written[200] = {};
    ASSERT_EQ(::pread(fd, written, sizeof written, 0), static_cast<ssize_t>(sizeof written));
    EXPECT_EQ(std::string(written, 100), header);
    EXPECT_EQ(written[100], '\0');
    const std::vector<quodeck::test::CapturedEvent> events = capture.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].text.find("is refused"), std::string::npos) << events[0].text;
    ::close(fd);
    ::shm_unlink(object.c_str());
  }
}

// ---- error log ----

TEST_F(LogSinksTest, ErrorLogAppendsInTextModeWithMode0600) {
  WriteErrorLog("first failure");
  WriteErrorLog("second\nline");
  std::string content = quodeck::test::ReadFileText(LogFilePath());
  ASSERT_EQ(content.substr(0, 11), "\r\n\r\n ****  ");
  // "Www Mmm dd hh:mm:ss yyyy" + CR LF, a blank, the text.
  EXPECT_EQ(content.substr(11 + 24, 3), "\r\n ");
  EXPECT_EQ(content.substr(11 + 24 + 3, 13), "first failure");
  EXPECT_NE(content.find("second\r\nline"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(LogFilePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  LogControl.mode = 0;
  WriteErrorLog("not stored");
  EXPECT_EQ(quodeck::test::ReadFileText(LogFilePath()), content);
}

TEST_F(LogSinksTest, AnExistingErrorLogIsNarrowedToOwnerOnly) {
  { std::ofstream(LogFilePath(), std::ios::binary) << "older"; }
  fs::permissions(LogFilePath(), fs::perms(0666));
  WriteErrorLog("next");
  struct stat info {};
  ASSERT_EQ(::stat(LogFilePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string content = quodeck::test::ReadFileText(LogFilePath());
  EXPECT_EQ(content.substr(0, 5), "older");
  EXPECT_EQ(content.substr(content.size() - 5), " next");
}

TEST_F(LogSinksTest, ErrorLogDefaultsToVarUnderTheInstallRoot) {
  SetLogPath("");
  platform::config::SetInstallRoot(folder_);
  fs::create_directories(folder_ / "var");
  EXPECT_EQ(GetLogPath(), (folder_ / "var" / "LogError.txt").string());
  LogSink previous = GetLogCallback();
  SetLogCallback(&WriteErrorLog);
  LogPrint("via %s", "LogPrint");
  SetLogCallback(previous);
  EXPECT_NE(quodeck::test::ReadFileText(folder_ / "var" / "LogError.txt").find(" via LogPrint"), std::string::npos);
  platform::config::SetInstallRoot({});
  EXPECT_EQ(DefaultLogPath(), "");
}

}  // namespace
