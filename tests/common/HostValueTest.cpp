// The Host value check every page runs before it builds an address from the Host header.
#include <string>

#include <gtest/gtest.h>

#include "common/HostValue.h"

namespace {

// Judges name and port together. A part of a name may have 63 characters but not 64, and a port
// runs from 1 to 65535.
TEST(HostValueTest, OnlyANameOrAddressWithAnOptionalPortPasses) {
  struct Case {
    std::string value;
    bool valid;
  };
  // The value with a zero byte is built with an explicit length of 10; without it the string would
  // end at "mail", a plain one-word name like "server1". Digits and dots alone have to form a full
  // four-part address, so "1.2.3" and "12345" fail instead of passing as names. An IPv6 address
  // needs its brackets, which keep its colons apart from the one before the port.
  const Case cases[] = {
      {"mail.quodeck.test", true},
      {"MAIL.Quodeck.Test:443", true},
      {"server1", true},
      {"server1:8080", true},
      {"mail.quodeck.test.", true},  // the root's dot
      {"a-b.c-d.test:1", true},
      {"x.test:65535", true},
      {"127.0.0.1", true},
      {"10.1.2.3:80", true},
      {"[::1]", true},
      {"[::1]:8443", true},
      {"[2001:db8::ff00:42:8329]:443", true},
      {"[::ffff:192.0.2.1]", true},
      {std::string(63, 'a') + ".test", true},
      // Something that takes the browser elsewhere or splits the line.
      {"a:80@evil.example", false},
      {"a@evil.example", false},
      {"evil.example/x", false},
      {"evil.example\\x", false},
      {"evil.example:80/x", false},
      {"mail.test evil", false},
      {"mail.test\r\nX: 1", false},
      {std::string("mail\0.test", 10), false},
      {"mail.test\t", false},
      {"evil\"'></SCRIPT><script>x()</script>", false},
      {"m\xC3\xA4il.test", false},
      {"mail.test#x", false},
      {"mail.test?x", false},
      {"mail_server.test", false},
      // Malformed names, addresses and ports.
      {"", false},
      {":443", false},
      {"mail.test:", false},
      {"mail.test:0", false},
      {"mail.test:65536", false},
      {"mail.test:123456", false},
      {"mail.test:8a", false},
      {"mail.test:+80", false},
      {"mail.test:80:80", false},
      {".mail.test", false},
      {"mail..test", false},
      {"-mail.test", false},
      {"mail-.test", false},
      {std::string(64, 'a') + ".test", false},
      {std::string(250, 'a') + ".test", false},
      {"999.1.1.1", false},
      {"1.2.3", false},
      {"12345", false},
      {"::1", false},
      {"[::1", false},
      {"[]", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[fe80::1%eth0]", false},
      {"[mail.test]", false},
      {"[::1]@evil.example", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidHostValue(c.value), c.valid) << c.value;
  }
}

// The two halves are stricter alone: the name check refuses "mail.test:80", which is fine as a
// whole value, and the port check takes the digits without the colon. Leading zeros are accepted,
// so "08080" passes, while a sign is not.
TEST(HostValueTest, NameAndPortAreJudgedAlone) {
  EXPECT_TRUE(IsValidHostName("[::1]"));
  EXPECT_TRUE(IsValidHostName("mail.test"));
  EXPECT_FALSE(IsValidHostName("mail.test:80"));
  EXPECT_FALSE(IsValidHostName("a@b"));
  EXPECT_TRUE(IsValidHostPort("80"));
  EXPECT_TRUE(IsValidHostPort("08080"));
  EXPECT_FALSE(IsValidHostPort(""));
  EXPECT_FALSE(IsValidHostPort("0"));
  EXPECT_FALSE(IsValidHostPort("65536"));
  EXPECT_FALSE(IsValidHostPort("-1"));
}

}  // namespace
