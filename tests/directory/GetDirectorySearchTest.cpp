// Opening the directory search: the namespaces, direct paths, and a namespace with no server.
#include <gtest/gtest.h>

#include <fstream>

#include "directory/CADUserConfig.h"
#include "directory/COWAADConfig.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/slapd/DirectoryTestRoot.h"

namespace {

class GetDirectorySearchTest : public quodeck::test::DirectoryTestRoot {};

TEST_F(GetDirectorySearchTest, OpensNamespacesAndPaths) {
  std::shared_ptr<IDirectorySearch> search;
  EXPECT_EQ(GetDirectorySearch(search, u"GC:"), S_OK);
  EXPECT_TRUE(search);
  EXPECT_EQ(GetDirectorySearch(search, u"LDAP:"), S_OK);
  EXPECT_TRUE(search);
  EXPECT_EQ(GetDirectorySearch(search, u"GC://CN=Users,DC=quodeck,DC=test"), S_OK);
  EXPECT_TRUE(search);
  // The pointer still holds the search opened just before, so the check after this call proves
  // that a failed open clears it.
  EXPECT_EQ(GetDirectorySearch(search, u"LDAP://CN=Nowhere,DC=quodeck,DC=test"),
            HRESULT_FROM_WIN32(ERROR_DS_NO_SUCH_OBJECT));
  EXPECT_FALSE(search);
  EXPECT_EQ(GetDirectorySearch(search, u"gc:"), E_ADS_BAD_PATHNAME);  // names are case-sensitive
}

// Each step of opening a namespace that fails has its own line; the result is that step's.
TEST_F(GetDirectorySearchTest, FailingStepsAreTraced) {
  quodeck::test::LogCapture log;
  std::shared_ptr<IDirectorySearch> search;
  // The child is bound when it is enumerated: a server that is down fails there.
  slapd_.Stop();
  EXPECT_EQ(GetDirectorySearch(search, u"GC:"), HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN));
  EXPECT_FALSE(search);
  // The logged code is the returned HRESULT: ERROR_DS_SERVER_DOWN is 8250, or 203a in hex, below
  // the 8007 that HRESULT_FROM_WIN32 puts in front.
  EXPECT_TRUE(log.Contains("GetDirectorySearch ADsEnumerateNext failed: 0x8007203a"));
  EXPECT_FALSE(log.Contains("ADsFreeEnumerator"));

  // A full path is opened directly without enumerating a namespace, so the same outage is logged
  // under another step, together with the path.
  EXPECT_EQ(GetDirectorySearch(search, u"LDAP://CN=Users,DC=quodeck,DC=test"), HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN));
  EXPECT_TRUE(log.Contains("GetDirectorySearch ADsOpenObject IID_IDirectorySearch Path: LDAP://CN=Users,DC=quodeck,"
                           "DC=test failed: 0x8007203a"));

  { std::ofstream out(root_ / "platform.xml"); out << "<platform/>"; }
  // The rewritten platform.xml takes effect for the calls below through this reload.
  platform::config::Reload();
  // Drops the ADsEnumerateNext line logged earlier, which would otherwise break the last check of
  // this test.
  log.Clear();
  EXPECT_EQ(GetDirectorySearch(search, u"LDAP:"), HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION));
  EXPECT_TRUE(log.Contains("GetDirectorySearch ADsOpenObject failed to OPEN GC:: 0x8007064a"));
  // Without a directory configuration the namespace does not open, so enumeration is never
  // reached.
  EXPECT_FALSE(log.Contains("ADsEnumerateNext"));
}

TEST_F(GetDirectorySearchTest, NamespaceWithoutServerHasNoChild) {
  quodeck::test::LogCapture log;
  {
    std::ofstream out(root_ / "platform.xml");
    // Only an ldap element is written, which leaves GC: with no server behind it while LDAP: still
    // has one.
    out << "<platform><directory><ldap uri=\"" << slapd_.Uri()
        << "\" base=\"DC=quodeck,DC=test\"/></directory></platform>";
  }
  platform::config::Reload();
  std::shared_ptr<IDirectorySearch> search;
  // S_FALSE counts as success for SUCCEEDED, yet the pointer is empty; a caller has to test for
  // S_OK or for the pointer before using the search.
  EXPECT_EQ(GetDirectorySearch(search, u"GC:"), S_FALSE);
  EXPECT_FALSE(search);
  EXPECT_FALSE(log.Contains("GetDirectorySearch"));  // no child is no failure
  CADUserConfig config;
  config.SetUserFilter("alice", 0);
  std::string text = "unchanged";
  // With no search to run the property read fails, and the caller's text keeps its former value.
  EXPECT_EQ(config.GetProperty("sAMAccountName", text), E_FAIL);
  EXPECT_EQ(text, "unchanged");
  // An anonymous bind reads nothing from this server either.
  EXPECT_EQ(GetDirectorySearch(search, u"LDAP:"), S_OK);
  ASSERT_TRUE(search);
  std::u16string value;
  // Opening succeeded just above, so a refused read shows only once a search runs; the check
  // accepts any failure code and requires that no value comes back.
  EXPECT_TRUE(FAILED(config.FindUsers(search.get(), u"(sAMAccountName=alice)", u"sAMAccountName", value)));
  EXPECT_TRUE(value.empty());
}

TEST_F(GetDirectorySearchTest, NoPlatformElementIsAConfigurationError) {
  { std::ofstream out(root_ / "platform.xml"); out << "<platform/>"; }
  platform::config::Reload();
  std::shared_ptr<IDirectorySearch> search;
  EXPECT_EQ(GetDirectorySearch(search, u"GC:"), HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION));
  COWAADConfig owa;
  owa.InitProperties();
  owa.m_strServerName = u"MAIL01";
  // The configuration error reaches the caller of ReadProperties with its code intact, so the text
  // looked up from it can still point to the directory settings.
  HRESULT hr = owa.ReadProperties("mail01");
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION));
  EXPECT_NE(GetADsErrorText(hr).find(u"directory"), std::u16string::npos);
}

}  // namespace
