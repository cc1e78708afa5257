#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/lsa/KerberosS4u.h"
#include "platform/lsa/Lsa.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"

namespace {

using platform::security::Privilege;
using platform::security::Token;
using platform::security::TokenInfo;

LSA_STRING Counted(const char* text) {
  auto length = static_cast<USHORT>(std::strlen(text));
  return LSA_STRING{length, static_cast<USHORT>(length + 1), const_cast<char*>(text)};
}

void Put16(std::vector<BYTE>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<BYTE>(v);
  b[at + 1] = static_cast<BYTE>(v >> 8);
}
void Put64(std::vector<BYTE>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// An S4U record for `name` whose fields the cases then spoil one at a time.
std::vector<BYTE> Record(const std::u16string& name) {
  std::vector<BYTE> b(40 + 2 * name.size());
  b[0] = 12;
  Put16(b, 8, static_cast<std::uint16_t>(2 * name.size()));
  Put16(b, 10, static_cast<std::uint16_t>(2 * name.size()));
  for (std::size_t i = 0; i < name.size(); ++i) Put16(b, 40 + 2 * i, name[i]);
  return b;
}
void PointAt(std::vector<BYTE>& b, std::size_t field, const void* address) {
  Put64(b, field + 8, reinterpret_cast<std::uintptr_t>(address));
}

class LsaTest : public ::testing::Test {
 protected:
  void SetUp() override { handles_ = platform::win32::OpenHandleCount(); }
  void TearDown() override {
    platform::security::SetProcessToken(nullptr);
    EXPECT_EQ(platform::win32::OpenHandleCount(), handles_);
  }
  static void ProcessWithTcb(bool enabled) {
    TokenInfo info;
    info.user = "svc";
    platform::security::Sid::Parse("S-1-5-21-1-2-3-1000", info.userSid);
    info.privileges.push_back(Privilege{"SeTcbPrivilege", enabled, false});
    platform::security::SetProcessToken(std::make_shared<Token>(info, false));
  }
  std::size_t handles_ = 0;
};

TEST_F(LsaTest, RegistrationNeedsTheEnabledTcbPrivilege) {
  LSA_STRING name = Counted("W3WP");
  HANDLE lsa = reinterpret_cast<HANDLE>(1);
  LSA_OPERATIONAL_MODE mode = 9;
  ProcessWithTcb(false);
  EXPECT_EQ(LsaRegisterLogonProcess(&name, &lsa, &mode), STATUS_PORT_CONNECTION_REFUSED);
  EXPECT_EQ(lsa, nullptr);
  ProcessWithTcb(true);
  ASSERT_EQ(LsaRegisterLogonProcess(&name, &lsa, &mode), STATUS_SUCCESS);
  EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_SUCCESS);
  EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_INVALID_HANDLE);

  LSA_STRING empty = Counted("");
  std::string longName(128, 'x');
  LSA_STRING tooLong = Counted(longName.c_str());
  EXPECT_EQ(LsaRegisterLogonProcess(&empty, &lsa, &mode), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LsaRegisterLogonProcess(&tooLong, &lsa, &mode), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LsaRegisterLogonProcess(nullptr, &lsa, &mode), STATUS_INVALID_PARAMETER);
}

TEST_F(LsaTest, OnlyTheKerberosPackageIsKnown) {
  HANDLE lsa = nullptr;
  ASSERT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);
  ULONG package = 0;
  LSA_STRING kerberos = Counted("Kerberos"), ntlm = Counted("NTLM");
  EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &kerberos, &package), STATUS_SUCCESS);
  EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &ntlm, &package), STATUS_NO_SUCH_PACKAGE);
  EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_SUCCESS);
  EXPECT_EQ(LsaLookupAuthenticationPackage(lsa, &kerberos, &package), STATUS_INVALID_HANDLE);
}

// The record is the caller's input: every malformed one is refused before anything is asked
// of a KDC, and no pointer outside the record is ever followed.
TEST_F(LsaTest, MalformedS4uRecordsAreRefused) {
  HANDLE lsa = nullptr;
  ASSERT_EQ(LsaConnectUntrusted(&lsa), STATUS_SUCCESS);
  ULONG package = 0;
  LSA_STRING kerberos = Counted("Kerberos");
  ASSERT_EQ(LsaLookupAuthenticationPackage(lsa, &kerberos, &package), STATUS_SUCCESS);
  const std::u16string name = u"jsmith@quodeck.test";
  const std::u16string elsewhere = u"administrator@quodeck.test";

  struct Case {
    const char* what;
    void (*spoil)(std::vector<BYTE>&, const std::u16string&);
    NTSTATUS expected;
  } cases[] = {
      {"shorter than the fixed part", [](std::vector<BYTE>& b, const std::u16string&) { b.resize(30); },
       STATUS_INVALID_PARAMETER},
      {"another message type", [](std::vector<BYTE>& b, const std::u16string&) { b[0] = 2; }, STATUS_NOT_SUPPORTED},
      {"flags set", [](std::vector<BYTE>& b, const std::u16string&) { b[4] = 1; }, STATUS_NOT_SUPPORTED},
      {"odd byte length", [](std::vector<BYTE>& b, const std::u16string&) { Put16(b, 8, 3); Put16(b, 10, 3); },
       STATUS_INVALID_PARAMETER},
      {"length above maximum", [](std::vector<BYTE>& b, const std::u16string&) { Put16(b, 10, 2); },
       STATUS_INVALID_PARAMETER},
      {"name past the end", [](std::vector<BYTE>& b, const std::u16string&) { Put16(b, 8, 200); Put16(b, 10, 200); },
       STATUS_INVALID_PARAMETER},
      {"name inside the fixed part", [](std::vector<BYTE>& b, const std::u16string&) { PointAt(b, 8, b.data() + 8); },
       STATUS_INVALID_PARAMETER},
      {"name in another buffer", 
       [](std::vector<BYTE>& b, const std::u16string& other) { PointAt(b, 8, other.data()); }, STATUS_INVALID_PARAMETER},
      {"empty name", [](std::vector<BYTE>& b, const std::u16string&) { Put16(b, 8, 0); }, STATUS_INVALID_PARAMETER},
      {"realm in another buffer", 
       [](std::vector<BYTE>& b, const std::u16string& other) {
         Put16(b, 24, 4);
         Put16(b, 26, 4);
         PointAt(b, 24, other.data());
       },
       STATUS_INVALID_PARAMETER},
      {"unpaired surrogate", [](std::vector<BYTE>& b, const std::u16string&) { Put16(b, 40, 0xD800); },
       STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    std::vector<BYTE> record = Record(name);
    PointAt(record, 8, record.data() + 40);
    c.spoil(record, elsewhere);
    LSA_STRING origin = Counted("Test");
    TOKEN_SOURCE source{};
    void* profile = nullptr;
    ULONG profileLength = 0;
    LUID logonId{};
    HANDLE token = reinterpret_cast<HANDLE>(1);
    QUOTA_LIMITS quotas{};
    NTSTATUS sub = 0;
    EXPECT_EQ(LsaLogonUser(lsa, &origin, Network, package, record.data(), static_cast<ULONG>(record.size()), nullptr,
                           &source, &profile, &profileLength, &logonId, &token, &quotas, &sub),
              c.expected)
        << c.what;
    EXPECT_EQ(token, nullptr) << c.what;
  }
  EXPECT_EQ(LsaDeregisterLogonProcess(lsa), STATUS_SUCCESS);
}

// The name and the realm both come from inside the record; a refused record hands back
// neither, even when its name alone was well formed.
TEST(S4uLogonRecord, NameAndRealmAreReadFromInsideTheRecordOnly) {
  const std::u16string name = u"jsmith@quodeck.test";
  const std::u16string realm = u"QUODECK.TEST";
  std::vector<BYTE> record = Record(name + realm);
  Put16(record, 8, static_cast<std::uint16_t>(2 * name.size()));
  Put16(record, 24, static_cast<std::uint16_t>(2 * realm.size()));
  Put16(record, 26, static_cast<std::uint16_t>(2 * realm.size()));
  PointAt(record, 8, record.data() + 40);
  PointAt(record, 24, record.data() + 40 + 2 * name.size());
  std::string client = "left", readRealm = "left";
  ASSERT_EQ(platform::lsa::ParseS4uLogonRecord(record.data(), static_cast<ULONG>(record.size()), client, readRealm),
            STATUS_SUCCESS);
  EXPECT_EQ(client, "jsmith@quodeck.test");
  EXPECT_EQ(readRealm, "QUODECK.TEST");

  Put16(record, 24, static_cast<std::uint16_t>(2 * realm.size() + 2));  // one unit past the end
  Put16(record, 26, static_cast<std::uint16_t>(2 * realm.size() + 2));
  EXPECT_EQ(platform::lsa::ParseS4uLogonRecord(record.data(), static_cast<ULONG>(record.size()), client, readRealm),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(client, "");
  EXPECT_EQ(readRealm, "");
  EXPECT_EQ(platform::lsa::ParseS4uLogonRecord(nullptr, 40, client, readRealm), STATUS_INVALID_PARAMETER);
}

TEST(LsaStatus, StatusesMapToWin32Errors) {
  struct {
    NTSTATUS status;
    ULONG error;
  } cases[] = {
      {STATUS_SUCCESS, 0},
      {STATUS_PORT_CONNECTION_REFUSED, ERROR_ACCESS_DENIED},
      {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {STATUS_NO_SUCH_USER, ERROR_NO_SUCH_USER},
      {STATUS_LOGON_FAILURE, ERROR_LOGON_FAILURE},
      {STATUS_NO_LOGON_SERVERS, ERROR_NO_LOGON_SERVERS},
      {STATUS_NO_SUCH_PACKAGE, ERROR_NO_SUCH_PACKAGE},
      {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {static_cast<NTSTATUS>(0xC0DEC0DE), ERROR_MR_MID_NOT_FOUND},
  };
  for (const auto& c : cases) EXPECT_EQ(LsaNtStatusToWinError(c.status), c.error) << std::hex << c.status;
}

TEST(KerberosPrincipal, UserPrincipalNamesTakeTheRealmsSpelling) {
  struct {
    const char* upn;
    const char* principal;
  } cases[] = {
      {"jsmith@quodeck.test", "jsmith@QUODECK.TEST"},
      {"jsmith@QUODECK.TEST", "jsmith@QUODECK.TEST"},
      {"jsmith", "jsmith@QUODECK.TEST"},
      {"jsmith@other.test", "jsmith@other.test"},
      {"a@b@quodeck.test", "a@b@QUODECK.TEST"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::lsa::ClientPrincipal(c.upn, "QUODECK.TEST"), c.principal) << c.upn;
}

}  // namespace
