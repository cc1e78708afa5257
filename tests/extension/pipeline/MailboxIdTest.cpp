// The mailbox id of a view's Exchange download, read from the sample directory (slapd) through
// the started extension's settings and kept per user.
#include <string>

#include <gtest/gtest.h>

#include "tests/extension/pipeline/RunningExtension.h"
#include "tests/extension/pipeline/ViewRequest.h"
#include "tests/support/slapd/SampleDirectory.h"

namespace {

namespace sample = quodeck::test::sample;
using quodeck::test::ViewRequest;

constexpr const char* kCookie = "sessionid=SeCrEt-mailbox-5";

// A GUID in registry form as the mailbox id: lower case, without braces.
std::string MailboxId(const char* guid) {
  std::string id(guid + 1, std::char_traits<char>::length(guid) - 2);
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

std::string Logon(const sample::User& user) { return std::string(sample::kDomain) + "\\" + user.sam; }

class MailboxIdTest : public quodeck::test::RunningExtension {
 protected:
  void SetUp() override { StartExtension(true); }

  // The mailbox id the view of `user` gets for `query`; `owner` names someone else's mailbox.
  HRESULT Lookup(const sample::User& user, const std::string& query, std::string& mailbox, bool owner = false) {
    ViewRequest request(settings_, Logon(user), query);
    request.fake.variables["HTTP_COOKIE"] = kCookie;
    request.info->m_strUserSID = user.sid;
    if (owner) request.info->m_strOwnerHash = "99";
    mailbox.clear();
    return Extension().GetPrimarySMTPAddress(*request.info, mailbox, 8);
  }
  bool ErrorEvent(const std::string& fragment) {
    for (const auto& record : events_->Records()) {
      if (record.type != EVENTLOG_ERROR_TYPE) continue;
      for (const std::string& text : record.strings)
        if (text.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(MailboxIdTest, OwnMailboxAndArchiveComeInLowerCaseWithoutBracesAndAreKeptPerUser) {
  std::string mailbox;
  ASSERT_EQ(Lookup(sample::kAlice, "cmd=viewattachment&mid=RgAAAA", mailbox), S_OK);
  EXPECT_EQ(mailbox, MailboxId(sample::kAlice.mailboxGuid));
  ASSERT_EQ(Lookup(sample::kAlice, "cmd=viewattachment&mid=amb.RgAAAA", mailbox), S_OK);
  EXPECT_EQ(mailbox, MailboxId(sample::kAlice.archiveGuid));
  ASSERT_EQ(Lookup(sample::kBob, "cmd=viewattachment&mid=AMB.x", mailbox), S_OK);
  EXPECT_EQ(mailbox, MailboxId(sample::kBob.archiveGuid));

  // A second read is the kept one, under the lower-case logon user ("_A": the archive).
  log_->Clear();
  ASSERT_EQ(Lookup(sample::kAlice, "cmd=viewattachment&mid=AMB.y", mailbox), S_OK);
  EXPECT_EQ(mailbox, MailboxId(sample::kAlice.archiveGuid));
  EXPECT_TRUE(log_->Contains("GetPrimarySMTPAddress SMTP " + mailbox + ", from cache for User Hash quodeck\\alice_A"));
  EXPECT_FALSE(log_->Contains("SeCrEt"));
}

TEST_F(MailboxIdTest, SomeoneElsesMailboxIsKeptUnderItsOwnNameNotTheRequesters) {
  std::string mailbox;
  // alice opens an item of bob's mailbox.
  ASSERT_EQ(Lookup(sample::kAlice, "cmd=viewattachment&m65l64x=" + Logon(sample::kBob), mailbox, true), S_OK);
  EXPECT_EQ(mailbox, MailboxId(sample::kBob.mailboxGuid));
  // Neither alice nor bob gets the other's mailbox afterwards.
  ASSERT_EQ(Lookup(sample::kAlice, "cmd=viewattachment", mailbox), S_OK);
  EXPECT_EQ(mailbox, MailboxId(sample::kAlice.mailboxGuid));
  ASSERT_EQ(Lookup(sample::kBob, "cmd=viewattachment", mailbox), S_OK);
  EXPECT_EQ(mailbox, MailboxId(sample::kBob.mailboxGuid));

  // An owner named as the requester himself is his own mailbox.
  ASSERT_EQ(Lookup(sample::kBob, "cmd=viewattachment&m65l64x=quodeck\\BOB", mailbox, true), S_OK);
  EXPECT_EQ(mailbox, MailboxId(sample::kBob.mailboxGuid));

  // An item named by its owner's legacyExchangeDN.
  ViewRequest request(settings_, Logon(sample::kAlice), "cmd=viewattachment&mid=OUM.x");
  request.info->m_strUserSID = sample::kAlice.sid;
  request.info->m_strOUMID = sample::kBob.legacyExchangeDn;
  ASSERT_EQ(Extension().GetPrimarySMTPAddress(*request.info, mailbox, 8), S_OK);
  EXPECT_EQ(mailbox, MailboxId(sample::kBob.mailboxGuid));
}

TEST_F(MailboxIdTest, FailuresAreReportedAndNothingIsKept) {
  log_->CaptureEvents();
  std::string mailbox;
  EXPECT_EQ(Lookup(sample::kAlice, "cmd=viewattachment&m65l64x=bob*)(", mailbox, true), E_FAIL);
  EXPECT_TRUE(log_->Contains("GetPrimarySMTPAddress found invalid chars in mailboxname bob*)("));
  EXPECT_TRUE(ErrorEvent("Mailbox email contains invalid characters bob*)(. Logon User QUODECK\\alice"));

  // A user the directory does not know.
  sample::User nobody = sample::kBob;
  nobody.sam = "nobody";
  nobody.sid = "S-1-5-21-1004336348-1177238915-682003330-9999";
  EXPECT_TRUE(FAILED(Lookup(nobody, "cmd=viewattachment", mailbox)));
  EXPECT_TRUE(mailbox.empty());
  EXPECT_TRUE(ErrorEvent("Failed to retrieve mailbox GUID form AD for QUODECK\\nobody"));
  EXPECT_TRUE(FAILED(Lookup(nobody, "cmd=viewattachment", mailbox)));
  EXPECT_FALSE(log_->Contains("from cache for User Hash quodeck\\nobody")) << "a failure is not kept";

  // No user at all.
  ViewRequest anonymous(settings_, "", "cmd=viewattachment");
  EXPECT_EQ(Extension().GetPrimarySMTPAddress(*anonymous.info, mailbox, 8), E_FAIL);
  EXPECT_TRUE(log_->Contains("GetPrimarySMTPAddress failed to get one if these LogonUser, AUTH_USER, REMOTE_USER"));
  EXPECT_FALSE(log_->Contains("SeCrEt"));
}

}  // namespace
