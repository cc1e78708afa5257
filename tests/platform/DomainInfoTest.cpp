#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/config/PlatformConfig.h"
#include "platform/directory/DomainInfo.h"
#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;

class DomainInfoTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::config::SetInstallRoot(previous_); }
  void WritePlatform(const std::string& text) {
    std::ofstream(dir_.path() / "platform.xml") << text;
    platform::config::SetInstallRoot(dir_.path());
    platform::config::Reload();
  }
  static std::string Narrow(const WCHAR* text) {
    return text == nullptr ? "(null)" : std::string(text, text + std::char_traits<char16_t>::length(text));
  }
  // The host names DsGetDcNextA gives, "<mark>" for the file mark, then the closing code.
  static std::vector<std::string> Enumerate(const char* domain, ULONG options, ULONG flags) {
    HANDLE context = nullptr;
    const DWORD opened = DsGetDcOpenA(domain, options, nullptr, nullptr, nullptr, flags, &context);
    if (opened != ERROR_SUCCESS) return {"open " + std::to_string(opened)};
    std::vector<std::string> seen;
    for (int guard = 0; guard < 10; ++guard) {
      ULONG count = 7;
      void* addresses = &count;
      char* host = nullptr;
      const DWORD rc = DsGetDcNextA(context, &count, &addresses, &host);
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(addresses, nullptr);
      if (rc == ERROR_SUCCESS) {
        seen.emplace_back(host);
        NetApiBufferFree(host);
      } else if (rc == ERROR_FILEMARK_DETECTED) {
        seen.emplace_back("<mark>");
      } else {
        seen.push_back("end " + std::to_string(rc));
        break;
      }
    }
    DsGetDcCloseW(context);
    return seen;
  }

  quodeck::test::TempDir dir_{"domain-info"};
  fs::path previous_ = platform::config::InstallRoot();
};

constexpr char kTwoServers[] =
    R"(<platform><directory site="Branch">)"
    R"(<globalCatalog uri="ldap://127.0.0.1:3268/" base="DC=quodeck,DC=test"/>)"
    R"(<ldap uri="ldap://localhost:389/" base="DC=Sales, DC=Quodeck,DC=test"/></directory></platform>)";

TEST_F(DomainInfoTest, PrimaryDomainFromTheConfiguredBases) {
  WritePlatform(kTwoServers);
  BYTE* buffer = nullptr;
  ASSERT_EQ(DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &buffer), ERROR_SUCCESS);
  auto* info = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(buffer);
  EXPECT_EQ(info->MachineRole, DsRole_RoleMemberServer);
  EXPECT_EQ(Narrow(info->DomainNameDns), "Sales.Quodeck.test");
  EXPECT_EQ(Narrow(info->DomainNameFlat), "SALES");
  EXPECT_EQ(Narrow(info->DomainForestName), "quodeck.test");
  DsRoleFreeMemory(buffer);

  const WCHAR server[] = u"other";
  EXPECT_EQ(DsRoleGetPrimaryDomainInformation(server, DsRolePrimaryDomainInfoBasic, &buffer), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, nullptr),
            ERROR_INVALID_PARAMETER);

  // No <directory>: a machine in no domain, and no controller anywhere.
  WritePlatform("<platform/>");
  ASSERT_EQ(DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &buffer), ERROR_SUCCESS);
  info = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(buffer);
  EXPECT_EQ(info->MachineRole, DsRole_RoleStandaloneServer);
  EXPECT_EQ(info->DomainNameDns, nullptr);
  DsRoleFreeMemory(buffer);
  DOMAIN_CONTROLLER_INFOA* dc = nullptr;
  EXPECT_EQ(DsGetDcNameA(nullptr, nullptr, nullptr, nullptr, 0, &dc), ERROR_NO_SUCH_DOMAIN);
  EXPECT_EQ(dc, nullptr);
  EXPECT_EQ(Enumerate("quodeck.test", 0, 0), std::vector<std::string>{"open 1355"});
}

TEST_F(DomainInfoTest, ControllersByDomainHostAndGlobalCatalog) {
  WritePlatform(kTwoServers);
  struct Case {
    const char* computer;
    const char* domain;
    ULONG flags;
    DWORD result;
    const char* name;  // DomainControllerName
    bool gc;
  } cases[] = {
      {nullptr, nullptr, DS_GC_SERVER_REQUIRED, ERROR_SUCCESS, "\\\\127.0.0.1", true},
      {nullptr, "SALES.quodeck.test", 0, ERROR_SUCCESS, "\\\\127.0.0.1", true},
      {nullptr, "sales", 0, ERROR_SUCCESS, "\\\\127.0.0.1", true},
      {nullptr, "other.test", 0, ERROR_NO_SUCH_DOMAIN, nullptr, false},
      {"LOCALHOST", nullptr, 0, ERROR_SUCCESS, "\\\\localhost", false},
      {"\\\\localhost", nullptr, 0, ERROR_SUCCESS, "\\\\localhost", false},
      {"localhost", nullptr, DS_GC_SERVER_REQUIRED, ERROR_NO_SUCH_DOMAIN, nullptr, false},
      {"elsewhere", nullptr, 0, ERROR_NO_SUCH_DOMAIN, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.computer ? c.computer : "-") + " " + (c.domain ? c.domain : "-"));
    DOMAIN_CONTROLLER_INFOA* dc = nullptr;
    ASSERT_EQ(DsGetDcNameA(c.computer, c.domain, nullptr, nullptr, c.flags, &dc), c.result);
    if (c.result != ERROR_SUCCESS) {
      EXPECT_EQ(dc, nullptr);
      continue;
    }
    ASSERT_NE(dc, nullptr);
    EXPECT_STREQ(dc->DomainControllerName, c.name);
    EXPECT_EQ((dc->Flags & DS_GC_FLAG) != 0, c.gc);
    EXPECT_STREQ(dc->DomainName, "Sales.Quodeck.test");
    EXPECT_STREQ(dc->DnsForestName, "quodeck.test");
    EXPECT_STREQ(dc->DcSiteName, "Branch");
    EXPECT_STREQ(dc->ClientSiteName, "Branch");
    EXPECT_EQ(dc->DomainControllerAddressType, DS_INET_ADDRESS);
    EXPECT_EQ(std::string(dc->DomainControllerAddress).rfind("\\\\", 0), 0u);
    NetApiBufferFree(dc);
  }
  DOMAIN_CONTROLLER_INFOA* dc = nullptr;
  ASSERT_EQ(DsGetDcNameA(nullptr, nullptr, nullptr, nullptr, 0, &dc), ERROR_SUCCESS);
  EXPECT_STREQ(dc->DomainControllerAddress, "\\\\127.0.0.1");
  NetApiBufferFree(dc);
  EXPECT_EQ(DsGetDcNameA(nullptr, nullptr, nullptr, nullptr, 0, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(DomainInfoTest, EnumerationWithAndWithoutTheFileMark) {
  WritePlatform(kTwoServers);
  using List = std::vector<std::string>;
  EXPECT_EQ(Enumerate("sales.quodeck.test", DS_NOTIFY_AFTER_SITE_RECORDS, DS_GC_SERVER_REQUIRED),
            (List{"127.0.0.1", "<mark>", "end 259"}));
  EXPECT_EQ(Enumerate("sales.quodeck.test", 0, 0), (List{"127.0.0.1", "localhost", "end 259"}));
  EXPECT_EQ(Enumerate("quodeck.test", 0, 0), List{"open 1355"});  // the forest is not the domain

  int notAnEnumeration = 0;
  char* host = nullptr;
  EXPECT_EQ(DsGetDcNextA(&notAnEnumeration, nullptr, nullptr, &host), ERROR_INVALID_HANDLE);
  DsGetDcCloseW(&notAnEnumeration);  // ignored

  // One server for both roles, and the default site.
  WritePlatform(R"(<platform><directory><globalCatalog uri="ldap://[::1]:3268/" base="DC=q,DC=test"/>)"
                R"(<ldap uri="ldap://[::1]:389/" base="DC=q,DC=test"/></directory></platform>)");
  EXPECT_EQ(Enumerate("Q.TEST", 0, 0), (List{"::1", "end 259"}));
  DOMAIN_CONTROLLER_INFOA* dc = nullptr;
  ASSERT_EQ(DsGetDcNameA(nullptr, "q.test", nullptr, nullptr, DS_GC_SERVER_REQUIRED, &dc), ERROR_SUCCESS);
  EXPECT_STREQ(dc->DcSiteName, "Default-First-Site-Name");
  NetApiBufferFree(dc);
}

}  // namespace
