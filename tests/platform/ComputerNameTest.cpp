/*
 * Checks the computer name calls against names configured in a temporary platform.xml and against
 * the machine's own. Each test starts from an empty platform element; one that needs a configured
 * name rewrites the file and reloads the configuration before it asks. Names are read through
 * GetComputerNameExA, with its size and last-error rules, or through
 * platform::win32::ComputerName, which fills a string. The install root outlives a test, so
 * teardown clears it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/config/PlatformConfig.h"
#include "platform/win32/ComputerName.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;

class ComputerNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("<platform/>");
    platform::config::SetInstallRoot(root_);
  }
  void TearDown() override {
    platform::config::SetInstallRoot({});
  }
  void Write(const std::string& xml) {
    // The temporary stream closes at the end of this statement, so the whole text is written
    // before Reload runs.
    std::ofstream(root_ / "platform.xml") << xml;
    platform::config::Reload();
  }
  // Must stay declared before root_, whose initializer reads its path.
  quodeck::test::TempDir dir_{"computer-name"};
  const fs::path root_ = dir_.path();
};

// The size goes in as the buffer's room. It comes back as 20 when that is too small (19 characters
// plus the zero) and as 19 on success, so it has to be set again before another call.
TEST_F(ComputerNameTest, SizeQueryThenRead) {
  Write(R"(<platform><computer hostName="MAIL01" fullName="mail01.quodeck.test"/></platform>)");
  // No buffer: the room needed, zero included.
  DWORD size = 0;
  SetLastError(0);
  EXPECT_FALSE(GetComputerNameExA(ComputerNameDnsFullyQualified, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(size, 20u);
  // One short: still more data, and the buffer is untouched.
  char buffer[64] = "untouched";
  size = 19;
  EXPECT_FALSE(GetComputerNameExA(ComputerNameDnsFullyQualified, buffer, &size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(size, 20u);
  EXPECT_STREQ(buffer, "untouched");
  // Exactly enough: the length without the zero.
  size = 20;
  ASSERT_TRUE(GetComputerNameExA(ComputerNameDnsFullyQualified, buffer, &size));
  EXPECT_EQ(size, 19u);
  EXPECT_STREQ(buffer, "mail01.quodeck.test");
  size = sizeof buffer;
  ASSERT_TRUE(GetComputerNameExA(ComputerNameDnsHostname, buffer, &size));
  EXPECT_EQ(size, 6u);
  EXPECT_STREQ(buffer, "MAIL01");
}

TEST_F(ComputerNameTest, ConfiguredHostNameAloneIsAlsoTheFullName) {
  Write(R"(<platform><computer hostName="MAIL02"/></platform>)");
  std::string name;
  ASSERT_TRUE(platform::win32::ComputerName(ComputerNameDnsFullyQualified, name));
  EXPECT_EQ(name, "MAIL02");
}

TEST_F(ComputerNameTest, SystemNamesWithoutConfiguration) {
  char host[256] = {};
  // The zeroed array and the byte held back keep the name terminated even if it is cut short.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string name;
  ASSERT_TRUE(platform::win32::ComputerName(ComputerNameDnsHostname, name));
  EXPECT_EQ(name, host);
  // The resolver's canonical name, or the host name when it has none: never empty.
  ASSERT_TRUE(platform::win32::ComputerName(ComputerNameDnsFullyQualified, name));
  EXPECT_FALSE(name.empty());
}

TEST_F(ComputerNameTest, BadArguments) {
  char buffer[16];
  DWORD size = sizeof buffer;
  EXPECT_FALSE(GetComputerNameExA(ComputerNameDnsHostname, buffer, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetComputerNameExA(ComputerNameNetBIOS, buffer, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetComputerNameExA(ComputerNameMax, buffer, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
