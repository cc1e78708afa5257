#include "platform/win32/HostAddresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::win32::IsOwnAddress;
using platform::win32::ResolveHostAddresses;

TEST(HostAddressesTest, TheLoopbackAddressInEveryFormIsOwnAndOtherTextIsNot) {
  struct Case {
    const char* address;
    bool own;
  };
  const Case cases[] = {
      {"127.0.0.1", true},       {"127.0.0.2", false},    {"127.255.0.9", false}, {"::1", true},
      {"::ffff:127.0.0.1", true}, {"0:0:0:0:0:0:0:1", true}, {"192.0.2.7", false},  {"2001:db8::1", false},
      {"localhost", false},      {"", false},             {"127.0.0.1 ", false}, {"::ffff:192.0.2.7", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOwnAddress(c.address), c.own) << c.address;
}

TEST(HostAddressesTest, LiteralsResolveToThemselvesInOneSpelling) {
  std::vector<std::string> addresses;
  ASSERT_TRUE(ResolveHostAddresses("127.0.0.2", addresses));
  EXPECT_EQ(addresses, std::vector<std::string>{"127.0.0.2"});
  ASSERT_TRUE(ResolveHostAddresses("::ffff:127.0.0.3", addresses));
  EXPECT_EQ(addresses, std::vector<std::string>{"127.0.0.3"});
  ASSERT_TRUE(ResolveHostAddresses("0::1", addresses));
  EXPECT_EQ(addresses, std::vector<std::string>{"::1"});
}

TEST(HostAddressesTest, LocalhostResolvesToOwnAddressesAndNonsenseToNothing) {
  std::vector<std::string> addresses;
  ASSERT_TRUE(ResolveHostAddresses("localhost", addresses));
  for (const std::string& a : addresses) EXPECT_TRUE(IsOwnAddress(a)) << a;
  EXPECT_FALSE(ResolveHostAddresses("no-such-host.invalid", addresses));
  EXPECT_TRUE(addresses.empty());
  EXPECT_FALSE(ResolveHostAddresses("", addresses));
}

}  // namespace
