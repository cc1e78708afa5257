// The slapd fixture itself: it starts, serves the sample data with memberOf filled in, refuses
// anonymous reads, writes the platform.xml element and its password file, and stops by pid.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#define LDAP_DEPRECATED 0
#include <ldap.h>

#include "platform/config/PlatformConfig.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/slapd/SlapdServer.h"

namespace {

namespace fs = std::filesystem;
using namespace quodeck::test;

// Values of `attribute` of the entries `filter` selects, bound as `dn` (anonymous when empty).
int Search(const std::string& uri, const std::string& dn, const std::string& password, const std::string& filter,
           const char* attribute, std::vector<std::string>& values) {
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, uri.c_str());
  if (rc != LDAP_SUCCESS) return rc;
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  rc = ldap_sasl_bind_s(ld, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc == LDAP_SUCCESS) {
    char* attrs[] = {const_cast<char*>(attribute), nullptr};
    LDAPMessage* result = nullptr;
    rc = ldap_search_ext_s(ld, sample::kBaseDn, LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr, nullptr,
                           nullptr, 0, &result);
    for (LDAPMessage* e = ldap_first_entry(ld, result); e; e = ldap_next_entry(ld, e)) {
      berval** vals = ldap_get_values_len(ld, e, attribute);
      for (int i = 0; vals && vals[i]; ++i) values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
      ldap_value_free_len(vals);
    }
    ldap_msgfree(result);
  }
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return rc;
}

TEST(SlapdFixture, ServesSampleDataToTheServiceAccountOnly) {
  SlapdServer slapd;
  ASSERT_TRUE(slapd.Start()) << slapd.Error();
  std::vector<std::string> groups;
  ASSERT_EQ(Search(slapd.Uri(), sample::kServiceDn, sample::kServicePassword, "(sAMAccountName=alice)", "memberOf",
                   groups),
            LDAP_SUCCESS);
  EXPECT_EQ(groups.size(), sample::kAlice.groups.size());

  std::vector<std::string> anonymous;
  Search(slapd.Uri(), "", "", "(sAMAccountName=alice)", "sAMAccountName", anonymous);
  EXPECT_TRUE(anonymous.empty());
}

TEST(SlapdFixture, WritesThePlatformElementAndStopsByPid) {
  TempDir dir("slapd-fixture");
  const fs::path root = dir.path();
  { std::ofstream(root / "platform.xml") << "<platform><kerberos realm=\"QUODECK.TEST\"/><directory/></platform>"; }
  SlapdServer slapd;
  ASSERT_TRUE(slapd.Start()) << slapd.Error();
  ASSERT_TRUE(slapd.WriteDirectoryConfig(root)) << slapd.Error();

  platform::config::SetInstallRoot(root);
  EXPECT_EQ(platform::config::Text("/platform/kerberos/@realm"), "QUODECK.TEST");
  EXPECT_EQ(platform::config::Text("/platform/directory/ldap/@uri"), slapd.Uri());
  EXPECT_EQ(platform::config::Text("/platform/directory/bind/@dn"), sample::kServiceDn);
  struct stat st {};
  ASSERT_EQ(::stat((root / "var" / "directory.secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path folder = slapd.Folder();
  slapd.Stop();
  EXPECT_FALSE(slapd.Running());
  EXPECT_FALSE(fs::exists(folder));
  std::vector<std::string> values;
  EXPECT_NE(Search(slapd.Uri(), sample::kServiceDn, sample::kServicePassword, "(sAMAccountName=alice)",
                   "sAMAccountName", values),
            LDAP_SUCCESS);
}

}  // namespace
