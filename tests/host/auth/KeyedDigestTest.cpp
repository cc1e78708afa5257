// The login cache's keyed digest: one text gives one digest, any other text or another
// process key another; nothing before Start.
#include "host/auth/KeyedDigest.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using host::auth::KeyedDigest;

TEST(KeyedDigestTest, OneTextOneDigestPerKey) {
  KeyedDigest unstarted;
  // An empty digest is the sign of a missing Start, so it must not be taken for the digest of a
  // text.
  EXPECT_EQ(unstarted.Digest("text"), "");

  KeyedDigest first, second;
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  // The length is given because the text holds NULs: 10 + 1 + 5 + 1 + 6 = 23. Without it the
  // string would end after "file:users".
  const std::string text("file:users\0alice\0secret", 23);
  const std::string digest = first.Digest(text);
  EXPECT_EQ(digest.size(), 32u);
  EXPECT_EQ(first.Digest(text), digest) << "the prepared state is copied, not consumed";
  EXPECT_NE(second.Digest(text), digest) << "each key its own digests";
  // Only the last byte differs, behind both NULs, so a digest that stopped at a NUL would fail
  // here.
  EXPECT_NE(first.Digest(std::string("file:users\0alice\0secreT", 23)), digest);
  EXPECT_NE(first.Digest(""), digest);
  EXPECT_EQ(first.Digest("").size(), 32u);
}

TEST(KeyedDigestTest, ThreadsShareOnePreparedKey) {
  KeyedDigest digest;
  ASSERT_TRUE(digest.Start());
  const std::string expected = digest.Digest("alice");
  std::vector<std::thread> threads;
  // One slot per thread, so the counts need no lock.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) mismatches[t] += digest.Digest("alice") != expected;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0);
}

}  // namespace
