// The OWA virtual-directory configuration read from the real slapd of the test fixture.
#include <gtest/gtest.h>
#include <ldap.h>

#include "directory/COWAADConfig.h"
#include "tests/support/slapd/DirectoryTestRoot.h"

namespace {

using namespace quodeck::test;

class COWAADConfigTest : public DirectoryTestRoot {};

std::vector<std::string> Texts(const std::vector<ci_string>& list) {
  std::vector<std::string> out;
  for (const ci_string& s : list) out.push_back(to_std_string(s));
  return out;
}

TEST_F(COWAADConfigTest, ReadsTheLastOwaVirtualDirectoryWithItsLists) {
  COWAADConfig config;
  config.InitProperties();
  ASSERT_EQ(config.m_listProps.size(), 37u);
  config.m_strServerName = u"MAIL01";
  ASSERT_EQ(config.ReadProperties("mail01.quodeck.test"), S_OK);

  // "owa (Exchange Back End)" was added after "owa (Default Web Site)": its values win.
  EXPECT_EQ(config.m_nVersion, 14);
  EXPECT_EQ(config.m_nVirtualDirectoryType, 1);
  EXPECT_EQ(config.m_strDefaultTheme, "base");
  EXPECT_EQ(Texts(config.m_vecRemoteDocumentsBlockedServers),
            (std::vector<std::string>{"blocked.quodeck.test", "evil.example"}));
  EXPECT_EQ(Texts(config.m_vecRemoteDocumentsAllowedServers),
            (std::vector<std::string>{"docs.quodeck.test", "share.quodeck.test"}));
  EXPECT_EQ(Texts(config.m_vecBlockedFileTypes), (std::vector<std::string>{".exe", ".vbs"}));
  EXPECT_EQ(Texts(config.m_vecAllowedFileTypes), (std::vector<std::string>{".doc", ".xls"}));
  // The first directory sets the action for unknown servers; the last does not: -1 stays.
  EXPECT_EQ(config.m_nRemoteDocumentsActionForUnknownServers, -1);
  EXPECT_EQ(config.m_nUserContextTimeOut, 60);
  EXPECT_EQ(config.m_nLogonAndErrorLanguage, 1033);
  EXPECT_EQ(config.m_nDefaultClientLanguage, 3084);
  EXPECT_EQ(config.m_nGZipLevel, 2);
  EXPECT_EQ(config.m_nMailboxFolderSet, -1);
  EXPECT_EQ(config.m_nActionForUnknownFileAndMIMETypes, -1);
  EXPECT_EQ(config.m_strMaxTranscodableDocumentSize, "5000000");
  EXPECT_EQ(config.m_strInternalHostName, "MAIL01.quodeck.test");  // compared ignoring case
  EXPECT_EQ(to_std_string(config.m_strExternalHostName), "Mail.Quodeck.Test");
  EXPECT_TRUE(config.m_vecTranscodingMimesTypes.empty());
}

TEST_F(COWAADConfigTest, AFailedReadIsAFailureEvenWhenLaterAttributesRead) {
  COWAADConfig config;
  config.InitProperties();
  config.m_strServerName = u"MAIL02";  // msExchOWAVersion holds two values
  EXPECT_EQ(config.ReadProperties("mail02.quodeck.test"), E_INVALIDARG);
  EXPECT_EQ(config.m_nVersion, 0);
  // Every binding was still tried.
  EXPECT_EQ(config.m_strDefaultTheme, "bad");
  EXPECT_EQ(Texts(config.m_vecAllowedFileTypes), (std::vector<std::string>{".txt"}));
  EXPECT_EQ(config.m_strExternalHostName, "mail02.quodeck.test");
}

TEST_F(COWAADConfigTest, ServerDownIsAFailureAndFillsNothing) {
  COWAADConfig config;
  config.InitProperties();
  config.m_strServerName = u"MAIL01";
  slapd_.Stop();
  HRESULT hr = config.ReadProperties("mail01.quodeck.test");
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN));
  EXPECT_FALSE(GetADsErrorText(hr).empty());
  EXPECT_EQ(config.m_nRemoteDocumentsActionForUnknownServers, -1);
  EXPECT_TRUE(config.m_vecRemoteDocumentsAllowedServers.empty());
}

TEST_F(COWAADConfigTest, MissingServerOrOrganisationIsNotFound) {
  COWAADConfig config;
  config.InitProperties();
  config.m_strServerName = u"MAIL09";
  EXPECT_EQ(config.ReadProperties("mail09.quodeck.test"), S_OK);
  EXPECT_EQ(config.m_nVersion, 0);
  EXPECT_EQ(config.m_nRemoteDocumentsActionForUnknownServers, -1);

  std::shared_ptr<IADs> root;
  ASSERT_EQ(ADsGetObject(u"LDAP://rootDSE", root), S_OK);
  std::u16string organization = u"unchanged";
  organization.clear();
  EXPECT_EQ(GetExchangeOrganizationCN(root.get(), u"CN=Users,DC=quodeck,DC=test", organization), S_OK);
  EXPECT_TRUE(organization.empty());
  EXPECT_EQ(GetExchangeOrganizationCN(root.get(), u"CN=Configuration,DC=quodeck,DC=test", organization), S_OK);
  EXPECT_EQ(organization, u"Quodeck Org");
  std::u16string none;
  EXPECT_EQ(GetExchangeOrganizationCN(nullptr, u"CN=Configuration,DC=quodeck,DC=test", none), S_OK);
  EXPECT_TRUE(none.empty());
}

// The server and organisation names are values of their own RDNs in the search base, whatever
// characters they hold; the naming context stays the DN it is.
TEST(BuildOWASearchBase, NamesCannotChangeTheDn) {
  const std::vector<std::u16string> names = {
      u"MAIL01",        u"MAIL01,CN=Servers", u"a+CN=b",   u"q\"uote", u"back\\", u"semi;colon", u"<angle>",
      u"x=y",           u"#first",            u" lead",   u"trail ",  u"a/b",      u"caf\u00e9"};
  for (const std::u16string& server : names) {
    for (const std::u16string& organization : {std::u16string(u"Quodeck Org"), server}) {
      const std::u16string base = BuildOWASearchBase(server, organization, u"CN=Configuration,DC=quodeck,DC=test");
      const std::string text = platform::com::Utf16ToUtf8(base);
      LDAPDN dn = nullptr;
      ASSERT_EQ(ldap_str2dn(text.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3), LDAP_SUCCESS) << text;
      std::vector<std::string> values;
      for (int i = 0; dn[i]; ++i) {
        EXPECT_EQ(dn[i][1], nullptr) << text;  // every RDN holds one value
        values.emplace_back(dn[i][0]->la_value.bv_val, dn[i][0]->la_value.bv_len);
      }
      ldap_dnfree(dn);
      const std::vector<std::string> expected = {
          "HTTP", "Protocols", platform::com::Utf16ToUtf8(server), "Servers",
          "Exchange Administrative Group (FYDIBOHF23SPDLT)", "Administrative Groups",
          platform::com::Utf16ToUtf8(organization), "Microsoft Exchange", "Services", "Configuration", "quodeck", "test"};
      EXPECT_EQ(values, expected) << text;
    }
  }
}

// Unescaped, a "/" would make the path unreadable and a trailing backslash would swallow the
// comma after it. Escaped, each is a server of its own that the directory does not have:
// nothing is read and nothing fails.
TEST_F(COWAADConfigTest, ServerNamesAreTakenLiterally) {
  for (const char16_t* server : {u"MAIL01/x", u"MAIL01\\", u"MAIL01,CN=Protocols"}) {
    COWAADConfig config;
    config.InitProperties();
    config.m_strServerName = server;
    EXPECT_EQ(config.ReadProperties("mail01.quodeck.test"), S_OK) << platform::com::Utf16ToUtf8(server);
    EXPECT_EQ(config.m_nVersion, 0) << platform::com::Utf16ToUtf8(server);
    EXPECT_TRUE(config.m_vecRemoteDocumentsBlockedServers.empty());
  }
}

TEST(GetADsErrorText, OnlyWin32FacilityFailuresHaveAText) {
  EXPECT_TRUE(GetADsErrorText(E_FAIL).empty());
  EXPECT_TRUE(GetADsErrorText(E_ADS_PROPERTY_NOT_FOUND).empty());
  platform::directory::SetLastDirectoryError(ERROR_DS_SERVER_DOWN, "bind failed");
  EXPECT_EQ(GetADsErrorText(HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN)), u"bind failed LDAP Provider");
}

}  // namespace
