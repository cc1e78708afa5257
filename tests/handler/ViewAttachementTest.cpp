// One view of the conversion session (DoViewAttachment): the copy step's outcomes, the page
// and its URL, the downloaded source kept or deleted, the engine running as the user with the
// user's token back on the thread on every path, enciphered output with no plain copy left
// behind, and parallel views of one name in folders of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "abi/IConversionEngine.h"
#include "common/CCryptRandom.h"
#include "common/TextHelpers.h"
#include "common/ThreadUser.h"
#include "extension/commands/RequestEnds.h"
#include "platform/eventlog/EventLog.h"
#include "platform/security/Token.h"
#include "platform/win32/Handle.h"
#include "tests/platform/framework/FakeExtension.h"
#include "tests/support/handlerfixtures/SessionFixture.h"
#include "tests/support/logging/LogCapture.h"

namespace quodeck::test {
namespace {

namespace fs = std::filesystem;

const std::string kAttachShowBase = "http://mail.quodeck.test/X-Quodeck/cmd/show/file/CID-77/";

std::string Enciphered(std::string text) {
  CCryptRandom crypt;
  EXPECT_EQ(crypt.ImportFileKey(kFileKey), 0u);
  DWORD length = static_cast<DWORD>(text.size());
  EXPECT_EQ(crypt.Encrypt(text.data(), text.data(), length, true), 0u);
  return text;
}

// Files below `folder` whose name says they are a plain work copy: "uf" copies and Sub_ folders.
std::vector<std::string> PlainCopies(const fs::path& folder) {
  std::vector<std::string> found;
  for (const std::string& entry : TreeListing(folder)) {
    const std::string name = fs::path(entry).filename().string();
    if (name.rfind("Sub_", 0) == 0 || name.find("uf.") != std::string::npos) found.push_back(entry);
  }
  return found;
}

// The calling thread impersonates QUODECK\alice while it lives.
class AsAlice {
 public:
  AsAlice() {
    platform::security::TokenInfo alice;
    alice.user = "alice";
    alice.domain = "QUODECK";
    EXPECT_TRUE(platform::security::Sid::Parse("S-1-5-21-1-2-3-1001", alice.userSid));
    token_ = platform::security::CreateToken(alice);
    EXPECT_TRUE(SetThreadToken(nullptr, token_));
  }
  ~AsAlice() {
    RevertToSelf();
    CloseHandle(token_);
  }

 private:
  HANDLE token_ = nullptr;
};

std::string ThreadUser() {
  std::string user, domain, sid;
  GetThreadUser(user, domain, sid);
  return ComposeLogonUser(domain, user);
}

class ViewAttachementTest : public SessionFixture {};

TEST_F(ViewAttachementTest, TheCopyStepsOutcomeEndsTheViewBeforeAnythingIsTouched) {
  const std::string source = Download("report.txt");
  struct Case {
    const char* label;
    bool context;
    bool canceled;
    LONG retrievalError;
    bool emptyPath;
    int result;
  };
  const Case cases[] = {
      {"no context", false, false, 0, false, 13},
      {"canceled", true, true, 0, false, 36},
      {"retrieval failed", true, false, 40, false, 40},
      {"no file", true, false, 0, true, 35},
  };
  for (const Case& c : cases) {
    LogCapture log;
    context_ = QuodeckContext::Create();
    context_->localFilePath = c.emptyPath ? "" : source;
    context_->retrievalError = c.retrievalError;
    if (c.canceled) {
      ASSERT_TRUE(quodeck::extension::CancelRunning(*context_->status));
    }
    auto session = MakeSession();
    if (!c.context) session->SetContext(nullptr);
    std::string page;
    EXPECT_EQ(session->DoViewAttachment(page), c.result) << c.label;
    EXPECT_TRUE(fs::exists(source)) << c.label;
    EXPECT_FALSE(fs::exists(MessageFolder())) << c.label;
  }
}

TEST_F(ViewAttachementTest, AViewConvertsAsTheUserAndAnswersThePagesUrl) {
  const std::string source = Download("my report.docx", "Quarterly figures\n");
  SetQuery("cmd=viewattachment&1tig62=2");
  auto session = MakeSession();
  std::string page;
  {
    AsAlice alice;
    LogCapture log;
    ASSERT_EQ(session->DoViewAttachment(page), 0) << log.Text();
    EXPECT_EQ(ThreadUser(), "QUODECK\\alice");
  }
  EXPECT_EQ(page, MessageFolder() + "my_report/my_report.htm");
  EXPECT_EQ(session->OutputPagePath(), page);
  EXPECT_EQ(session->GetResult(), kAttachShowBase + "my_report/my_report.htm");
  EXPECT_EQ(session->ProductUrl(), "http://mail.quodeck.test/X-Quodeck");
  EXPECT_EQ(session->ConversionType(), 2);
  EXPECT_EQ(ReadWhole(page), EngineScript{}.page);
  EXPECT_FALSE(fs::exists(source)) << "the download is deleted after the view";

  const std::vector<EngineCall> converts = CallsOf(scripted_.Calls(), "Convert");
  ASSERT_EQ(converts.size(), 1u);
  EXPECT_EQ(converts[0].source, source);
  EXPECT_EQ(converts[0].output, page);
  EXPECT_EQ(converts[0].user, "QUODECK\\alice");
}

// The source stays when the request asks for it, when it was not downloaded for this view
// (a cache's file), and only then; a failed conversion deletes it as well.
TEST_F(ViewAttachementTest, TheDownloadIsDeletedUnlessKept) {
  struct Case {
    const char* label;
    std::string query;
    bool given;
    bool fail;
    bool kept;
  };
  const Case cases[] = {
      {"plain view", "cmd=viewattachment", false, false, false},
      {"failed view", "cmd=viewattachment", false, true, false},
      {"kept by 23KX7ye4a3=1", "cmd=viewattachment&23KX7ye4a3=1", false, true, true},
      {"23KX7ye4a3=2", "cmd=viewattachment&23KX7ye4a3=2", false, false, false},
      {"a cache's file", "cmd=viewattachment", true, false, true},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EngineScript script;
    if (c.fail) {
      script.mode = EngineScript::Mode::kFail;
      script.failure = EngineErrorHresult(9);
    }
    scripted_.SetScript(script);
    SetQuery(c.query);
    const std::string source = Download("doc.txt");
    context_->localFileGiven = c.given;
    auto session = MakeSession(0, kSetNoFallback);
    std::string page;
    EXPECT_EQ(session->DoViewAttachment(page) == 0, !c.fail) << c.label << log.Text();
    EXPECT_EQ(fs::exists(source), c.kept) << c.label;
  }
}

// Whatever happens after the copy step, the engine ran as the user and the user's token is
// back on the thread when the view returns.
TEST_F(ViewAttachementTest, TheUsersTokenIsBackOnEveryPath) {
  struct Case {
    const char* label;
    LONG set;
    bool engineFails;
    bool encryptionFails;
    bool decryptionFails;
    std::string event;  // what the error event starts with; empty: no event
  };
  const Case cases[] = {
      {"success", kSetPlain, false, false, false, ""},
      {"engine failure", kSetNoFallback, true, false, false, ""},
      {"encryption failure", kSetEnciphered, false, true, false, "Encryption failure for " + MessageFolder()},
      {"decryption failure", kSetEnciphered, false, false, true,
       "Decryption failure for " + (tree_.Var() / "Download" / "a-folder.txt").string() + " QS: cmd=view&szSdfhbsd=*****"},
  };
  SetQuery("cmd=view&szSdfhbsd=proof");
  for (const Case& c : cases) {
    LogCapture log;
    platform::eventlog::ScopedRecordingSink events;
    EngineScript script;
    script.hold = c.encryptionFails;
    if (c.engineFails) {
      script.mode = EngineScript::Mode::kFail;
      script.failure = E_FAIL;
    }
    scripted_.SetScript(script);
    std::string source = Download("doc.txt", Enciphered("text"));
    if (c.decryptionFails) {
      source = (tree_.Var() / "Download" / "a-folder.txt").string();
      fs::create_directories(source);
      context_->localFilePath = source;
    }
    auto session = MakeSession(0, c.set);
    std::string page;
    int result = 0;
    {
      AsAlice alice;
      std::thread injector;
      if (c.encryptionFails) {
        // While the engine holds, a file whose name leaves no room for a temporary file beside
        // it lands in the output folder: enciphering it in place fails.
        injector = std::thread([&] {
          ASSERT_TRUE(scripted_.WaitHeld(1));
          const std::vector<EngineCall> converts = CallsOf(scripted_.Calls(), "Convert");
          ASSERT_FALSE(converts.empty());
          WriteWhole(fs::path(converts.back().output).parent_path() / std::string(250, 'x'), "page");
          scripted_.Release();
        });
      }
      result = session->DoViewAttachment(page);
      if (injector.joinable()) injector.join();
      EXPECT_EQ(ThreadUser(), "QUODECK\\alice") << c.label;
    }
    EXPECT_EQ(result == 0, !c.engineFails && !c.encryptionFails && !c.decryptionFails) << c.label << log.Text();
    for (const EngineCall& call : CallsOf(scripted_.Calls(), "Convert")) {
      EXPECT_EQ(call.user, "QUODECK\\alice") << c.label;
    }
    EXPECT_TRUE(PlainCopies(tree_.Var()).empty()) << c.label;
    std::vector<std::string> errors;
    for (const platform::eventlog::EventRecord& record : events->Records()) {
      if (record.type == EVENTLOG_ERROR_TYPE && !record.strings.empty()) errors.push_back(record.strings[0]);
    }
    if (c.event.empty()) {
      EXPECT_TRUE(errors.empty()) << c.label;
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.label;
      EXPECT_EQ(errors[0].rfind(c.event, 0), 0u) << errors[0];
      EXPECT_NE(errors[0].find(" mailbox QUODECK\\alice HR "), std::string::npos) << errors[0];
      EXPECT_EQ(errors[0].find("proof"), std::string::npos) << "the password proof never reaches an event";
    }
    scripted_.Hold();
  }
}

// Cached files kept enciphered: the engine reads a deciphered copy of the source, the pages are
// stored as RC4 of what the engine wrote, and no deciphered copy survives.
TEST_F(ViewAttachementTest, EncipheredViewsStoreRc4OfThePages) {
  const std::string source = Download("doc.txt", Enciphered("secret text"));
  context_->localFileGiven = true;
  LogCapture log;
  log.CaptureEvents();
  auto session = MakeSession(0, kSetEnciphered);
  std::string page;
  ASSERT_EQ(session->DoViewAttachment(page), 0) << log.Text();
  EXPECT_EQ(ReadWhole(page), Enciphered(EngineScript{}.page));
  EXPECT_EQ(ReadWhole(source), Enciphered("secret text")) << "the source stays enciphered";
  const std::vector<EngineCall> converts = CallsOf(scripted_.Calls(), "Convert");
  ASSERT_EQ(converts.size(), 1u);
  EXPECT_EQ(converts[0].source, (tree_.Var() / "Download" / "docuf.txt").string());
  EXPECT_TRUE(PlainCopies(tree_.Var()).empty());
  EXPECT_TRUE(log.Contains("Encryption of folder " + MessageFolder() + "doc/ succeeded"));
}

// A view into an existing enciphered folder works on a deciphered Sub_ copy, brings the pages
// back enciphered and removes the copy; a failed run removes it too.
TEST_F(ViewAttachementTest, AViewIntoAnExistingEncipheredFolderLeavesNoWorkCopy) {
  const fs::path folder = fs::path(MessageFolder()) / "doc";
  fs::create_directories(folder);
  WriteWhole(folder / "Page_1.htm", Enciphered("page one"));
  WriteWhole(folder / "doc.txt", Enciphered("source"));
  context_->localFilePath = (folder / "doc.txt").string();
  context_->localFileGiven = true;
  std::string url = "https://mail.quodeck.test/X-Quodeck/cmd/show/file/CID-77/doc/Page_1.htm";
  Encode64(url);
  for (const bool fail : {false, true}) {
    LogCapture log;
    EngineScript script;
    if (fail) {
      script.mode = EngineScript::Mode::kFail;
      script.failure = E_FAIL;
    }
    scripted_.SetScript(script);
    // Text conversion of a PDF: engine 0 converts for engine 2.
    SetQuery("cmd=viewattachment&1tig62=1&T354r324e23=2&44R56FZ234gQe=1&WR340U1=" + url);
    params_.m_bExistingFolder = true;
    auto session = MakeSession(2, kSetEnciphered);
    std::string page;
    const int result = session->DoViewAttachment(page);
    EXPECT_EQ(result == 0, !fail) << log.Text();
    EXPECT_EQ(page, folder.string() + "/Page_2.htm");
    EXPECT_TRUE(PlainCopies(tree_.Var()).empty()) << fail;
    EXPECT_EQ(ReadWhole(folder / "Page_1.htm"), Enciphered("page one"));
    if (!fail) {
      EXPECT_EQ(ReadWhole(folder / "Page_2.htm"), Enciphered(EngineScript{}.page));
      const std::vector<EngineCall> converts = CallsOf(scripted_.Calls(), "Convert");
      ASSERT_FALSE(converts.empty());
      EXPECT_EQ(fs::path(converts.back().output).parent_path().filename().string().rfind("Sub_", 0), 0u);
      EXPECT_EQ(fs::path(converts.back().output).parent_path().parent_path(), folder);
    }
  }
}

TEST_F(ViewAttachementTest, ParallelViewsOfOneNameGetFoldersOfTheirOwn) {
  constexpr int kViews = 8;
  LogCapture log;
  std::vector<std::string> pages(kViews);
  std::vector<int> results(kViews, -1);
  std::vector<QuodeckContextRef> contexts;
  for (int i = 0; i < kViews; ++i) {
    const fs::path file = tree_.Var() / "Download" / std::to_string(i) / "Same name.txt";
    fs::create_directories(file.parent_path());
    WriteWhole(file, "text " + std::to_string(i));
    QuodeckContextRef context = QuodeckContext::Create();
    context->localFilePath = file.string();
    context->settingsSetId = kSetPlain;
    contexts.push_back(context);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kViews; ++i) {
    threads.emplace_back([&, i] {
      Session session(&params_, settings_.get());
      session.SetContext(contexts[i].Get());
      session.SetRequestInfo(&request_);
      session.SetEngine(0, kSetPlain);
      session.SetMsgIdHash(kMessageHash);
      results[i] = session.DoViewAttachment(pages[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> folders;
  for (int i = 0; i < kViews; ++i) {
    EXPECT_EQ(results[i], 0) << i;
    EXPECT_EQ(ReadWhole(pages[i]), EngineScript{}.page);
    folders.insert(fs::path(pages[i]).parent_path().string());
  }
  EXPECT_EQ(folders.size(), static_cast<std::size_t>(kViews));
}

// Close takes the secure id off the list of the context's user, else of the request's logon
// user; without a user hash it contacts nobody.
TEST_F(ViewAttachementTest, CloseTakesTheSecureIdOffTheUsersList) {
  FakeSecurityCache security;
  FakeProvider provider(&security);
  FakeExtension extension(&provider);
  request_.base.pExtension = &extension;
  params_.m_strLogonUser = "QUODECK\\bob";
  struct Case {
    const char* label;
    bool context;
    const char* userHash;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"the context's user", true, "u-hash", {"u-hash|QUODECK\\alice|CID-77"}},
      {"the logon user", false, "u-hash", {"u-hash|QUODECK\\bob|CID-77"}},
      {"no user hash", true, "", {}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    security.removed.clear();
    auto session = MakeSession();
    if (!c.context) session->SetContext(nullptr);
    session->SetUserHash(c.userHash);
    EXPECT_TRUE(session->CloseAttach(&request_)) << c.label;
    EXPECT_EQ(security.removed, c.removed) << c.label;
  }
  request_.base.pExtension = nullptr;
}

}  // namespace
}  // namespace quodeck::test
