// The command-state driver with scripted states: which step's failure is answered with what,
// which result each command gets, and which ids reach the request record.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/commands/CQDCMDState.h"
#include "tests/extension/commands/CommandFixture.h"

namespace {

using quodeck::extension::CommonInfo;
using quodeck::extension::CQDCMDState;

// Apart from None, which stands for no failing step, the values follow the order in which the
// driver calls the steps.
enum class Step { None, Validate, Detect, CacheId, Preprocess, Process };

// What the scripted state does; the factory below hands the driver one such state.
struct Script {
  Step fail = Step::None;       // the step that returns false
  std::int32_t error = 0;       // the m_nError that step leaves
  bool realDetect = false;      // DetectEngine is the base step (the criterion header)
  std::string cacheId = "cache";
  std::string msgHash = "123";
  std::string fileHash = "456";
  std::vector<Step> ran;        // the steps the driver called, in order
};
// Global because the factory is a plain function that builds the state inside the driver: a test
// never holds the state object, so it sets the script beforehand and reads the recorded steps
// afterwards.
Script g_script;
// Does not own the job; it is only compared with the pointer the driver hands back, never
// followed.
quodeck::extension::RequestData* g_job = nullptr;  // what a scripted ProcessRequest hands back as its retrieve job

// Stands in for a real command state. Its steps record themselves in g_script.ran and pass or fail
// as the script says, so a test sees both how far the driver came and what it made of the result.
class ScriptedState : public CQDCMDState {
 public:
  bool PreprocessRequest(CommonInfo&) override { return Run(Step::Preprocess); }
  bool ProcessRequest(CommonInfo& info) override {
    info.m_pRetrieveJob = quodeck::extension::RequestDataPtr(new quodeck::extension::RequestData);
    g_job = info.m_pRetrieveJob.Get();
    // Turned over rather than set, so a test can tell that the caller's value came in and the
    // changed one went out. Job and hit are both set before Run, so a failing step delivers them
    // too.
    info.m_bDownloadCacheHit = !info.m_bDownloadCacheHit;
    return Run(Step::Process);
  }
  bool ValidateRequest(CommonInfo&) override { return Run(Step::Validate); }
  bool DetectEngine(CommonInfo& info) override {
    // The base step decides the result here, so the step is recorded by hand and a scripted
    // failure of Detect has no effect.
    if (g_script.realDetect) {
      g_script.ran.push_back(Step::Detect);
      return CQDCMDState::DetectEngine(info);
    }
    info.m_nSettingID = 2;
    info.m_nEngineID = 5;
    return Run(Step::Detect);
  }
  bool DetermineCacheID(CommonInfo& info) override {
    // The ids are written before the step passes or fails, and the driver judges them itself: a
    // step that passes with an unusable message-id hash can still get a view refused.
    info.m_strCacheID = g_script.cacheId;
    info.m_strMsgIDHash = g_script.msgHash;
    info.m_strFileNameHash = g_script.fileHash;
    m_nError = g_script.error;  // a passing step may leave its error too
    return Run(Step::CacheId);
  }

 private:
  bool Run(Step step) {
    // Recorded before the outcome is known, so the failing step is the last entry in the list.
    g_script.ran.push_back(step);
    if (g_script.fail != step) return true;
    m_nError = g_script.error;
    return false;
  }
};

std::unique_ptr<CQDCMDState> Scripted(CommonInfo&) { return std::make_unique<ScriptedState>(); }
std::unique_ptr<CQDCMDState> NoState(CommonInfo&) { return nullptr; }

class ProcessCommandStateTest : public quodeck::test::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // The script outlives a single test, so what an earlier one set or recorded has to be cleared.
    g_script = Script{};
    quodeck::extension::SetCMDStateFactory(&Scripted);
  }
  void TearDown() override {
    // Null brings the real factory back; otherwise later tests in this program would still get
    // scripted states.
    quodeck::extension::SetCMDStateFactory(nullptr);
    CommandFixture::TearDown();
  }
  // Drives a request of `command` for a file with extension `extension`.
  bool Drive(LONG command, const char* extension = "doc", const std::string& raw = "Host: qd\r\n") {
    auto& info = NewRequest(command, raw);
    info.m_strFileExtension = extension;
    info.m_strURL = "\\\\srv\\share\\report." + std::string(extension);
    // Job and hit are dropped here; tests that look at them call ProcessCommandState themselves.
    quodeck::extension::RequestDataPtr job;
    bool hit = false;
    return info.ProcessCommandState(job, hit);
  }
};

const std::vector<Step> kAll = {Step::Validate, Step::Detect, Step::CacheId, Step::Preprocess, Step::Process};
// The first `count` steps, at most 5: Upto(2) is Validate, Detect.
std::vector<Step> Upto(std::size_t count) { return {kAll.begin(), kAll.begin() + count}; }

TEST_F(ProcessCommandStateTest, EachStepsFailureGetsItsAnswerAndEndsTheDriver) {
  struct Case {
    const char* name;
    LONG command;
    Step fail;
    std::int32_t error;     // left by the failing step
    const char* extension;
    bool result;
    int answer;             // 0: nothing sent
    std::size_t steps;      // how many steps ran
  };
  // A false result is not always a failure: show, menu and GetFile run all five steps and give
  // false because nothing is left to queue. The banned rows stop after two steps although no step
  // fails, since the driver makes that check itself between Detect and CacheId. Only a CacheId
  // failure passes on the state's error, with 32 in place of 0; a Detect failure gives 65 even
  // when the state left 44.
  const Case cases[] = {
      {"validation answers itself", kCommandViewAttachment, Step::Validate, 58, "doc", false, 0, 1},
      {"no settings set", kCommandViewAttachment, Step::Detect, 0, "doc", false, 65, 2},
      {"no settings set, whatever the state left", kCommandShow, Step::Detect, 44, "doc", false, 65, 2},
      {"banned extension", kCommandViewAttachment, Step::None, 0, "exe", false, 67, 2},
      {"banned in any case", kCommandPrint, Step::None, 0, "EXE", false, 67, 2},
      {"no cache id: the state's error", kCommandViewAttachment, Step::CacheId, 33, "doc", false, 33, 3},
      {"no cache id and no error: 32", kCommandViewAttachment, Step::CacheId, 0, "doc", false, 32, 3},
      {"pre-processing answers itself", kCommandViewAttachment, Step::Preprocess, 43, "doc", false, 0, 4},
      {"processing answers itself", kCommandPrint, Step::Process, 0, "doc", false, 0, 5},
      {"view passes: queued", kCommandViewAttachment, Step::None, 0, "doc", true, 0, 5},
      {"cancel passes: queued", kCommandCancelAttachment, Step::None, 0, "doc", true, 0, 5},
      {"print passes: queued", kCommandPrint, Step::None, 0, "doc", true, 0, 5},
      {"close passes: queued like print", kCommandClose, Step::None, 0, "doc", true, 0, 5},
      {"show has answered on this thread", kCommandShow, Step::None, 0, "doc", false, 0, 5},
      {"menu has answered", kCommandMenu, Step::None, 0, "doc", false, 0, 5},
      {"GetFile has answered", kCommandGetFile, Step::None, 0, "doc", false, 0, 5},
      {"a state for an unknown command", 8, Step::None, 0, "doc", false, 50, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script for each row, as `ran` would otherwise go on growing from the row before.
    g_script = Script{};
    g_script.fail = c.fail;
    g_script.error = c.error;
    EXPECT_EQ(Drive(c.command, c.extension), c.result);
    EXPECT_EQ(Answer(), c.answer);
    EXPECT_EQ(g_script.ran, Upto(c.steps));
  }
}

TEST_F(ProcessCommandStateTest, TheLogNamesABannedExtensionAndItsDocumentAndAQueuedView) {
  EXPECT_FALSE(Drive(kCommandViewAttachment, "exe"));
  EXPECT_TRUE(log_->Contains("CheckBanned abbed the extension exe, FileName: \\\\srv\\share\\report.exe"));
  EXPECT_TRUE(Drive(kCommandCancelAttachment));
  // A queued cancel is logged with the same words as a view.
  EXPECT_TRUE(log_->Contains(" PreProcessViewAttachment succeeded"));
}

TEST_F(ProcessCommandStateTest, TheCriterionDecidesTheSettingsSetBeforeTheBannedCheck) {
  g_script.realDetect = true;
  // Unlinked: 65, and the banned check never sees the request.
  EXPECT_FALSE(Drive(kCommandViewAttachment, "exe", "ZB_CRITERIA: 7\r\n"));
  EXPECT_EQ(Answer(), 65);
  // Has to come before the next request, whose refusal for exe is made by the banned check.
  EXPECT_FALSE(log_->Contains("CheckBanned"));
  // Set 2 bans exe.
  EXPECT_FALSE(Drive(kCommandViewAttachment, "exe", "ZB_CRITERIA: 1\r\n"));
  EXPECT_EQ(Answer(), 67);
  EXPECT_TRUE(Drive(kCommandViewAttachment, "doc", "ZB_CRITERIA: 1\r\n"));
  EXPECT_EQ(Answer(), 0);
}

TEST_F(ProcessCommandStateTest, WithoutASettingsObjectNothingPassesTheBannedCheck) {
  auto& info = NewRequest(kCommandViewAttachment);
  info.m_strFileExtension = "doc";
  // Taken away after the request is built and before it is driven, which is why Drive is not used.
  // Even the harmless "doc" is then refused with 67.
  request_.pSettings = nullptr;
  quodeck::extension::RequestDataPtr job;
  bool hit = false;
  EXPECT_FALSE(info.ProcessCommandState(job, hit));
  EXPECT_EQ(Answer(), 67);
}

TEST_F(ProcessCommandStateTest, NoStateIsAnswered50AndNeverQueued) {
  quodeck::extension::SetCMDStateFactory(&NoState);
  for (const LONG command : {kCommandViewAttachment, kCommandPrint, kCommandClose}) {
    SCOPED_TRACE(command);
    EXPECT_FALSE(Drive(command));
    EXPECT_EQ(Answer(), 50);
    EXPECT_TRUE(log_->Contains(" PreProcessRequest failed to get command"));
  }
  // The real factory makes no state for a number outside 1 to 7.
  quodeck::extension::SetCMDStateFactory(nullptr);
  // Command 8 also gets 50 in the table above, but there a scripted state exists and all five
  // steps run first; here there is no state to run.
  for (const LONG command : {0, 8, -1}) {
    SCOPED_TRACE(command);
    EXPECT_FALSE(Drive(command));
    EXPECT_EQ(Answer(), 50);
  }
}

TEST_F(ProcessCommandStateTest, IdsReachTheRecordOnlyWithOneTo255Characters) {
  struct Case {
    std::size_t length;
    bool copied;
  };
  // Both sides of each limit. An id of 256 characters is not cut to 255: the record's field stays
  // empty.
  const Case cases[] = {{0, false}, {1, true}, {255, true}, {256, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string id(c.length, 'i');
    const std::string expected = c.copied ? id : "";
    // Show goes on whatever its ids are.
    g_script = Script{};
    g_script.cacheId = id;
    g_script.msgHash = id;
    g_script.fileHash = id;
    EXPECT_FALSE(Drive(kCommandShow));
    EXPECT_EQ(g_script.ran, kAll);
    EXPECT_EQ(Answer(), 0);
    EXPECT_EQ(std::string(request_.szCacheID), expected);
    EXPECT_EQ(std::string(request_.szMsgIDHash), expected);
    EXPECT_EQ(std::string(request_.szFileNameHash), expected);

    // A view needs its message-id hash: without one it is answered with the state's error.
    for (const std::int32_t error : {0, 44}) {
      g_script = Script{};
      // No step is set to fail, so CacheId passes and merely leaves this error behind. It counts
      // only if the hash is refused: 44 is then answered as 44 and 0 as 32, while a usable hash
      // gets no error answer.
      g_script.error = error;
      g_script.msgHash = id;
      EXPECT_EQ(Drive(kCommandViewAttachment), c.copied);
      EXPECT_EQ(Answer(), c.copied ? 0 : (error != 0 ? error : 32));
      EXPECT_EQ(g_script.ran, Upto(c.copied ? 5 : 3));
      EXPECT_EQ(std::string(request_.szMsgIDHash), expected);
      // The cache id reaches the record even when the view is refused for its hash.
      EXPECT_EQ(std::string(request_.szCacheID), "cache");
    }
  }
}

TEST_F(ProcessCommandStateTest, TheRetrieveJobAndTheCacheHitComeBackFromProcessing) {
  for (const bool passes : {true, false}) {
    SCOPED_TRACE(passes);
    g_script = Script{};
    if (!passes) g_script.fail = Step::Process;
    auto& info = NewRequest(kCommandViewAttachment);
    quodeck::extension::RequestDataPtr job;
    bool hit = true;  // goes in: the scripted state turns it over
    EXPECT_EQ(info.ProcessCommandState(job, hit), passes);
    // Holds in both rounds: a failing ProcessRequest still hands its job and the turned hit back
    // to the caller.
    EXPECT_EQ(job.Get(), g_job);
    EXPECT_FALSE(hit);
  }
  // A request refused before processing gives nothing back.
  g_script = Script{};
  // ProcessRequest never runs in this case, so the caller's hit stays true and its job stays null.
  g_script.fail = Step::Preprocess;
  auto& info = NewRequest(kCommandViewAttachment);
  quodeck::extension::RequestDataPtr job;
  bool hit = true;
  EXPECT_FALSE(info.ProcessCommandState(job, hit));
  EXPECT_EQ(job, nullptr);
  EXPECT_TRUE(hit);
}

}  // namespace
