// The groups clients are counted in for their share of the connection places.
#include "host/net/ClientAddress.h"

#include <gtest/gtest.h>

namespace {

using host::net::AddressGroupOf;

TEST(ClientAddressTest, IPv4CountsByAddressAndIPv6ByItsSlash64) {
  struct Case {
    const char* address;
    const char* group;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"192.0.2.7", "192.0.2.7"},
      // One /64, however the last 64 bits are chosen.
      {"2001:db8:0:1::1", "2001:db8:0:1::/64"},
      {"2001:db8:0:1:ffff:ffff:ffff:fffe", "2001:db8:0:1::/64"},
      {"2001:0DB8:0000:0001:1234:5678:9abc:def0", "2001:db8:0:1::/64"},
      // The next /64 is another client.
      {"2001:db8:0:2::1", "2001:db8:0:2::/64"},
      {"::1", "::/64"},
      {"fe80::1%1", "fe80::/64"},
      // A dual-stack listener's IPv4 client is its IPv4 address.
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      // Not an address: its own key.
      {"", ""},
      {"not-an-address", "not-an-address"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressGroupOf(c.address), c.group) << c.address;
}

}  // namespace
