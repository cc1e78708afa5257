/*
 * Checks the S4U logon from the bytes of its request block up to the token it returns. The first
 * tests need no server; the fixture then starts a KDC for the suite and writes a platform.xml that
 * gives the process its identity and privileges. A logon passes through the process privilege, the
 * LSA connection, the KDC and at last an account resolver, which is a fake table in one suite and
 * a real slapd in the other. Resolver, process token and install root are process-wide, so set-up
 * and tear-down put them back around the tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/LogControl.h"
#include "directory/S4uLogon.h"
#include "platform/config/PlatformConfig.h"
#include "platform/lsa/AccountResolver.h"
#include "platform/lsa/KerberosS4u.h"
#include "platform/lsa/Lsa.h"
#include "platform/security/Security.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/kdc/KdcFixture.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/slapd/SampleDirectory.h"
#include "tests/support/slapd/SlapdServer.h"

namespace {

namespace fs = std::filesystem;
using platform::security::Sid;

// These readers assemble little-endian values byte by byte, so they need no alignment and do not
// rely on a struct declaration: the bytes 0C 00 00 00 give 12.
std::uint16_t Get16(const BYTE* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const BYTE* p) { return Get16(p) | (static_cast<std::uint32_t>(Get16(p + 2)) << 16); }
std::uint64_t Get64(const BYTE* p) { return Get32(p) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32); }

// The block is a 40-byte header followed by the name in UTF-16 without a terminator, so its size
// is 40 + 2 * length: 20 characters make 80 bytes.
TEST(S4uLogonBlock, FieldsSitAtTheirOffsets) {
  struct Case {
    std::u16string name;
    ULONG size;
  } cases[] = {
      {u"jsmith@quodeck.test1", 80},  // 20 characters
      {u"a", 42},
      {u"\u00e9l\u00e8ve@quodeck.test", 40 + 2 * 18},
      {std::u16string(32767, u'x'), 40 + 2 * 32767},  // the longest a counted string holds
  };
  for (const auto& c : cases) {
    ULONG size = 0;
    DWORD error = 0;
    std::unique_ptr<BYTE[]> block = BuildS4uLogonBlock(c.name, size, error);
    ASSERT_TRUE(block) << c.name.size();
    const BYTE* p = block.get();
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(Get32(p + 0), 12u);                     // KerbS4ULogon
    EXPECT_EQ(Get32(p + 4), 0u);                      // flags
    EXPECT_EQ(Get16(p + 8), 2 * c.name.size());       // length in bytes
    EXPECT_EQ(Get16(p + 10), 2 * c.name.size());      // maximum length
    EXPECT_EQ(Get32(p + 12), 0u);
    // The name's pointer leads into the block itself, right behind the header. A block copied
    // elsewhere would still point at the old one.
    EXPECT_EQ(Get64(p + 16), reinterpret_cast<std::uintptr_t>(p + 40));
    for (int i = 24; i < 40; ++i) EXPECT_EQ(p[i], 0) << "realm byte " << i;
    std::u16string stored;
    for (std::size_t i = 0; i < c.name.size(); ++i) stored.push_back(static_cast<char16_t>(Get16(p + 40 + 2 * i)));
    EXPECT_EQ(stored, c.name);
  }
  // One unit more does not fit the 16-bit byte length: refused rather than cut.
  ULONG size = 7;
  // 32767 units take 65534 bytes, which fits in 16 bits; 32768 would take 65536 and wrap to 0. The
  // size starts at 7 to show that a refusal sets it to 0.
  DWORD error = 0;
  EXPECT_FALSE(BuildS4uLogonBlock(std::u16string(32768, u'x'), size, error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(size, 0u);
}

TEST(S4uLogonErrors, LogLsaFailureLogsOneLineAndStoresTheError) {
  quodeck::test::LogCapture capture;
  DWORD error = 0;
  EXPECT_EQ(LogLsaFailure(error, u"LsaLogonUser", ERROR_NO_SUCH_USER), static_cast<DWORD>(ERROR_NO_SUCH_USER));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_SUCH_USER));
  // A code without a system message is logged as eight hex digits. The known code above gets its
  // message text, which brings its own line break, hence the different line ends below.
  EXPECT_EQ(LogLsaFailure(error, u"LsaConnectUntrusted", 0xABCD), 0xABCDu);
  std::vector<std::string> lines = capture.TakeLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "LsaLogonUser failed: The specified account does not exist.\r\n\n");
  EXPECT_EQ(lines[1], "LsaConnectUntrusted failed: hr = 0x0000ABCD\n");
}

// An install tree whose platform.xml names the fixture's realm and a process identity, and a
// KDC with ordinary users (alice and bob are also in the sample directory), one whose tickets
// are disallowed, and the service.
class S4uLogonTest : public ::testing::Test {
 protected:
  // Runs once per suite, and the derived directory suite inherits it, so that suite gets a KDC of
  // its own. A failed ASSERT only leaves this function, with kdc_ set but not running; SetUp
  // therefore checks both.
  static void SetUpTestSuite() {
    kdc_ = new quodeck::test::Kdc;
    quodeck::test::KdcOptions options;
    options.users = {"jsmith", "kdconly", quodeck::test::sample::kAlice.sam, quodeck::test::sample::kBob.sam};
    options.lockedUsers = {"locked"};
    std::string error;
    ASSERT_TRUE(kdc_->Start(options, error)) << error;
  }
  static void TearDownTestSuite() {
    delete kdc_;
    kdc_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(kdc_, nullptr);
    ASSERT_TRUE(kdc_->Running());
    WritePlatformXml(/*holdTcb=*/true);
    // Drops what the set-up traced, so that a test's first TakeLog holds only its own lines. The
    // handle count is read after this, as the baseline for TearDown.
    TakeLog();
    handlesAtStart_ = platform::win32::OpenHandleCount();
  }

  // A test must have closed its tokens by now, as the count has to equal the one from SetUp. The
  // install root is reset here because root_ is deleted with dir_ after this method.
  void TearDown() override {
    EXPECT_EQ(platform::win32::OpenHandleCount(), handlesAtStart_) << "a handle was left open";
    EXPECT_EQ(platform::lsa::Counts().openConnections, 0u);
    platform::lsa::SetAccountResolver(nullptr);
    platform::security::SetProcessToken(nullptr);
    platform::config::SetInstallRoot({});
  }

  // The trace lines since the last call.
  std::vector<std::string> TakeLog() { return capture_.TakeLines(); }

  // With holdTcb the privilege is listed without enabled="true": held but switched off, as a test
  // has to find it before CheckProcessPrivilege. Without holdTcb it is missing altogether and
  // cannot be enabled.
  void WritePlatformXml(bool holdTcb) {
    {
      // The inner block closes the stream, so the whole file is on disk before the configuration
      // is pointed at it.
      std::ofstream out(root_ / "platform.xml");
      out << "<platform>\n"
          << "  <kerberos realm=\"" << kdc_->Realm() << "\" domain=\"QUODECK\">\n"
          << "    <keytab>" << kdc_->Keytab().string() << "</keytab>\n"
          << "    <principal>" << kdc_->ServicePrincipal() << "</principal>\n"
          << "  </kerberos>\n"
          << "  <process user=\"svc-quodeck\" domain=\"QUODECK\" sid=\"S-1-5-21-100-200-300-1105\">\n"
          << (holdTcb ? "    <privilege name=\"SeTcbPrivilege\"/>\n" : "")
          << "    <privilege name=\"SeImpersonatePrivilege\" enabled=\"true\"/>\n"
          << "  </process>\n"
          << "</platform>\n";
    }
    platform::config::SetInstallRoot(root_);
    platform::security::SetProcessToken(nullptr);  // re-read the process identity
  }

  static quodeck::test::Kdc* kdc_;
  quodeck::test::LogCapture capture_;
  quodeck::test::TempDir dir_{"s4u"};
  // Initialised from dir_, so it has to stay declared after it.
  const fs::path root_ = dir_.path();
  std::size_t handlesAtStart_ = 0;
};

quodeck::test::Kdc* S4uLogonTest::kdc_ = nullptr;

// False both for a privilege that is held but disabled and for one that is not held; the tests
// tell the two apart by the result of CheckProcessPrivilege.
bool ProcessHasTcbEnabled() {
  for (const auto& privilege : platform::security::ProcessToken()->Privileges())
    if (privilege.name == "SeTcbPrivilege") return privilege.enabled;
  return false;
}

TEST_F(S4uLogonTest, CheckProcessPrivilegeEnablesAHeldPrivilegeOnly) {
  bool enabled = false;
  EXPECT_FALSE(ProcessHasTcbEnabled());
  EXPECT_EQ(CheckProcessPrivilege(enabled), 0u);
  EXPECT_TRUE(enabled);
  EXPECT_TRUE(ProcessHasTcbEnabled());
  EXPECT_EQ(CheckProcessPrivilege(enabled), 0u) << "enabling twice is no failure";
  EXPECT_TRUE(enabled);

  // Writing the file again also discards the process token, and with it the privilege enabled
  // above.
  WritePlatformXml(/*holdTcb=*/false);
  platform::lsa::CallCounts before = platform::lsa::Counts();
  // Starts as true, so the check below proves that a failed call clears it. A caller may therefore
  // go by the flag alone.
  enabled = true;
  EXPECT_EQ(CheckProcessPrivilege(enabled), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
  EXPECT_FALSE(enabled);
  EXPECT_FALSE(ProcessHasTcbEnabled());
  // The caller's rule: no S4U logon unless the privilege is enabled.
  if (enabled) {
    DWORD error = 0;
    CloseHandle(S4uLogon(error, u"jsmith@quodeck.test"));
  }
  platform::lsa::CallCounts after = platform::lsa::Counts();
  EXPECT_EQ(after.registrations, before.registrations);
  EXPECT_EQ(after.untrusted, before.untrusted);
  EXPECT_EQ(after.logons, before.logons);
  EXPECT_TRUE(TakeLog().empty());
}


// Directory accounts the logon tests resolve users to (the KDC knows "kdconly"; this table
// does not).
NTSTATUS FakeDirectory(const std::string& upn, const std::string& principal, platform::lsa::Account& account) {
  if (principal != "jsmith@QUODECK.TEST") return STATUS_NO_SUCH_USER;
  (void)upn;
  account.user = "jsmith";
  Sid::Parse("S-1-5-21-100-200-300-1201", account.sid);
  Sid group;
  Sid::Parse("S-1-5-21-100-200-300-2001", group);
  account.groups.push_back(group);
  return STATUS_SUCCESS;
}

TEST_F(S4uLogonTest, LogsTheUserOnAgainstTheKdcWithThePrivilege) {
  platform::lsa::SetAccountResolver(FakeDirectory);
  bool enabled = false;
  ASSERT_EQ(CheckProcessPrivilege(enabled), 0u);
  // Starts at a value no call returns, so the 0 below shows that success writes the error too.
  DWORD error = 12345;
  HANDLE token = S4uLogon(error, u"jsmith@quodeck.test");
  ASSERT_NE(token, nullptr) << TakeLog().size();
  EXPECT_EQ(error, 0u);
  auto object = platform::security::TokenFromHandle(token);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->Info().user, "jsmith");
  EXPECT_EQ(object->Info().domain, "QUODECK");
  EXPECT_EQ(object->Info().userSid.ToString(), "S-1-5-21-100-200-300-1201");
  ASSERT_EQ(object->Info().groups.size(), 1u);
  EXPECT_EQ(object->Info().groups[0].ToString(), "S-1-5-21-100-200-300-2001");
  EXPECT_FALSE(object->IsImpersonation()) << "a trusted logon gives a primary token";
  object.reset();
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_TRUE(CloseHandle(token));
}

TEST_F(S4uLogonTest, RefusedRegistrationFallsBackToTheUntrustedConnection) {
  platform::lsa::SetAccountResolver(FakeDirectory);
  platform::lsa::CallCounts before = platform::lsa::Counts();
  DWORD error = 12345;
  HANDLE token = S4uLogon(error, u"jsmith@quodeck.test");  // SeTcbPrivilege held, not enabled
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(error, 0u);
  platform::lsa::CallCounts after = platform::lsa::Counts();
  // Registrations count attempts, including refused ones. One logon therefore raises all three
  // counters by one: the refused registration, the untrusted connection and the logon made over
  // it.
  EXPECT_EQ(after.registrations, before.registrations + 1);
  EXPECT_EQ(after.untrusted, before.untrusted + 1);
  EXPECT_EQ(after.logons, before.logons + 1);
  std::vector<std::string> lines = TakeLog();
  // The logon succeeds and leaves error at 0, yet the refused registration stays visible as one
  // trace line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "LsaRegisterLogonProcess failed: Access is denied.\r\n\n");
  // The untrusted logon names the user but cannot be impersonated.
  auto object = platform::security::TokenFromHandle(token);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->Info().user, "jsmith");
  EXPECT_EQ(object->Level(), SecurityIdentification);
  object.reset();
  // An identification-level token can be examined but not put on a thread, so the fallback is good
  // for learning who the user is, not for acting as that user.
  EXPECT_FALSE(SetThreadToken(nullptr, token));
  EXPECT_TRUE(CloseHandle(token));
}

TEST_F(S4uLogonTest, RefusedLogonsLogOneLineAndGiveNoToken) {
  platform::lsa::SetAccountResolver(FakeDirectory);
  bool enabled = false;
  ASSERT_EQ(CheckProcessPrivilege(enabled), 0u);
  // The error tells which stage refused. The KDC is asked before the resolver: FakeDirectory would
  // answer ERROR_NO_SUCH_USER for "locked" too, but the expected ERROR_LOGON_FAILURE comes from
  // the KDC.
  struct {
    std::u16string name;
    DWORD error;
  } cases[] = {
      {u"nobody@quodeck.test", ERROR_NO_SUCH_USER},  // unknown to the KDC
      {u"kdconly@quodeck.test", ERROR_NO_SUCH_USER}, // known to the KDC, not to the directory
      {u"locked@quodeck.test", ERROR_LOGON_FAILURE}, // the KDC refuses its tickets
      {u"jsmith@ELSEWHERE.TEST", ERROR_LOGON_FAILURE},  // a realm without a trust
      {u"", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    DWORD error = 0;
    EXPECT_EQ(S4uLogon(error, c.name), nullptr);
    EXPECT_EQ(error, c.error) << std::string(c.name.begin(), c.name.end());
    std::vector<std::string> lines = TakeLog();
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 tests for a prefix. The rest of the line is the message text, which
    // differs with the error.
    EXPECT_EQ(lines[0].rfind("LsaLogonUser failed: ", 0), 0u) << lines[0];
  }
}

// The default resolver: the user's SID, account name and groups come from the directory.
class S4uLogonDirectoryTest : public S4uLogonTest {
 protected:
  void SetUp() override {
    S4uLogonTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that method, so without this check slapd
    // would be started on a broken fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(slapd_.Start()) << slapd_.Error();
    ASSERT_TRUE(slapd_.WriteDirectoryConfig(root_)) << slapd_.Error();
    // The base SetUp has already set the install root, so the directory settings just written take
    // effect only after a reload. The null resolver then selects the default one, which asks this
    // slapd.
    platform::config::Reload();
    platform::lsa::SetAccountResolver(nullptr);
  }
  void TearDown() override {
    // Also runs after the test that has stopped slapd itself, so a second Stop has to be harmless.
    slapd_.Stop();
    S4uLogonTest::TearDown();
  }

  quodeck::test::SlapdServer slapd_;
};

TEST_F(S4uLogonDirectoryTest, TheTokenCarriesTheDirectoryUserAndGroups) {
  namespace sample = quodeck::test::sample;
  bool enabled = false;
  ASSERT_EQ(CheckProcessPrivilege(enabled), 0u);
  struct {
    std::u16string upn;
    const sample::User* user;
  } cases[] = {{u"alice@quodeck.test", &sample::kAlice}, {u"bob@QUODECK.TEST", &sample::kBob}};
  for (const auto& c : cases) {
    DWORD error = 12345;
    HANDLE token = S4uLogon(error, c.upn);
    ASSERT_NE(token, nullptr) << c.user->sam;
    EXPECT_EQ(error, 0u);
    auto object = platform::security::TokenFromHandle(token);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->Info().user, c.user->sam);
    EXPECT_EQ(object->Info().domain, "QUODECK");
    EXPECT_EQ(object->Info().userSid.ToString(), c.user->sid);
    // The sample user lists group names while the token holds SIDs, so the names are translated
    // through kGroups. Both lists are sorted because the order of groups carries no meaning; a
    // missing, extra or repeated group still fails the comparison.
    std::vector<std::string> groups, expected;
    for (const auto& sid : object->Info().groups) groups.push_back(sid.ToString());
    for (const char* name : c.user->groups)
      for (const sample::Group* group : sample::kGroups)
        if (std::string(name) == group->cn) expected.push_back(group->sid);
    std::sort(groups.begin(), groups.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(groups, expected) << c.user->sam;
    object.reset();
    EXPECT_TRUE(CloseHandle(token));
  }
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(S4uLogonDirectoryTest, AUserTheDirectoryCannotNameGetsNoToken) {
  bool enabled = false;
  ASSERT_EQ(CheckProcessPrivilege(enabled), 0u);
  DWORD error = 0;
  // The KDC knows this principal; the directory has no entry with its principal name.
  EXPECT_EQ(S4uLogon(error, u"kdconly@quodeck.test"), nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_SUCH_USER));
  std::vector<std::string> lines = TakeLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("LsaLogonUser failed: ", 0), 0u) << lines[0];

  // A directory that cannot be reached refuses the logon too.
  slapd_.Stop();
  // Cleared because it still holds ERROR_NO_SUCH_USER from the first logon. Alice is known to both
  // the KDC and the directory, so only the stopped server can refuse her, and the error differs
  // from that for a user without an entry.
  error = 0;
  EXPECT_EQ(S4uLogon(error, u"alice@quodeck.test"), nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_LOGON_SERVERS));
  lines = TakeLog();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("LsaLogonUser failed: ", 0), 0u) << lines[0];
}

}  // namespace
