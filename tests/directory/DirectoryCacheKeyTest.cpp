/*
 * Runs DirectoryCacheKey over a table of logon names and expected keys, so that spellings of one
 * logon share a key: ASCII letters are lowered, and a slash becomes a backslash only where it is
 * the single separator between two nonempty halves.
 */
#include <gtest/gtest.h>

#include <string>

#include "directory/DirectoryCacheKey.h"

namespace {

using quodeck::directory::DirectoryCacheKey;

TEST(DirectoryCacheKey, OneKeyPerLogonUser) {
  struct Case {
    std::string user;
    std::string key;
  } cases[] = {
      {"QUODECK\\JDoe", "quodeck\\jdoe"},
      {"quodeck\\jdoe", "quodeck\\jdoe"},
      {"QUODECK/JDoe", "quodeck\\jdoe"},  // the same logon written with a slash
      {"JDoe@Quodeck.Test", "jdoe@quodeck.test"},
      {"JDoe", "jdoe"},
      {"S-1-5-21-1-2-3-1104", "s-1-5-21-1-2-3-1104"},
      {"/o=Org/ou=Site/cn=Recipients/cn=JDoe", "/o=org/ou=site/cn=recipients/cn=jdoe"},
      {"/jdoe", "/jdoe"},
      {"jdoe/", "jdoe/"},
      {"a/b/c", "a/b/c"},
      {"D\\\xC3\x89mile", "d\\\xC3\x89mile"},  // only ASCII letters are folded
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DirectoryCacheKey(c.user), c.key) << c.user;
}

}  // namespace
