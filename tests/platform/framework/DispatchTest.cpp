/*
 * Sends requests through DispatchRequest to a real handler library and checks the result code,
 * what reached the client, and whom the thread runs as. The fixture copies the library into a
 * temporary directory beside the stencils that name it, and a fake control block supplies the
 * script path and the user's token and records headers and body. The HandlerScript travels in the
 * request's user data: it sets what the handler's hooks return and collects the events and the
 * user they saw. Both caches read the fixture's own clock, so idle time passes without waiting.
 */
#include "platform/framework/Dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/framework/ServerContext.h"
#include "platform/framework/ServiceProvider.h"
#include "platform/security/Token.h"
#include "platform/win32/Handle.h"
#include "tests/platform/framework/FakeControlBlock.h"
#include "tests/platform/framework/FakeExtension.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/loadable/IsLoaded.h"
#include "tests/support/loadable/HandlerScript.h"

namespace {

using quodeck::test::IsLoaded;
using platform::framework::CDllCache;
using platform::framework::CRequestHeap;
using platform::framework::CServerContext;
using platform::framework::CServiceProvider;
using platform::framework::CStencilCache;
using platform::framework::DispatchRequest;
using quodeck::test::FakeControlBlock;
using quodeck::test::FakeExtension;
using quodeck::test::HandlerScript;
using namespace std::chrono_literals;

// The caller owns the returned handle and must close it.
HANDLE MakeToken(const char* user) {
  platform::security::TokenInfo info;
  info.user = user;
  info.domain = "QUODECK";
  return platform::security::CreateToken(info);
}

// An empty name means that the thread has no token of its own.
std::string CurrentUser() {
  const auto token = platform::security::CurrentThreadToken();
  return token ? token->Info().user : "";
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stencils and script paths say .dll while the file on disk ends in .so; dispatch maps the
    // one to the other.
    library_ = (dir_ / "qd_test_handlers.so");
    std::filesystem::copy_file(QD_HANDLERS_PATH, library_);
    initLog_ = (dir_ / "init.log");
    ::setenv("QD_TEST_INIT_LOG", initLog_.c_str(), 1);
    block_.token = MakeToken("jsmith");
    Stencil("page.srf", "{{handler qd_test_handlers.dll/Default}}<html>{{Header}}|{{Hello}}|{{Unknown}}</html>");
    UseScript("page.srf");
  }
  void TearDown() override {
    ::unsetenv("QD_TEST_INIT_LOG");
    ::unsetenv("QD_TEST_INIT_REFUSE");
    CloseHandle(block_.token);
  }

  void Stencil(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
  }
  // Takes a bare name as a file in the test's directory; an empty or absolute path goes through
  // unchanged.
  void UseScript(const std::string& path) {
    block_.variables["SCRIPT_TRANSLATED"] = path.empty() || path[0] == '/' ? path : (dir_ / path);
  }

  // Dispatches one request over the control block with `script_` as its handler script.
  HTTP_CODE Dispatch() {
    FrameworkRequest request{};
    request.cbSize = sizeof(request);
    request.dwRequestType = -1;
    CServerContext* context = CServerContext::Create(heap_, &block_.ecb);
    request.pServerContext = context;
    request.pExtension = &extension_;
    request.pUserData = &script_;
    const HTTP_CODE result = DispatchRequest(&request, dlls_, stencils_, &provider_);
    // Whatever the outcome, dispatch must leave no module or handler in the request; one left here
    // would be a reference nobody gives back.
    EXPECT_EQ(request.hInstDll, nullptr);
    EXPECT_EQ(request.pHandler, nullptr);
    // Gives back the reference that Create returned.
    context->Release();
    return result;
  }

  quodeck::test::TempDir dir_{"dispatch"};
  std::string library_;
  std::string initLog_;
  FakeControlBlock block_;
  HandlerScript script_;
  CRequestHeap heap_;
  FakeExtension extension_;
  CServiceProvider provider_;
  // Declared before the two caches, whose clock functions read it. Members are destroyed in
  // reverse order, so the clock outlives both.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
  CDllCache dlls_{CDllCache::kDefaultTimeoutMs, [this] { return now_; }};
  CStencilCache stencils_{CStencilCache::kDefaultCheckIntervalMs, CStencilCache::kDefaultLifespanMs,
                          [this] { return now_; }};
};

TEST_F(DispatchTest, RendersTheStencilsTextAndTagsInOrderAsTheRequestsUser) {
  EXPECT_EQ(Dispatch(), HTTP_SUCCESS);
  EXPECT_STREQ(script_.events, "CheckValidRequest;ValidateAndExchange;tag Header;tag Hello;unknown Unknown;");
  EXPECT_STREQ(script_.user, "jsmith");
  // The request's user applies only while the handler runs; a token left on the thread would carry
  // over to whatever runs there next.
  EXPECT_EQ(CurrentUser(), "");  // the thread runs as itself again
  ASSERT_EQ(block_.headers.size(), 1u);
  EXPECT_EQ(block_.headers[0].status, "200 OK");
  EXPECT_EQ(block_.headers[0].text,
            "Content-Length: 26\r\nContent-Type: text/html\r\nCache-control: no-cache\r\nCache-control: no-store\r\n\r\n");
  // The unknown tag adds nothing, though the handler's events show it was asked. The body is 6 + 6
  // + 1 + 5 + 1 + 7 = 26 bytes, which matches the Content-Length above.
  EXPECT_EQ(block_.written, "<html>header|hello|</html>");

  // The library stays loaded and initialised once across requests.
  block_.headers.clear();
  EXPECT_EQ(Dispatch(), HTTP_SUCCESS);
  // A second initialisation would have added a second line to the log.
  EXPECT_EQ(quodeck::test::ReadFileText(initLog_), "initialized\n");
}

// Each case fails one step later than the one before, and the events must end at that step. In the
// last one the "a" ahead of the failing tag is already rendered, yet nothing is sent: output has
// to be held back until the whole page has succeeded.
TEST_F(DispatchTest, StopsAtTheFirstFailingHookOrTagAndSendsNothing) {
  Stencil("fail.srf", "{{handler qd_test_handlers.dll/Default}}a{{Fail}}b{{Hello}}");
  struct Case {
    const char* stencil;
    HTTP_CODE check;
    HTTP_CODE validate;
    HTTP_CODE result;
    const char* events;
  } cases[] = {
      {"page.srf", MakeHttpCode(403, 0), HTTP_SUCCESS, MakeHttpCode(403, 0), "CheckValidRequest;"},
      {"page.srf", HTTP_SUCCESS, MakeHttpCode(500, 0), MakeHttpCode(500, 0), "CheckValidRequest;ValidateAndExchange;"},
      {"fail.srf", HTTP_SUCCESS, HTTP_SUCCESS, HTTP_FAIL, "CheckValidRequest;ValidateAndExchange;tag Fail;"},
  };
  for (const Case& c : cases) {
    // A fresh script drops the events and results of the case before.
    script_ = HandlerScript{};
    script_.checkResult = c.check;
    script_.validateResult = c.validate;
    UseScript(c.stencil);
    EXPECT_EQ(Dispatch(), c.result) << c.events;
    EXPECT_STREQ(script_.events, c.events);
    EXPECT_TRUE(block_.headers.empty()) << c.events;
    EXPECT_EQ(block_.written, "") << c.events;
    EXPECT_EQ(CurrentUser(), "");
  }
}

// HTTP_FAIL_NO_PROCESS tells the caller that the answer is already dealt with. The handler's page
// goes out under a 500 status, with its 19 bytes counted and without the cache headers of a
// successful page.
TEST_F(DispatchTest, SendsTheHandlersOwnFailurePageAsItStands) {
  script_.writeFailurePage = true;
  EXPECT_EQ(Dispatch(), HTTP_FAIL_NO_PROCESS);
  EXPECT_STREQ(script_.events, "CheckValidRequest;ValidateAndExchange;");
  ASSERT_EQ(block_.headers.size(), 1u);
  EXPECT_EQ(block_.headers[0].status, "500 Internal Server Error");
  EXPECT_EQ(block_.headers[0].text, "Content-Length: 19\r\nContent-Type: text/html\r\n\r\n");
  EXPECT_EQ(block_.written, "<p>failure page</p>");

  // A client gone before the page could go: nothing more to send either.
  script_ = HandlerScript{};
  block_.headers.clear();
  block_.failWrites = true;
  // The new script asks for no failure page, so here the same code comes from the failed write
  // alone.
  EXPECT_EQ(Dispatch(), HTTP_FAIL_NO_PROCESS);
}

// With no stencil there are no tags to call and no body, but a header is still sent.
TEST_F(DispatchTest, RunsTheDefaultHandlerOfALibraryNamedByTheScriptPath) {
  UseScript("qd_test_handlers.dll");
  EXPECT_EQ(Dispatch(), HTTP_SUCCESS);
  EXPECT_STREQ(script_.events, "CheckValidRequest;ValidateAndExchange;");
  ASSERT_EQ(block_.headers.size(), 1u);
  EXPECT_EQ(block_.written, "");
}

// The thread already runs as "conversion" when the request arrives. Dispatch must put that token
// back, not just drop the request's own, both after a success and when it cannot impersonate the
// user.
TEST_F(DispatchTest, RestoresTheThreadsEarlierIdentityAndNeverRunsAsTheProcess) {
  HANDLE own = MakeToken("conversion");
  ASSERT_TRUE(SetThreadToken(nullptr, own));
  EXPECT_EQ(Dispatch(), HTTP_SUCCESS);
  EXPECT_STREQ(script_.user, "jsmith");
  EXPECT_EQ(CurrentUser(), "conversion");

  // Without the request's token the handler does not run.
  script_ = HandlerScript{};
  CloseHandle(block_.token);
  // Keeps TearDown from closing the same handle a second time.
  block_.token = nullptr;
  EXPECT_EQ(Dispatch(), MakeHttpCode(500, SUBERR_IMPERSONATION));
  EXPECT_STREQ(script_.events, "");
  EXPECT_EQ(CurrentUser(), "conversion");
  // Later tests run on this thread and expect it to have no token.
  RevertToSelf();
  CloseHandle(own);
}

TEST_F(DispatchTest, AnswersWhatCannotBeDispatchedWithTheFrameworksCodes) {
  Stencil("broken.srf", "<html>{{Hello}}</html>");
  Stencil("elsewhere.srf", "{{handler missing.dll/Default}}");
  Stencil("other.srf", "{{handler qd_test_handlers.dll/Other}}");
  struct Case {
    std::string script;
    HTTP_CODE result;
  } cases[] = {
      {"absent.srf", HTTP_NOT_FOUND},
      {"relative/page.srf", HTTP_NOT_FOUND},
      {"/", HTTP_NOT_FOUND},
      {(dir_ / "page.txt"), HTTP_NOT_FOUND},
      {"broken.srf", MakeHttpCode(500, SUBERR_BAD_STENCIL)},
      {"elsewhere.srf", MakeHttpCode(500, SUBERR_LOAD_LIBRARY)},
      {"missing.dll", MakeHttpCode(500, SUBERR_LOAD_LIBRARY)},
      {"other.srf", MakeHttpCode(500, SUBERR_NO_HANDLER)},
  };
  for (const Case& c : cases) {
    // UseScript would turn "relative/page.srf" into an absolute path, so the variable is set
    // directly: only names without a slash are placed in the test's directory.
    block_.variables["SCRIPT_TRANSLATED"] = c.script[0] == '/' || c.script.find('/') != std::string::npos
                                                ? c.script
                                                : (dir_ / c.script);
    EXPECT_EQ(Dispatch(), c.result) << c.script;
    EXPECT_STREQ(script_.events, "") << c.script;
  }
  EXPECT_TRUE(block_.headers.empty());

  // A request that is all zeros has no server context and gets the same answer as a null request.
  FrameworkRequest empty{};
  EXPECT_EQ(DispatchRequest(&empty, dlls_, stencils_, &provider_), MakeHttpCode(500, SUBERR_SYSTEM_OBJECT));
  EXPECT_EQ(DispatchRequest(nullptr, dlls_, stencils_, &provider_), MakeHttpCode(500, SUBERR_SYSTEM_OBJECT));
}

TEST_F(DispatchTest, ALibraryThatRefusesToStartIsUnloadedAgain) {
  ::setenv("QD_TEST_INIT_REFUSE", "1", 1);
  EXPECT_EQ(Dispatch(), MakeHttpCode(500, SUBERR_LOAD_LIBRARY));
  EXPECT_FALSE(IsLoaded(library_));
  ::unsetenv("QD_TEST_INIT_REFUSE");
  // The refusal is not remembered: the next request loads the library again, and the log gains one
  // line for each attempt.
  EXPECT_EQ(Dispatch(), HTTP_SUCCESS);
  EXPECT_EQ(quodeck::test::ReadFileText(initLog_), "initialized\ninitialized\n");
}

TEST_F(DispatchTest, UnloadsTheLibraryAfterItsIdleTime) {
  EXPECT_EQ(Dispatch(), HTTP_SUCCESS);
  EXPECT_TRUE(IsLoaded(library_));
  // One millisecond short of the timeout the library stays. The next millisecond makes the idle
  // time equal to the timeout, which is enough to unload it.
  now_ += std::chrono::milliseconds(CDllCache::kDefaultTimeoutMs - 1);
  dlls_.Sweep();
  EXPECT_TRUE(IsLoaded(library_));
  now_ += 1ms;
  dlls_.Sweep();
  EXPECT_FALSE(IsLoaded(library_));
}

}  // namespace
