// The cancel command on a started extension: it names the conversion by the view's own cache id
// and marks only the requester's own one; every cancel that passes its checks closes the window.
#include "extension/commands/CQDCMDStateCancel.h"

#include <string>

#include <gtest/gtest.h>

#include "extension/commands/CQDCMDStateView.h"
#include "extension/commands/RequestEnds.h"
#include "platform/config/PlatformConfig.h"
#include "tests/extension/commands/StatesFixture.h"
#include "tests/support/extensionfixtures/ViewFixture.h"
#include "tests/support/slapd/SampleDirectory.h"

namespace {

using quodeck::test::B64;
using quodeck::test::kStateAlice;
using quodeck::test::kStateBob;
using quodeck::test::ViewRequest;

// A share document on a server the OWA configuration allows.
const std::string kDocument = "tt=unc&URL=" + B64("file://docs.quodeck.test/share/docs/report.txt") + "&fn=report.txt";

class CancelStateTest : public quodeck::test::StatesFixture {
 protected:
  void SetUp() override {
    StartExtension(true);
    if (HasFatalFailure()) return;
    settings_->m_strDnsHostName = quodeck::test::sample::kOwaServer;
    settings_->m_strDnsFullName = "mail01.quodeck.test";
    settings_->m_OWAConfig.InitProperties();
    ASSERT_EQ(settings_->ReadOWAAD(), S_OK);
    // The configuration read, the share's server is one it allows.
    settings_->m_OWAConfig.m_vecRemoteDocumentsAllowedServers.push_back("docs.quodeck.test");
  }
  void TearDown() override {
    StatesFixture::TearDown();
    platform::config::Reload();
  }

  // The cache id the view computes for `query` of `user`, through the view's own steps.
  std::string ViewCacheId(const char* user, const std::string& query) {
    auto view = Request(kCommandViewAttachment, user, "cmd=viewattachment&" + query);
    quodeck::extension::CQDCMDStateView state;
    EXPECT_TRUE(state.ValidateRequest(*view->info));
    EXPECT_TRUE(state.DetectEngine(*view->info));
    EXPECT_TRUE(state.DetermineCacheID(*view->info));
    EXPECT_FALSE(view->info->m_strCacheID.empty());
    return view->info->m_strCacheID;
  }
  // A view of `user` converting under `id`, as its intake entered it in the map of commands.
  QuodeckContextRef Converting(const char* user, const std::string& id) {
    QuodeckContextRef context = QuodeckContext::Create();
    context->userName = user;
    context->requestUrl = "/owa/X-Quodeck/";
    EXPECT_TRUE(Extension().Commands().Insert(id, context.Get()));
    return context;
  }
  // Alice's cancel of `query` (or bob's): the driver's result, and the answer.
  int Cancel(const char* user, const std::string& query, bool& queued) {
    auto cancel = Request(kCommandCancelAttachment, user, "cmd=cancelattachment&" + query);
    queued = Drive(*cancel);
    return Answer(*cancel);
  }
};

TEST_F(CancelStateTest, OnlyTheRequestersOwnConvertingViewIsCanceledAndEveryCancelClosesTheWindow) {
  const std::string id = ViewCacheId(kStateAlice, kDocument);
  QuodeckContextRef alices = Converting(kStateAlice, id);
  bool queued = true;

  // Bob's identical cancel names the same conversion: it is not his.
  EXPECT_EQ(Cancel(kStateBob, kDocument, queued), 42);
  EXPECT_FALSE(queued);
  EXPECT_EQ(alices->Status(), ContextStatus::Running);

  // Alice's cancel, by another spelling of her logon name.
  EXPECT_EQ(Cancel("quodeck\\ALICE", kDocument, queued), 42);
  EXPECT_FALSE(queued);
  EXPECT_EQ(alices->Status(), ContextStatus::Canceled);

  // Again: nothing more to do, the same answer.
  EXPECT_EQ(Cancel(kStateAlice, kDocument, queued), 42);
  EXPECT_EQ(alices->Status(), ContextStatus::Canceled);
  EXPECT_TRUE(log_->Contains("CQDCMDStateCancel::ProcessRequest found request status 1"));
}

TEST_F(CancelStateTest, ACancelThatNamesNoConversionOfTheRequesterMarksNothing) {
  const std::string id = ViewCacheId(kStateAlice, kDocument);
  struct Case {
    const char* name;
    std::string query;
    int error;
  };
  const Case cases[] = {
      {"another document", "tt=unc&URL=" + B64("file://docs.quodeck.test/share/docs/other.txt") + "&fn=other.txt", 42},
      // The high-speed list refuses docx in this settings set: no cache id, nothing marked.
      {"no cache id", "tt=unc&URL=" + B64("file://docs.quodeck.test/share/docs/report.docx") + "&fn=report.docx", 42},
      {"a file name without an extension", "tt=unc&URL=" + B64("file://docs.quodeck.test/share/docs/report") +
                                               "&fn=report", 32},
      {"an empty parameter", kDocument + "&mid=", 32},
      {"an unknown download type", "tt=ftp&URL=" + B64("file://docs.quodeck.test/share/docs/report.txt") +
                                       "&fn=report.txt", 32},
      {"a server the configuration blocks", "tt=unc&URL=" + B64("file://blocked.quodeck.test/share/report.txt") +
                                                "&fn=report.txt", 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuodeckContextRef alices = Converting(kStateAlice, id);
    bool queued = true;
    EXPECT_EQ(Cancel(kStateAlice, c.query, queued), c.error);
    EXPECT_FALSE(queued);
    EXPECT_EQ(alices->Status(), ContextStatus::Running);
    EXPECT_TRUE(Extension().Commands().Remove(id, alices.Get()));
  }
}

TEST_F(CancelStateTest, AConversionThatExpiredStaysAsItIs) {
  const std::string id = ViewCacheId(kStateAlice, kDocument);
  QuodeckContextRef alices = Converting(kStateAlice, id);
  ASSERT_TRUE(quodeck::extension::ExpireListed(*alices->status));
  bool queued = true;
  EXPECT_EQ(Cancel(kStateAlice, kDocument, queued), 42);
  EXPECT_EQ(alices->Status(), ContextStatus::Expired);
}

}  // namespace
