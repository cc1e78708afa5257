// Request paths as the static site reads them, and the types it sends.
#include "host/site/StaticSite.h"

#include <gtest/gtest.h>

namespace {

using host::site::DecodeRequestPath;

TEST(StaticSiteTest, PlainPathsDecodeAndOthersAreRefused) {
  struct Case {
    const char* target;
    const char* decoded;  // nullptr: refused
  };
  const Case cases[] = {
      {"/", "/"},
      {"/a%20b.html?x=1", "/a b.html"},
      {"/%41", "/A"},
      {"/a..b/c.", "/a..b/c."},
      {"/%2e%2e/x", nullptr},
      {"/a/%2E/x", nullptr},
      {"/a/..", nullptr},
      {"/a%2fb", nullptr},
      {"/a%2Fb", nullptr},
      {"/a%5cb", nullptr},
      {"/a%00", nullptr},
      {"/a%0a", nullptr},
      {"/a%", nullptr},
      {"/a%4", nullptr},
      {"/a%g0", nullptr},
      {"a/b", nullptr},
      {"", nullptr},
      {"/a\\b", nullptr},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeRequestPath(c.target);
    if (c.decoded == nullptr) {
      EXPECT_FALSE(decoded.has_value()) << c.target << " gave " << *decoded;
    } else {
      EXPECT_EQ(decoded.value_or("<refused>"), c.decoded) << c.target;
    }
  }
  EXPECT_FALSE(DecodeRequestPath(std::string_view("/a\0b", 4)).has_value());
}

TEST(StaticSiteTest, TypesFollowTheExtensionIgnoringCase) {
  EXPECT_EQ(host::site::ContentTypeOf("a/PAGE.HTM"), "text/html; charset=utf-8");
  EXPECT_EQ(host::site::ContentTypeOf("x.png"), "image/png");
  EXPECT_EQ(host::site::ContentTypeOf("x.exe"), "application/octet-stream");
  EXPECT_EQ(host::site::ContentTypeOf("noextension"), "application/octet-stream");
}

}  // namespace
