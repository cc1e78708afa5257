/*
 * Checks that Format returns at most as many characters as its first argument allows, and nothing
 * past a zero byte.
 */
#include "common/Format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quodeck::Format;

// The %c case puts a zero byte between "ab" and "de", so of five formatted characters two come
// back.
TEST(Format, CutsAtTheCallersLengthAndEndsAtAZeroByte) {
  const std::string longText(5000, 'x');
  struct Case {
    const char* what;
    std::string result;
    std::string expected;
  } cases[] = {
      {"short", Format(511, "%s=%d", "n", 42), "n=42"},
      {"cut in the small buffer", Format(5, "%s", "abcdefgh"), "abcde"},
      {"longer than the small buffer, not cut", Format(4095, "%s", longText.c_str()), std::string(4095, 'x')},
      {"exactly the length", Format(5000, "%s", longText.c_str()), longText},
      {"a zero character ends it", Format(100, "ab%cde", 0), "ab"},
      {"nothing asked", Format(0, "%s", "abc"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
}

}  // namespace
