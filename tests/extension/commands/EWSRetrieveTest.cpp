// The Exchange engine against the EWS stub: the lookup and the download as the thread's user
// (the stub sees the user's SID), the file renamed to the name the view expects, the maximum,
// a refused user, and the debug credentials of the diagnostic switch.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "abi/IExchangeAccess.h"
#include "directory/ConvertID.h"
#include "extension/commands/CEWSRetrieve.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/config/PlatformConfig.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Store.h"
#include "platform/win32/Errors.h"
#include "tests/extension/commands/RetrieveFixture.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/ewsstub/EwsStub.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace quodeck::extension;

// Both passwords are searched for in the log when a test ends, so they must be strings that cannot
// occur there by chance.
constexpr char kServicePassword[] = "Svc-Pa55word!";
constexpr char kOwnerPassword[] = "Jsm1th-Secret";
// The two users differ only in the last part of the SID, so a comparison that stopped short of it
// would take one for the other.
constexpr char kOwnerSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr char kOtherSid[] = "S-1-5-21-1004336348-1177238915-682003330-1002";
constexpr char kMailbox[] = "jsmith@quodeck.test";
// The attachment sizes are derived from this: 4 KB makes 4096 bytes the largest accepted and 4097
// the smallest refused.
constexpr std::size_t kLimitKB = 4;

// SetUp only prepares the stub and its mailbox. Each test calls StartEngine itself, because the
// size limit and the extra settings differ, and only then builds an engine on settings_.
class EWSRetrieveTest : public quodeck::test::RetrieveFixture {
 protected:
  void SetUp() override {
    owaItem_ = EncodeIdBase64({4, 0x10, 0x20, 0x30, 0x40, 5});
    std::string item = owaItem_, none;
    ASSERT_TRUE(ConvertID(item, none, kMailbox, itemId_, 3));
    // Each attachment has two forms of its id: tests ask with the short one on the left, while the
    // stub knows only the converted one stored on the right. A successful download therefore also
    // shows that the engine converted the id.
    for (auto [owa, ews] : {std::pair{"BAAAAAAA", &mailId_}, std::pair{"BAEAAAAA", &atMaxId_},
                            std::pair{"BAIAAAAA", &overId_}, std::pair{"BAMAAAAA", &overDefaultId_}}) {
      // Set again for each call, since ConvertID takes variables and a change it made to one must
      // not reach the next conversion.
      item = owaItem_;
      std::string attachment = owa;
      ASSERT_TRUE(ConvertID(item, attachment, kMailbox, *ews, 3));
    }
    quodeck::test::EwsMailbox owner;
    owner.ownerSid = kOwnerSid;
    owner.ownerAccount = "QUODECK\\jsmith";
    owner.ownerPassword = kOwnerPassword;
    // Sizes on both sides of the limits: 4096 and 4097 bytes for the 4 KB setting, and 2048 * 1024
    // + 1 = 2097153 bytes for the default.
    owner.items.push_back({itemId_, "<CAF123@mail.quodeck.test>",
                           {{mailId_, "Note.eml", "From: a\r\n\r\nbody"},
                            {atMaxId_, "full.bin", std::string(kLimitKB * 1024, 'm')},
                            {overId_, "over.bin", std::string(kLimitKB * 1024 + 1, 'o')},
                            {overDefaultId_, "2mb.bin", std::string(2048 * 1024 + 1, 'd')}}});
    stub_.AddMailbox(owner);
    ASSERT_TRUE(stub_.Start());
  }

  // An empty limitKB leaves setting 6 out, so the engine falls back to its default; moreGeneral
  // adds numbered settings at the general level.
  void StartEngine(std::optional<int> limitKB, std::vector<std::pair<int, std::string>> moreGeneral = {}) {
    Start({limitKB, 0, downloads_.str(), moreGeneral});
    platform::registry::RegisterClassId(CLSID_ZbExchangeAccess, quodeck::test::ExchangeComponentPath(),
                                        "QdCreateInstance");
    // The file ends in a newline that the stub's copy of the password lacks, so the newline must
    // not be sent as part of it.
    tree_.WriteFile("var/ews.password", std::string(kServicePassword) + "\n", 0600);
    tree_.WriteFile("platform.xml", "<platform><ews><serviceAccount domain=\"QUODECK\" name=\"svc-ews\" "
                                    "passwordFile=\"var/ews.password\"/><caFile>" +
                                        stub_.CaFile().string() + "</caFile></ews></platform>");
    // Comes after both files are written; a configuration read earlier would not contain the
    // service account.
    platform::config::Reload();
  }
  // Runs even when an ASSERT ended SetUp early, so log_ may still be empty. The log is read before
  // the base TearDown, and the last Reload keeps this test's service account from staying in force
  // for the next one.
  void TearDown() override {
    // No password reaches a log line or an event.
    if (log_) {
      EXPECT_FALSE(log_->Contains(kServicePassword));
      EXPECT_FALSE(log_->Contains(kOwnerPassword));
    }
    stub_.Stop();
    RetrieveFixture::TearDown();
    platform::config::Reload();
  }

  // The user is the mailbox owner in each description, even when the thread impersonates somebody
  // else. That lets a test show that access follows the thread's identity and not this field.
  std::shared_ptr<EWSDownloadInformation> Description(const std::string& owaAttachment, const std::string& ext) {
    auto d = std::make_shared<EWSDownloadInformation>();
    d->downloadType = kDownloadExchange;
    d->itemId = owaItem_;
    d->attachmentId = owaAttachment;
    d->mailbox = kMailbox;
    d->user = "QUODECK\\jsmith";
    d->ewsUrl = stub_.Url();
    d->ewsVersion = 2;
    d->fileExtension = ext;
    return d;
  }
  LONG Download(const std::string& owaAttachment, const std::string& ext, std::string& local) {
    CEWSRetrieve engine(&*settings_, Job(Description(owaAttachment, ext)));
    // A value no test expects, so a 0 found afterwards was set during the call.
    subError_ = -1;
    return engine.CopyAttachment(local);
  }

  // Must stay declared before stub_, whose initializer uses its path; members are initialized in
  // declaration order. The stub's directory is a sibling with "-stub" appended, so its files do
  // not show up when the downloads are listed.
  quodeck::test::TempDir downloads_{"ews-downloads"};
  quodeck::test::EwsStub stub_{"QUODECK\\svc-ews", kServicePassword, downloads_.path().parent_path() /
                                                                          (downloads_.path().filename().string() + "-stub")};
  std::string owaItem_, itemId_, mailId_, atMaxId_, overId_, overDefaultId_;
};

TEST_F(EWSRetrieveTest, LooksUpTheMessageAsTheUser) {
  StartEngine(kLimitKB);
  quodeck::test::ImpersonateUser as("jsmith", kOwnerSid);
  CEWSRetrieve engine(&*settings_, Job(Description("BAAAAAAA", "EML")));
  std::string messageId, fileName;
  ASSERT_EQ(engine.GetMsgID(messageId, fileName), 0);
  EXPECT_EQ(messageId, "<CAF123@mail.quodeck.test>");
  // The name comes back as stored in the mailbox, not with the "EML" of the description.
  EXPECT_EQ(fileName, "Note.eml");
  EXPECT_TRUE(engine.m_bLookedUpAsUser);
  std::string cacheId, m, n;
  // Called before the requests are checked, so that whatever it sends is held to the same rule.
  ASSERT_EQ(engine.GetCacheID(cacheId, m, n, 2, 2, 1033, -1, u"Note.eml"), 0);
  for (const quodeck::test::EwsRequestRecord& r : stub_.Requests()) {
    // Two identities travel with a request: the service account signs in, and the SID names the
    // user on whose behalf it asks.
    EXPECT_EQ(r.basicUser, "QUODECK\\svc-ews");
    EXPECT_EQ(r.impersonatedSid, kOwnerSid);
  }
}

TEST_F(EWSRetrieveTest, TheDownloadIsRenamedToTheNameTheViewExpects) {
  StartEngine(kLimitKB);
  quodeck::test::ImpersonateUser as("jsmith", kOwnerSid);
  std::string local;
  ASSERT_EQ(Download("BAAAAAAA", "EML", local), 0);
  // The stored name ends in ".eml" and the comparison is case-sensitive, so ".EML" proves the
  // rename.
  EXPECT_EQ(fs::path(local).extension(), ".EML");
  EXPECT_EQ(quodeck::test::ReadFileText(local), "From: a\r\n\r\nbody");
  // Exactly one file may remain; a copy left under the attachment's own name would fail here.
  EXPECT_EQ(FilesIn(downloads_.str()), std::vector<std::string>{fs::path(local).filename().string()});
  EXPECT_EQ(subError_, 0);
  // Without an extension of its own the attachment's is reported.
  ASSERT_EQ(Download("BAAAAAAA", "", local), 0);
  EXPECT_EQ(fs::path(local).extension(), ".eml");
}

TEST_F(EWSRetrieveTest, TheMaximumIsAcceptedOneByteMoreGives30AndNoFile) {
  StartEngine(kLimitKB);
  quodeck::test::ImpersonateUser as("jsmith", kOwnerSid);
  std::string local;
  ASSERT_EQ(Download("BAEAAAAA", "bin", local), 0);
  EXPECT_EQ(fs::file_size(local), kLimitKB * 1024);
  // Removed so that the empty folder checked at the end speaks for the refused download alone.
  fs::remove(local);
  std::string none = "untouched";
  EXPECT_EQ(Download("BAIAAAAA", "bin", none), 30);
  EXPECT_EQ(none, "untouched");
  EXPECT_TRUE(FilesIn(downloads_.str()).empty());
}

TEST_F(EWSRetrieveTest, WithoutSetting6TheMaximumIs2048KB) {
  StartEngine(std::nullopt);
  quodeck::test::ImpersonateUser as("jsmith", kOwnerSid);
  std::string local;
  ASSERT_EQ(Download("BAEAAAAA", "bin", local), 0);
  // 2097153 bytes, one more than 2048 KB. The file of the accepted download is still there, hence
  // the single file counted below.
  EXPECT_EQ(Download("BAMAAAAA", "bin", local), 30);
  EXPECT_EQ(FilesIn(downloads_.str()).size(), 1u);
}

TEST_F(EWSRetrieveTest, AnotherUserGets31WithTheComponentsErrorAndNoFile) {
  StartEngine(kLimitKB);
  quodeck::test::ImpersonateUser as("mdoe", kOtherSid);
  std::string local = "untouched";
  EXPECT_EQ(Download("BAAAAAAA", "EML", local), 31);
  // The component's code sits in the low 16 bits of a failure HRESULT. CopyAttachment returns 31
  // and reports this value as the sub-error, while GetMsgID further down returns it directly.
  EXPECT_EQ(subError_, static_cast<LONG>(0x80040000u | EWSACCESS_EWS_ERROR));
  EXPECT_EQ(local, "untouched");
  EXPECT_TRUE(FilesIn(downloads_.str()).empty());
  EXPECT_TRUE(log_->Contains("EWS CopyAttachment failed to download"));

  CEWSRetrieve engine(&*settings_, Job(Description("BAAAAAAA", "EML")));
  std::string messageId, fileName;
  EXPECT_EQ(engine.GetMsgID(messageId, fileName), static_cast<LONG>(0x80040000u | EWSACCESS_EWS_ERROR));
  EXPECT_FALSE(engine.m_bLookedUpAsUser);
  // The line names the user of the description, although the thread runs as the other one.
  EXPECT_TRUE(log_->Contains("Quodeck failed to get MessageID for User QUODECK\\jsmith"));
}

TEST_F(EWSRetrieveTest, BadInputIsRefusedBeforeExchangeIsAsked) {
  StartEngine(kLimitKB);
  quodeck::test::ImpersonateUser as("jsmith", kOwnerSid);
  // Each of the three differs from a valid description in one field only, so the refusal can be
  // put down to that field. The extension becomes part of a file name, which is why one with path
  // parts has to be turned down.
  auto noMailbox = Description("BAAAAAAA", "EML");
  noMailbox->mailbox.clear();
  auto badId = Description("BAAAAAAA", "EML");
  badId->itemId.clear();
  auto badExtension = Description("BAAAAAAA", "EML");
  badExtension->fileExtension = "x/../y";
  for (const auto& d : {noMailbox, badId, badExtension}) {
    CEWSRetrieve engine(&*settings_, Job(d));
    std::string local;
    // Cleared for each description, so the E_INVALIDARG checked below comes from this call and not
    // from the one before.
    subError_ = 0;
    EXPECT_EQ(engine.CopyAttachment(local), E_INVALIDARG);
    EXPECT_EQ(subError_, E_INVALIDARG);
  }
  EXPECT_TRUE(stub_.Requests().empty());
  EXPECT_TRUE(FilesIn(downloads_.str()).empty());
}

TEST_F(EWSRetrieveTest, DebugCredentialsServeOnlyWithTheSwitchAndNeverCountAsTheUser) {
  ASSERT_EQ(platform::registry::SetDword(platform::registry::Hive::LocalMachine, "Software\\Zorbane\\Quodeck",
                                         kDebugEwsCredentialsSwitch, 1),
            0u);
  // Settings 68, 69 and 70 give user, password and domain; the stub then sees domain and user
  // joined as the sign-in name.
  StartEngine(kLimitKB, {{68, "jsmith"}, {69, kOwnerPassword}, {70, "QUODECK"}});
  // A user the mailbox refuses in its own right, so the successful lookup can only come from the
  // debug credentials.
  quodeck::test::ImpersonateUser as("mdoe", kOtherSid);
  CEWSRetrieve engine(&*settings_, Job(Description("BAAAAAAA", "EML")));
  std::string messageId, fileName;
  ASSERT_EQ(engine.GetMsgID(messageId, fileName), 0);
  // Stays false although the lookup succeeded, because the answer says nothing about the rights of
  // the thread's user.
  EXPECT_FALSE(engine.m_bLookedUpAsUser);
  ASSERT_FALSE(stub_.Requests().empty());
  EXPECT_EQ(stub_.Requests().back().basicUser, "QUODECK\\jsmith");
  EXPECT_TRUE(stub_.Requests().back().impersonatedSid.empty());
}

}  // namespace
