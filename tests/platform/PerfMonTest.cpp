/*
 * Checks the shared-memory performance counters from both ends. A host derived from CPerfMon
 * registers categories and hands out instance blocks; PerfMonReader, or the OpenPerfMon and
 * CollectPerfMon calls, finds the host's block by application name and turns it into text. The
 * tests store straight into the blocks that CreateInstance returned and compare the dump, so the
 * order and wording of its lines are part of the contract. Categories are registered before or
 * during Initialize, through CreateMap, and instances can be created only once it has succeeded.
 */
#include "platform/framework/PerfMon.h"

#include <atomic>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/config/PlatformConfig.h"
#include "platform/win32/Errors.h"

namespace {

using namespace platform::framework;

// Fields in another order than the counters are registered in: a counter must show its own
// field, not the one at its registration position.
struct QueueBlock {
  std::uint32_t lastWait;
  std::uint32_t queueCounter;
  // Named as a field in QueueCategory but read by no counter: a field without a counter is
  // accepted and stays out of the dump.
  std::uint32_t averageWait;
  std::uint32_t timeouts;
  std::uint32_t reserved;
  std::uint32_t total;
  // The six 32-bit fields before it take 24 bytes, so this one is aligned to 8 without padding and
  // the block is 32 bytes long.
  std::uint64_t waitSum;
};

struct GeneralBlock {
  std::uint32_t lastResponse;
  std::uint32_t responseCount;
  std::uint64_t responseSum;
};

// A counter whose fourth string is empty reads the field that bears its own name; otherwise that
// string names the field, and for an average the last one names the divisor. The registration test
// alters entries by index (counters 0, 1, 3 and 4, fields 0, 1 and 5), so reordering these lists
// changes what its cases check.
PerfCategoryDef QueueCategory() {
  return {1,
          "QD Queue Object",
          "Queue",
          sizeof(QueueBlock),
          {QD_PERF_FIELD(QueueBlock, lastWait, "LastWaitTime"), QD_PERF_FIELD(QueueBlock, queueCounter, "Queue Counter"),
           QD_PERF_FIELD(QueueBlock, averageWait, "AverageWaitTime"),
           QD_PERF_FIELD(QueueBlock, timeouts, "NoTimeOutRequests"), QD_PERF_FIELD(QueueBlock, total, "total"),
           QD_PERF_FIELD(QueueBlock, waitSum, "sum")},
          {{"Queue Counter", "", PerfCounterType::kRaw32, "", ""},
           {"LastWaitTime", "", PerfCounterType::kRaw32, "", ""},
           {"NoTimeOutRequests", "", PerfCounterType::kRaw32, "", ""},
           {"Wait Sum", "", PerfCounterType::kRaw64, "sum", ""},
           {"Mean Wait", "", PerfCounterType::kAverage, "sum", "total"}}};
}

PerfCategoryDef GeneralCategory() {
  return {2,
          "Quodeck General Performance",
          "General",
          sizeof(GeneralBlock),
          {QD_PERF_FIELD(GeneralBlock, lastResponse, "Last Response Time"),
           QD_PERF_FIELD(GeneralBlock, responseCount, "count"), QD_PERF_FIELD(GeneralBlock, responseSum, "sum")},
          {{"Last Response Time", "", PerfCounterType::kRaw32, "", ""},
           {"Average Response Time", "", PerfCounterType::kAverage, "sum", "count"}}};
}

// Shared memory names are visible to the whole machine: the process id keeps parallel test runs
// apart, and the counter keeps hosts within one process apart.
std::string UniqueAppName() {
  static std::atomic<int> next{0};
  return "PerfMonTest_" + std::to_string(::getpid()) + "_" + std::to_string(next++);
}

// Host whose categories come from the constructor. The name is made once and stored, so a forked
// child asking for it gets the parent's name and not one with its own process id.
class TestMon : public CPerfMon {
 public:
  explicit TestMon(std::vector<PerfCategoryDef> map) : app_(UniqueAppName()), map_(std::move(map)) {}
  // Done here and not left to the base destructor, where app_ and the overrides of this class
  // would already be gone.
  ~TestMon() override { UnInitialize(); }
  std::string GetAppName() const override { return app_; }
  // Stops at the first refused category; Initialize then fails with E_FAIL. An empty list
  // succeeds.
  HRESULT CreateMap() override {
    for (const PerfCategoryDef& category : map_) {
      if (RegisterCategory(category) != S_OK) return E_FAIL;
    }
    return S_OK;
  }
  // POSIX name of the block when no install root is set. PerfMonBlockName adds an '@' part for a
  // root, which this name does not have.
  std::string ObjectName() const { return "/" + std::string("PerfMon.") + app_; }

 private:
  std::string app_;
  std::vector<PerfCategoryDef> map_;
};

// Readers may look at the block at any moment, also from another process, so the plain integers
// are written through atomic_ref. The overload follows the width of the field, which keeps a
// 64-bit sum from being written in halves.
void Store(std::uint32_t& field, std::uint32_t value) { std::atomic_ref<std::uint32_t>(field).store(value); }
void Store(std::uint64_t& field, std::uint64_t value) { std::atomic_ref<std::uint64_t>(field).store(value); }

// Opens a new reader on each call, so nothing is carried over from an earlier dump. A failure
// comes back as text: a comparison then shows which step failed, and the forked child can use it
// without test assertions.
std::string Dump(const std::string& app) {
  PerfMonReader reader;
  if (reader.Open(app) != ERROR_SUCCESS) return "<not open>";
  std::string text;
  if (reader.Collect(text) != ERROR_SUCCESS) return "<not collected>";
  return text;
}

class PerfMonTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on a host without a block.
  void SetUp() override { ASSERT_EQ(mon_.Initialize(), S_OK); }
  TestMon mon_{{QueueCategory(), GeneralCategory()}};
};

TEST_F(PerfMonTest, DumpShowsEachCounterFromItsNamedFieldAndSkipsAveragesOverNothing) {
  QueueBlock* fast = nullptr;
  QueueBlock* slow = nullptr;
  GeneralBlock* general = nullptr;
  ASSERT_EQ(mon_.CreateInstance(1, 0, "fast", &fast), S_OK);
  ASSERT_EQ(mon_.CreateInstance(1, 1, "slow", &slow), S_OK);
  ASSERT_EQ(mon_.CreateInstance(2, 0, "General", &general), S_OK);
  Store(fast->queueCounter, 3);
  Store(fast->lastWait, 7);
  Store(fast->timeouts, 1);
  Store(fast->total, 4);
  Store(fast->waitSum, 0x100000000ull + 2);  // wider than 32 bits
  Store(slow->queueCounter, 2);              // no wait recorded: no mean wait
  Store(general->lastResponse, 300);
  Store(general->responseCount, 2);
  Store(general->responseSum, 400);

  // Counters appear in the order they were registered, not in the order of the struct. Mean Wait
  // is 4294967298 / 4 = 1073741824.5, cut to 1073741824, and the average response is 400 / 2 =
  // 200. For the slow instance total is 0, so its line is left out and no division by zero takes
  // place.
  EXPECT_EQ(Dump(mon_.GetAppName()),
            "category 1 QD Queue Object\n"
            "instance 0 fast\n"
            "counter Queue Counter = 3\n"
            "counter LastWaitTime = 7\n"
            "counter NoTimeOutRequests = 1\n"
            "counter Wait Sum = 4294967298\n"
            "counter Mean Wait = 1073741824\n"
            "instance 1 slow\n"
            "counter Queue Counter = 2\n"
            "counter LastWaitTime = 0\n"
            "counter NoTimeOutRequests = 0\n"
            "counter Wait Sum = 0\n"
            "category 2 Quodeck General Performance\n"
            "instance 0 General\n"
            "counter Last Response Time = 300\n"
            "counter Average Response Time = 200\n");
}

TEST_F(PerfMonTest, AnotherProcessAndTheExportsSeeTheValuesAsTheyChange) {
  QueueBlock* fast = nullptr;
  ASSERT_EQ(mon_.CreateInstance(1, 0, "fast", &fast), S_OK);
  Store(fast->queueCounter, 5);
  // Category 2 has no instance and still shows its heading; Mean Wait is missing because total is
  // 0.
  const std::string expected =
      "category 1 QD Queue Object\ninstance 0 fast\ncounter Queue Counter = 5\ncounter LastWaitTime = 0\n"
      "counter NoTimeOutRequests = 0\ncounter Wait Sum = 0\ncategory 2 Quodeck General Performance\n";

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The exit code carries the result, as a failed assertion in the child would not reach the
  // parent's test run. _exit runs no destructors, so the child does not uninitialize the host it
  // inherited.
  if (child == 0) ::_exit(Dump(mon_.GetAppName()) == expected ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process saw another dump";

  ASSERT_EQ(OpenPerfMon(mon_.GetAppName()), ERROR_SUCCESS);
  std::string dump;
  ASSERT_EQ(CollectPerfMon(dump), ERROR_SUCCESS);
  EXPECT_EQ(dump, expected);
  Store(fast->queueCounter, 6);
  ASSERT_EQ(CollectPerfMon(dump), ERROR_SUCCESS);  // a refresh reads the block anew
  EXPECT_NE(dump.find("counter Queue Counter = 6\n"), std::string::npos) << dump;
  EXPECT_EQ(ClosePerfMon(), ERROR_SUCCESS);
  // After closing, a collect fails and also empties the string, so the previous dump cannot be
  // taken for a current one.
  EXPECT_EQ(CollectPerfMon(dump), ERROR_INVALID_HANDLE);
  EXPECT_EQ(dump, "");
}

TEST_F(PerfMonTest, BlockIsForOwnerAndGroupOnly) {
  int fd = ::shm_open(mon_.ObjectName().c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  ::close(fd);
  // The mask drops the file type bits. The mode has to be exact whatever the umask: with 022,
  // creating the object with 0660 alone would leave 0640.
  EXPECT_EQ(info.st_mode & 07777, 0660u);
}

TEST_F(PerfMonTest, InstancesAreUniqueAndAReleasedOneLeavesTheDump) {
  QueueBlock* fast = nullptr;
  QueueBlock* other = nullptr;
  GeneralBlock* wrongType = nullptr;
  ASSERT_EQ(mon_.CreateInstance(1, 0, "fast", &fast), S_OK);
  EXPECT_EQ(mon_.CreateInstance(1, 0, "other", &other), E_INVALIDARG);  // number in use
  EXPECT_EQ(mon_.CreateInstance(1, 1, "fast", &other), E_INVALIDARG);   // name in use
  // A line feed in a name would split its line in the dump.
  EXPECT_EQ(mon_.CreateInstance(1, 1, "a\nb", &other), E_INVALIDARG);
  EXPECT_EQ(mon_.CreateInstance(1, 1, std::string(kPerfMaxInstanceNameLength + 1, 'q'), &other), E_INVALIDARG);
  EXPECT_EQ(mon_.CreateInstance(9, 0, "fast", &other), E_INVALIDARG);  // no such category
  // Number 1 and the name are both free, so only the type is wrong: GeneralBlock has 16 bytes
  // where the category registered 32.
  EXPECT_EQ(mon_.CreateInstance(1, 1, "general", &wrongType), E_INVALIDARG);
  EXPECT_EQ(wrongType, nullptr);

  // Leaves a value behind, so that the zero check on the reused block below can fail if the block
  // is not cleared.
  Store(fast->queueCounter, 9);
  ASSERT_EQ(mon_.ReleaseInstance(fast), S_OK);
  EXPECT_EQ(mon_.ReleaseInstance(fast), E_INVALIDARG);
  EXPECT_EQ(Dump(mon_.GetAppName()), "category 1 QD Queue Object\ncategory 2 Quodeck General Performance\n");

  ASSERT_EQ(mon_.CreateInstance(1, 0, "again", &other), S_OK);
  EXPECT_EQ(other->queueCounter, 0u) << "a reused block starts from zero";
}

TEST(PerfMonRequestStatsTest, CountsMoveIntoThePublishedInstanceAndBack) {
  // Both requests are counted before any host exists; publishing has to carry them over.
  CPerfMonRequestStats stats;
  stats.OnRequestReceived();
  stats.OnRequestReceived();
  TestMon mon({RequestStatsCategory(3)});
  ASSERT_EQ(mon.Initialize(), S_OK);
  EXPECT_EQ(stats.Initialize(mon, 4, "Quodeck"), E_INVALIDARG);  // no such category: kept in the process
  ASSERT_EQ(stats.Initialize(mon, 3, "Quodeck"), S_OK);
  EXPECT_EQ(stats.Initialize(mon, 3, "Quodeck"), E_UNEXPECTED);
  const std::string before = Dump(mon.GetAppName());
  EXPECT_EQ(before,
            "category 3 Request Statistics\n"
            "instance 0 Quodeck\n"
            "counter Requests Received = 2\n"
            "counter Requests Finished = 0\n"
            "counter Requests Failed = 0\n"
            "counter Requests Active = 2\n"
            "counter Peak Requests Active = 2\n");  // no average before a request finished

  stats.OnRequestFinished(100, true);
  stats.OnRequestFinished(300, false);
  stats.OnRequestFinished(5, true);  // more finished than received: active stays at 0
  stats.OnRequestReceived();
  // Active falls from 2 to 0, is held there on the third finish and rises to 1, so it is not
  // simply received minus finished. The average is (100 + 300 + 5) / 3 = 135, failed requests
  // included.
  EXPECT_EQ(Dump(mon.GetAppName()),
            "category 3 Request Statistics\n"
            "instance 0 Quodeck\n"
            "counter Requests Received = 3\n"
            "counter Requests Finished = 3\n"
            "counter Requests Failed = 1\n"
            "counter Requests Active = 1\n"
            "counter Peak Requests Active = 2\n"
            "counter Average Response Time = 135\n");

  // Releases the instance and takes the counts back, so Read still returns the totals after they
  // have left the dump.
  stats.Uninitialize();
  EXPECT_EQ(Dump(mon.GetAppName()), "category 3 Request Statistics\n");
  RequestStatsBlock kept = stats.Read();
  EXPECT_EQ(kept.received, 3u);
  EXPECT_EQ(kept.failed, 1u);
  EXPECT_EQ(kept.responseSum, 405u);
}

TEST(PerfMonRegistrationTest, ACounterThatDoesNotNameAFittingFieldIsRefused) {
  struct Case {
    const char* what;
    void (*change)(PerfCategoryDef&);
  };
  // The indices refer to the lists in QueueCategory. For example, fields[5] is the 8-byte sum:
  // moved to offset 32, it would end at 40 in a block of 32.
  const Case cases[] = {
      {"unknown field", [](PerfCategoryDef& d) { d.counters[0].field = "Queue Countr"; }},
      {"counter name is no field", [](PerfCategoryDef& d) { d.counters[0].name = "Queue Count"; }},
      {"raw 32 on a 64-bit field", [](PerfCategoryDef& d) { d.counters[3].type = PerfCounterType::kRaw32; }},
      {"raw 64 on a 32-bit field", [](PerfCategoryDef& d) { d.counters[0].type = PerfCounterType::kRaw64; }},
      {"average without base", [](PerfCategoryDef& d) { d.counters[4].baseField = ""; }},
      {"average over an unknown base", [](PerfCategoryDef& d) { d.counters[4].baseField = "totals"; }},
      {"duplicate counter", [](PerfCategoryDef& d) { d.counters[1] = d.counters[0]; }},
      {"quote in a counter name", [](PerfCategoryDef& d) { d.counters[3].name = "Wait \"Sum\""; }},
      {"field outside the block", [](PerfCategoryDef& d) { d.fields[5].offset = sizeof(QueueBlock); }},
      {"misaligned field", [](PerfCategoryDef& d) { d.fields[0].offset = 2; }},
      {"field of 2 bytes", [](PerfCategoryDef& d) { d.fields[0].width = 2; }},
      {"duplicate field", [](PerfCategoryDef& d) { d.fields[1].name = d.fields[0].name; }},
      {"id 0", [](PerfCategoryDef& d) { d.id = 0; }},
      {"empty name", [](PerfCategoryDef& d) { d.name = ""; }},
      {"empty block", [](PerfCategoryDef& d) { d.blockSize = 0; }},
  };
  for (const Case& c : cases) {
    TestMon mon({});
    PerfCategoryDef def = QueueCategory();
    c.change(def);
    EXPECT_EQ(mon.RegisterCategory(def), E_INVALIDARG) << c.what;
    // A size of 0 shows that the refused category left nothing registered.
    EXPECT_EQ(mon.CategoryBlockSize(def.id), 0u) << c.what;
  }

  TestMon mon({});
  ASSERT_EQ(mon.RegisterCategory(QueueCategory()), S_OK);
  PerfCategoryDef sameId = GeneralCategory();
  sameId.id = 1;
  EXPECT_EQ(mon.RegisterCategory(sameId), E_INVALIDARG);
  // The first registration stands: the size is still 32, not the 16 of the refused one.
  EXPECT_EQ(mon.CategoryBlockSize(1), sizeof(QueueBlock));
}

TEST(PerfMonLifecycleTest, AFailedMapPublishesNothingAndAMissingBlockIsNotFound) {
  PerfCategoryDef broken = GeneralCategory();
  broken.counters[0].field = "nothing";
  // The first category is valid and the second is not, so a map that fails halfway must not be
  // published in part.
  TestMon mon({QueueCategory(), broken});
  EXPECT_EQ(mon.Initialize(), E_FAIL);
  EXPECT_FALSE(mon.IsInitialized());
  PerfMonReader reader;
  EXPECT_EQ(reader.Open(mon.GetAppName()), ERROR_FILE_NOT_FOUND);
  std::string dump = "old";
  EXPECT_EQ(reader.Collect(dump), ERROR_INVALID_HANDLE);
  EXPECT_EQ(dump, "");
  void* block = nullptr;
  EXPECT_EQ(mon.CreateInstance(1, 0, "fast", &block), E_UNEXPECTED);

  TestMon good({QueueCategory()});
  ASSERT_EQ(good.Initialize(), S_OK);
  EXPECT_EQ(good.Initialize(), E_UNEXPECTED);
  // Once the block is published its layout is fixed, so no category can be added.
  EXPECT_EQ(good.RegisterCategory(GeneralCategory()), E_UNEXPECTED);
}

// Shared memory is the machine's: each install root keeps a block of its own, so two installs
// (or two test trees) running one application never wipe or mix each other's counters.
TEST(PerfMonLifecycleTest, EachInstallRootHasABlockOfItsOwn) {
  // The install root is shared by the whole process and is put back at the end for the tests that
  // follow.
  const std::filesystem::path before = platform::config::InstallRoot();
  platform::config::SetInstallRoot({});
  EXPECT_EQ(PerfMonBlockName("App"), "PerfMon\\App");
  platform::config::SetInstallRoot("/opt/quodeck-a");
  const std::string first = PerfMonBlockName("App");
  EXPECT_EQ(first.rfind("PerfMon\\App@", 0), 0u) << first;
  EXPECT_EQ(PerfMonBlockName("App"), first);
  platform::config::SetInstallRoot("/opt/quodeck-b");
  EXPECT_NE(PerfMonBlockName("App"), first);

  // A host and a reader of one install meet; a reader of another install finds nothing.
  platform::config::SetInstallRoot("/opt/quodeck-a");
  TestMon mon({QueueCategory()});
  ASSERT_EQ(mon.Initialize(), S_OK);
  PerfMonReader same;
  EXPECT_EQ(same.Open(mon.GetAppName()), ERROR_SUCCESS);
  // The host keeps running under the first root; only the name the next reader looks for changes.
  platform::config::SetInstallRoot("/opt/quodeck-b");
  PerfMonReader other;
  EXPECT_EQ(other.Open(mon.GetAppName()), ERROR_FILE_NOT_FOUND);
  platform::config::SetInstallRoot(before);
}

TEST(PerfMonLifecycleTest, AForeignBlockIsNotCounterData) {
  std::string app = UniqueAppName();
  std::string object = "/PerfMon." + app;
  int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0660);
  // Growing the object fills it with zeros, so it opens like a real block and only its contents
  // are wrong.
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  PerfMonReader reader;
  EXPECT_EQ(reader.Open(app), ERROR_INVALID_DATA);
  ::close(fd);
  ::shm_unlink(object.c_str());
}

TEST(PerfMonLifecycleTest, ABlockOfAnotherUserOrGroupIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a block to another user";
  for (bool otherUser : {true, false}) {
    TestMon mon({QueueCategory()});
    std::string object = mon.ObjectName();
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, 0660);
    ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
    // The first pass changes the user and keeps the group, the second does the reverse, so each
    // check is proved without the other.
    ASSERT_EQ(::fchown(fd, otherUser ? 65534 : ::geteuid(), otherUser ? ::getegid() : 65534), 0);
    EXPECT_EQ(mon.Initialize(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) << otherUser;
    PerfMonReader reader;
    EXPECT_EQ(reader.Open(mon.GetAppName()), ERROR_ACCESS_DENIED) << otherUser;
    ::close(fd);
    ::shm_unlink(object.c_str());
  }
}

}  // namespace
