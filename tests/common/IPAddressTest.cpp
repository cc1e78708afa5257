/*
 * Checks how address texts become IPAddress records and how a range built from two texts decides
 * membership. V4 and V6 assemble the expected records by hand, so parsed results are compared with
 * values that never went through the parser. NormalizeIPAddress fills the record and also rewrites
 * the text it is given, so the tests look at both, and for malformed input they check that neither
 * changed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/IPAddress.h"
#include "common/Log.h"
#include "tests/support/logging/LogCapture.h"

namespace {

// Only groups 0 to 3 are written; the others keep what a default IPAddress holds.
IPAddress V4(int a, int b, int c, int d) {
  IPAddress r;
  r.isIPv4 = true;
  r.groups[0] = a, r.groups[1] = b, r.groups[2] = c, r.groups[3] = d;
  return r;
}
// g must hold at least eight values, as g[i] is not range checked; isIPv4 keeps its default.
IPAddress V6(std::vector<int> g) {
  IPAddress r;
  for (int i = 0; i < 8; ++i) r.groups[i] = g[i];
  return r;
}

TEST(NormalizeIPAddress, SpellingsOfOneAddressReadAlike) {
  struct Case {
    const char* text;
    IPAddress expected;
    const char* canonical;
  };
  const Case cases[] = {
      {"192.168.0.1", V4(192, 168, 0, 1), "192.168.0.1"},
      {" 10.0.0.7 ", V4(10, 0, 0, 7), "10.0.0.7"},
      {"::1", V6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {"::", V6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {"1::", V6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {"fe80::1", V6({0xFE80, 0, 0, 0, 0, 0, 0, 1}), "fe80::1"},
      {"FE80::1", V6({0xFE80, 0, 0, 0, 0, 0, 0, 1}), "fe80::1"},
      {"2001:db8::1", V6({0x2001, 0xDB8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", V6({0x2001, 0xDB8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {"::ffff:10.0.0.1", V4(10, 0, 0, 1), "10.0.0.1"},  // IPv4-mapped compares as IPv4
      {"::FFFF:0a00:0001", V4(10, 0, 0, 1), "10.0.0.1"},
  };
  for (const Case& c : cases) {
    ci_string text = c.text;
    IPAddress got;
    EXPECT_TRUE(NormalizeIPAddress(text, got)) << c.text;
    EXPECT_EQ(got, c.expected) << c.text;
    // Compared as std::string so that letter case counts: "FE80::1" must have become "fe80::1".
    EXPECT_EQ(std::string(text.c_str()), c.canonical) << c.text;
  }
}

TEST(NormalizeIPAddress, MalformedTextsAreTracedAndLeaveTheRecord) {
  quodeck::test::LogCapture capture;
  const char* bad[] = {"localhost", "10.1", "1.2.3.4.5", "256.1.1.1", "1.2.3.-4", "fe80::1::2", "12345::",
                       "", "0x10.0.0.1", "1.2.3.4 5", "::ffff:1.2.3"};
  for (const char* text : bad) {
    ci_string t = text;
    // A recognisable starting value, so that a half-finished parse shows: "1.2.3.-4" must not
    // leave 1, 2, 3 behind.
    IPAddress record = V4(9, 9, 9, 9);
    EXPECT_FALSE(NormalizeIPAddress(t, record)) << text;
    EXPECT_EQ(record, V4(9, 9, 9, 9)) << text;
    EXPECT_EQ(std::string(t.c_str()), text);
  }
  ASSERT_FALSE(capture.Lines().empty());
  // Tied to the order of the list: "localhost" is the first text refused, so its trace line comes
  // first.
  EXPECT_EQ(capture.Lines()[0], "IP not in IPv4 ot IPV6 format localhost");
}

TEST(IPRange, WholeAddressesAndOneFamily) {
  struct Case {
    const char* from;
    const char* to;
    const char* address;
    bool valid;
    bool contains;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.5.100", "10.0.3.7", true, true},
      {"10.0.0.1", "10.0.5.100", "10.0.5.100", true, true},
      {"10.0.0.1", "10.0.5.100", "10.0.0.200", true, true},  // whole-address order, not group by group
      {"10.0.0.1", "10.0.5.100", "10.0.5.101", true, false},
      {"10.0.0.1", "10.0.5.100", "10.0.0.0", true, false},
      {"10.0.0.1", "10.0.0.1", "10.0.0.1", true, true},
      {"10.0.0.0", "10.255.255.255", "::ffff:10.1.2.3", true, true},
      {"10.0.0.0", "10.255.255.255", "fe80::1", true, false},
      {"fe80::", "fe80::ffff", "FE80::00ff", true, true},
      {"fe80::", "fe80::ffff", "fe80::1:0", true, false},
      {"10.0.0.1", "bogus", "10.0.0.1", false, false},  // a malformed end: never read as zeros
      {"bogus", "10.0.0.1", "0.0.0.0", false, false},
      {"10.0.0.9", "10.0.0.1", "10.0.0.5", false, false},  // reversed
      {"10.0.0.1", "fe80::1", "10.0.0.5", false, false},   // mixed families
  };
  for (const Case& c : cases) {
    IPRange range = NormalizeIPRange({c.from, c.to});
    EXPECT_EQ(range.valid, c.valid) << c.from << "-" << c.to;
    ci_string text = c.address;
    IPAddress address;
    ASSERT_TRUE(NormalizeIPAddress(text, address)) << c.address;
    // Asked of invalid ranges too, which must contain nothing, not even an address equal to their
    // one good end.
    EXPECT_EQ(range.Contains(address), c.contains) << c.from << "-" << c.to << " " << c.address;
  }
  IPAddress remote;
  EXPECT_TRUE(ParseIPAddress("127.0.0.1", remote));
  EXPECT_EQ(remote, V4(127, 0, 0, 1));
  EXPECT_FALSE(ParseIPAddress("127.1", remote));
}

}  // namespace
