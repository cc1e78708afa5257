/*
 * Exercises the lists that say which user may be shown which cached id, kept under a hash text
 * together with a user name. Each test builds its own cache, fills it through Add and reads it
 * back through Check or Remove, so no state passes from one test to the next. The HRESULT tells
 * whether a call found or changed something, and the LONG of Check tells why an id was refused.
 * The last test turns to the COM side, where QueryInterface has its own error codes.
 */
#include "extension/pipeline/CSecurityCache.h"

#include <gtest/gtest.h>

#include "tests/support/logging/LogCapture.h"

namespace quodeck::extension {
namespace {

// The error starts at -1 so that a Check which leaves it unset cannot pass for 0. Each call also
// holds Check to its pairing: S_OK goes with 0 and S_FALSE with any other value.
LONG CheckError(CSecurityCache& cache, const char* hash, const char* user, const char* id) {
  LONG error = -1;
  const HRESULT hr = cache.Check(hash, user, id, &error);
  EXPECT_EQ(hr, error == 0 ? S_OK : S_FALSE);
  return error;
}

TEST(CSecurityCacheTest, AnIdAddedInTwoCasesIsKeptOnceAndOneUserInTwoCasesIsOneUser) {
  CSecurityCache cache;
  EXPECT_EQ(cache.Add("1234", "CORP\\Alice", "AbC_I1"), S_OK);
  EXPECT_EQ(cache.Add("1234", "corp\\alice", "abc_i1"), S_FALSE);
  EXPECT_EQ(cache.Add("1234", "CORP\\ALICE", "ABC_I1"), S_FALSE);
  EXPECT_EQ(CheckError(cache, "1234", "Corp\\Alice", "aBc_i1"), 0);
  // One removal takes the id off for every spelling: it was listed once.
  EXPECT_EQ(cache.Remove("1234", "CORP\\alice", "ABC_i1"), S_OK);
  // With its only id gone the user is unknown again, not a known user without this id, which would
  // give SECURITY_CACHE_NOT_LISTED.
  EXPECT_EQ(CheckError(cache, "1234", "CORP\\Alice", "AbC_I1"), SECURITY_CACHE_UNKNOWN_USER);
}

TEST(CSecurityCacheTest, ChecksNameTheUnknownUserAndTheUnlistedId) {
  CSecurityCache cache;
  ASSERT_EQ(cache.Add("1234", "CORP\\alice", "doc1"), S_OK);
  ASSERT_EQ(cache.Add("1234", "CORP\\alice", "doc2"), S_OK);
  struct Case {
    const char* name;
    const char* hash;
    const char* user;
    const char* id;
    LONG error;
  };
  // NOT_LISTED needs a known pair of hash and user. If the pair is unknown, the answer is
  // UNKNOWN_USER even for an id that someone else has listed.
  const Case cases[] = {
      {"listed", "1234", "corp\\ALICE", "DOC2", 0},
      {"id not listed", "1234", "CORP\\alice", "doc3", SECURITY_CACHE_NOT_LISTED},
      {"empty id", "1234", "CORP\\alice", "", SECURITY_CACHE_NOT_LISTED},
      {"null id", "1234", "CORP\\alice", nullptr, SECURITY_CACHE_NOT_LISTED},
      {"another user", "1234", "CORP\\bob", "doc1", SECURITY_CACHE_UNKNOWN_USER},
      // the hash is the folder name and compares exactly; the user alone does not open a list
      {"same user, other hash", "9999", "CORP\\alice", "doc1", SECURITY_CACHE_UNKNOWN_USER},
      {"empty user", "1234", "", "doc1", SECURITY_CACHE_UNKNOWN_USER},
      {"null hash", nullptr, "CORP\\alice", "doc1", SECURITY_CACHE_UNKNOWN_USER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckError(cache, c.hash, c.user, c.id), c.error);
  }
  EXPECT_EQ(cache.Check("1234", "CORP\\alice", "doc1", nullptr), E_POINTER);
}

TEST(CSecurityCacheTest, RemovingAnUnlistedIdSucceedsAndChangesNothing) {
  test::LogCapture capture;
  CSecurityCache cache;
  ASSERT_EQ(cache.Add("1234", "CORP\\alice", "doc1"), S_OK);
  EXPECT_EQ(cache.Remove("1234", "CORP\\alice", "doc9"), S_FALSE);
  EXPECT_EQ(cache.Remove("1234", "CORP\\bob", "doc1"), S_FALSE);
  EXPECT_EQ(CheckError(cache, "1234", "CORP\\alice", "doc1"), 0);
  // Must stand before the successful Remove below, because the capture keeps what was logged
  // earlier in the test.
  EXPECT_FALSE(capture.Contains("Security Cache remove"));
  EXPECT_EQ(cache.Remove("1234", "CORP\\alice", "DOC1"), S_OK);
  EXPECT_TRUE(capture.Contains("Security Cache remove UserHash: 1234 SecureID: DOC1  1"));
}

TEST(CSecurityCacheTest, EmptyTextsAreRefused) {
  CSecurityCache cache;
  // One text is empty in turn while the other two are good, so each argument is shown to be
  // checked by itself.
  for (const auto& [hash, user, id] : {std::tuple{"", "u", "i"}, std::tuple{"h", "", "i"}, std::tuple{"h", "u", ""}}) {
    EXPECT_EQ(cache.Add(hash, user, id), E_INVALIDARG);
    EXPECT_EQ(cache.Remove(hash, user, id), E_INVALIDARG);
  }
  EXPECT_EQ(cache.Add(nullptr, "u", "i"), E_INVALIDARG);
  EXPECT_EQ(cache.Remove("h", "u", nullptr), E_INVALIDARG);
}

TEST(CSecurityCacheTest, AfterClearEveryCheckGivesUnknownUser) {
  CSecurityCache cache;
  ASSERT_EQ(cache.Add("1", "D\\a", "x"), S_OK);
  ASSERT_EQ(cache.Add("2", "D\\b", "y"), S_OK);
  cache.Clear();
  EXPECT_EQ(CheckError(cache, "1", "D\\a", "x"), SECURITY_CACHE_UNKNOWN_USER);
  EXPECT_EQ(CheckError(cache, "2", "D\\b", "y"), SECURITY_CACHE_UNKNOWN_USER);
  EXPECT_EQ(cache.Add("1", "D\\a", "x"), S_OK);  // usable again
}

TEST(CSecurityCacheTest, OffersItselfAsISecurityCacheAndIUnknownOnly) {
  CSecurityCache cache;
  void* object = nullptr;
  ASSERT_EQ(cache.QueryInterface(ISecurityCache::IID, &object), S_OK);
  EXPECT_EQ(object, static_cast<ISecurityCache*>(&cache));
  ASSERT_EQ(cache.QueryInterface(platform::com::IID_IUnknown, &object), S_OK);
  const platform::com::Guid other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(cache.QueryInterface(other, &object), E_NOINTERFACE);
  // The pointer from the query before is still in object, so null here proves that a refused query
  // clears the output.
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(cache.QueryInterface(other, nullptr), E_POINTER);
}

}  // namespace
}  // namespace quodeck::extension
