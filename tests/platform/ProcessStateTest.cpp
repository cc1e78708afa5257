// Two modules, each with its own static copy of the platform layers and loaded with RTLD_LOCAL
// as the deliverables are, share the state Windows keeps once per process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/com/ClassFactory.h"
#include "platform/com/ErrorInfo.h"
#include "platform/eventlog/EventLog.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"
#include "tests/support/statemodule/LoadStateModule.h"
#include "tests/support/statemodule/StateModule.h"

namespace {

using quodeck::test::StateModule;

StateModule Load(const char* path) { return quodeck::test::LoadStateModule(path); }

std::string ThreadUser(const StateModule& module) {
  char user[64] = "";
  return module.threadUser(user, sizeof user) ? user : "(none)";
}

class ProcessState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = Load(QD_STATE_MODULE_A);
    b_ = Load(QD_STATE_MODULE_B);
  }
  void SetUp() override {
    ASSERT_NE(a_.createToken, nullptr);
    ASSERT_NE(b_.createToken, nullptr);
  }
  void TearDown() override { RevertToSelf(); }

  static StateModule a_;
  static StateModule b_;
};
StateModule ProcessState::a_;
StateModule ProcessState::b_;

TEST_F(ProcessState, ThreadTokenSetInOneModuleIsTheCurrentTokenInTheOther) {
  HANDLE token = a_.createToken("alice", "S-1-5-21-7-7-7-1001");
  ASSERT_NE(token, nullptr);
  ASSERT_TRUE(a_.setThreadToken(token));
  EXPECT_EQ(ThreadUser(b_), "alice");
  std::shared_ptr<platform::security::Token> here = platform::security::CurrentThreadToken();
  ASSERT_NE(here, nullptr);  // the test binary is a module too
  EXPECT_EQ(here->Info().user, "alice");

  // Still one slot per thread: another thread runs as itself in every module.
  std::string elsewhere;
  std::thread([&] { elsewhere = ThreadUser(b_); }).join();
  EXPECT_EQ(elsewhere, "(none)");

  ASSERT_TRUE(b_.revertToSelf());
  EXPECT_EQ(ThreadUser(a_), "(none)");
  EXPECT_TRUE(a_.closeHandle(token));
}

TEST_F(ProcessState, ProcessTokenAndAccountNamesAreTheProcesssOwn) {
  platform::security::TokenInfo info;
  info.user = "svc-quodeck";
  info.domain = "QUODECK";
  ASSERT_TRUE(platform::security::Sid::Parse("S-1-5-21-7-7-7-1105", info.userSid));
  platform::security::SetProcessToken(std::make_shared<platform::security::Token>(info, false));
  char user[64] = "";
  ASSERT_TRUE(b_.processUser(user, sizeof user));
  EXPECT_STREQ(user, "svc-quodeck");
  platform::security::SetProcessToken(nullptr);

  // An account a token was made for in one module has a name in the other.
  HANDLE token = a_.createToken("bob", "S-1-5-21-7-7-7-1002");
  ASSERT_NE(token, nullptr);
  char name[64] = "";
  ASSERT_TRUE(b_.lookupAccount("S-1-5-21-7-7-7-1002", name, sizeof name));
  EXPECT_STREQ(name, "bob");
  EXPECT_TRUE(b_.closeHandle(token));
}

TEST_F(ProcessState, HandleOpenedInOneModuleClosesInTheOther) {
  const std::size_t open = platform::win32::OpenHandleCount();
  HANDLE token = a_.createToken("carol", "S-1-5-21-7-7-7-1003");
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(platform::win32::OpenHandleCount(), open + 1);
  ASSERT_TRUE(b_.closeHandle(token));
  EXPECT_FALSE(a_.closeHandle(token));  // closed for every module
  EXPECT_EQ(b_.getLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(platform::win32::OpenHandleCount(), open);
}

TEST_F(ProcessState, LastErrorSetInOneModuleIsReadInTheOther) {
  a_.setLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(b_.getLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(a_.getLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Per thread, as ever.
  DWORD elsewhere = 1;
  std::thread([&] { elsewhere = b_.getLastError(); }).join();
  EXPECT_EQ(elsewhere, 0u);
}

TEST_F(ProcessState, EventWrittenThroughAModuleReachesTheSinkTheTestInstalled) {
  platform::eventlog::ScopedRecordingSink sink;
  HANDLE token = b_.createToken("dave", "S-1-5-21-7-7-7-1004");
  ASSERT_TRUE(b_.setThreadToken(token));
  ASSERT_TRUE(a_.reportEvent("Zorbane Quodeck", 0x40000010, "started"));
  ASSERT_TRUE(a_.revertToSelf());
  ASSERT_EQ(sink->Records().size(), 1u);
  const platform::eventlog::EventRecord record = sink->Records()[0];
  EXPECT_EQ(record.source, "Zorbane Quodeck");
  EXPECT_EQ(record.eventId, 0x40000010u);
  EXPECT_EQ(record.strings, std::vector<std::string>{"started"});
  EXPECT_EQ(record.account, "QUODECK\\dave");  // the writer is the token another module set
  EXPECT_TRUE(b_.closeHandle(token));
}

TEST_F(ProcessState, ComApartmentOfAThreadIsSharedByEveryModule) {
  ASSERT_EQ(a_.coInitialize(platform::com::COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(b_.coInitialize(platform::com::COINIT_MULTITHREADED), S_FALSE);
  EXPECT_EQ(b_.coInitialize(platform::com::COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  b_.coUninitialize();
  a_.coUninitialize();
  EXPECT_EQ(platform::com::CoInitializeEx(nullptr, platform::com::COINIT_APARTMENTTHREADED), S_OK);
  platform::com::CoUninitialize();
}

TEST_F(ProcessState, EverythingElseStaysPerModule) {
  // Fault injection is module state: a failure injected into one module leaves the other alone.
  HANDLE token = a_.createToken("erin", "S-1-5-21-7-7-7-1005");
  a_.failSetThreadToken(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(a_.setThreadToken(token));
  EXPECT_EQ(a_.getLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(b_.setThreadToken(token));
  EXPECT_TRUE(SetThreadToken(nullptr, token));
  a_.failSetThreadToken(0);
  EXPECT_TRUE(a_.revertToSelf());
  EXPECT_TRUE(a_.closeHandle(token));
}

TEST_F(ProcessState, ErrorObjectSetInOneModuleIsTakenOnceInAnotherOnTheSameThread) {
  char text[128] = "";
  a_.reportError("the engine failed");
  // Another thread has a slot of its own, empty whichever module looks.
  HRESULT elsewhere = E_FAIL;
  std::thread([&] {
    char theirs[16] = "";
    elsewhere = b_.takeErrorDescription(theirs, sizeof theirs);
  }).join();
  EXPECT_EQ(elsewhere, S_FALSE);

  ASSERT_EQ(b_.takeErrorDescription(text, sizeof text), S_OK);
  EXPECT_STREQ(text, "the engine failed");
  // Taking it emptied the one slot every module reads.
  EXPECT_EQ(a_.takeErrorDescription(text, sizeof text), S_FALSE);
  platform::com::ComPtr<platform::com::IErrorInfo> here;
  EXPECT_EQ(platform::com::GetErrorInfo(0, here.Put()), S_FALSE);
  EXPECT_FALSE(here);

  // The test binary is a module too: what it takes was made by module A's copy of the layer.
  b_.reportError("second");
  a_.reportError("third");  // replaces (and releases) B's object
  ASSERT_EQ(platform::com::GetErrorInfo(0, here.Put()), S_OK);
  platform::com::Bstr description;
  platform::com::Bstr source;
  platform::com::Guid guid;
  ASSERT_EQ(here->GetDescription(&description), S_OK);
  ASSERT_EQ(here->GetSource(&source), S_OK);
  ASSERT_EQ(here->GetGUID(&guid), S_OK);
  EXPECT_EQ(description, std::u16string(u"third"));
  EXPECT_EQ(source, std::u16string(u"StateModule"));
  EXPECT_EQ(platform::com::GuidText(guid), "{ABD1E375-8939-4FA5-BA09-00E8DED02A58}");
}

TEST_F(ProcessState, ErrorObjectMadeByAModuleIsReleasedWhenItsThreadExits) {
  // Left behind on purpose: the leak checker of the sanitizer build fails the run if the slot
  // does not release module A's object at thread exit.
  std::thread([&] { a_.reportError("left behind"); }).join();
  char text[16] = "";
  EXPECT_EQ(b_.takeErrorDescription(text, sizeof text), S_FALSE);
}

}  // namespace
