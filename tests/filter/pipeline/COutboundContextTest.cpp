// The big buffer of a request's outbound context: appended block by block with spare room
// (each byte copied a bounded number of times), always with its zero byte behind the length,
// bounded by the limit given, unchanged whenever an append fails, shortened in place and
// swapped for a rebuilt buffer; a context not made by the filter works too, without spare room.
#include "filter/pipeline/COutboundContext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using tervalis::AppendResult;

// The documented fields agree with `expected`, the zero byte included.
void ExpectHolds(const COutboundContext& context, const std::string& expected) {
  ASSERT_EQ(context.m_dwBigBufferLength, expected.size());
  if (expected.empty() && context.m_pszBigBuffer == nullptr) return;
  ASSERT_NE(context.m_pszBigBuffer, nullptr);
  EXPECT_EQ(std::string(context.m_pszBigBuffer, context.m_dwBigBufferLength), expected);
  EXPECT_EQ(context.m_pszBigBuffer[context.m_dwBigBufferLength], '\0');
  EXPECT_EQ(tervalis::BigBuffer(context), expected);
  EXPECT_GE(tervalis::BigBufferCapacity(context), expected.size());
}

TEST(OutboundContextTest, ANewContextIsAllZero) {
  SwHandle<COutboundContext> context = tervalis::NewOutboundContext();
  ASSERT_TRUE(context);
  const COutboundContext& c = *context.Get();
  EXPECT_EQ(c.m_dwBigBufferLength, 0u);
  EXPECT_EQ(c.m_dwRawStatus, 0u);
  EXPECT_EQ(c.m_pszBigBuffer, nullptr);
  EXPECT_EQ(c.m_dwZeroLength, 0u);
  EXPECT_EQ(c.m_dwChunked, 0u);
  EXPECT_EQ(c.m_dwRawContentLength, 0u);
  EXPECT_EQ(c.m_dwExpectedContentLength, 0u);
  EXPECT_EQ(c.m_dwHeaderSize, 0u);
  EXPECT_EQ(c.m_dwHttpStatus, 0u);
  EXPECT_FALSE(c.m_CommonPointers);
  EXPECT_EQ(c.m_dwFullHeaders, 0u);
  EXPECT_EQ(c.m_dwSent, 0u);
  EXPECT_EQ(tervalis::BigBufferCapacity(c), 0u);
}

TEST(OutboundContextTest, AppendsKeepTheBytesTheZeroByteAndTheLimit) {
  struct Step {
    std::string block;  // appended; "" appends a null block of length 0
    std::size_t limit;
    AppendResult result;
    std::string holds;  // afterwards
  };
  struct Case {
    const char* what;
    bool filtersOwn;  // made by NewOutboundContext, else a plain record
    std::vector<Step> steps;
  };
  const std::size_t none = tervalis::kMaxBigBufferLength;
  const Case cases[] = {
      {"three blocks",
       true,
       {{"HTTP/1.1 200 OK\r\n", none, AppendResult::Appended, "HTTP/1.1 200 OK\r\n"},
        {"\r\n", none, AppendResult::Appended, "HTTP/1.1 200 OK\r\n\r\n"},
        {"body", none, AppendResult::Appended, "HTTP/1.1 200 OK\r\n\r\nbody"}}},
      {"an empty block is a no-op",
       true,
       {{"", none, AppendResult::Empty, ""},
        {"abc", none, AppendResult::Appended, "abc"},
        {"", none, AppendResult::Empty, "abc"}}},
      {"the limit is the most the buffer holds",
       true,
       {{"12345", 10, AppendResult::Appended, "12345"},
        {"678901", 10, AppendResult::TooLarge, "12345"},
        {"67890", 10, AppendResult::Appended, "1234567890"},
        {"x", 10, AppendResult::TooLarge, "1234567890"}}},
      {"a first block over the limit leaves no buffer",
       true,
       {{"12345678901", 10, AppendResult::TooLarge, ""}}},
      {"a plain record grows too",
       false,
       {{"abc", none, AppendResult::Appended, "abc"},
        {"def", none, AppendResult::Appended, "abcdef"},
        {"ghi", 8, AppendResult::TooLarge, "abcdef"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SwHandle<COutboundContext> context =
        c.filtersOwn ? tervalis::NewOutboundContext() : SwHandle<COutboundContext>(new COutboundContext());
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.block);
      const void* data = step.block.empty() ? nullptr : step.block.data();
      const char* before = context->m_pszBigBuffer;
      const AppendResult result = tervalis::AppendToBigBuffer(*context.Get(), data, step.block.size(), step.limit);
      EXPECT_EQ(result, step.result);
      ExpectHolds(*context.Get(), step.holds);
      if (result != AppendResult::Appended) {
        EXPECT_EQ(context->m_pszBigBuffer, before) << "a failed append moved";
      }
    }
  }
}

TEST(OutboundContextTest, GrowingIsAmortised) {
  // 1 MiB in 8 KiB blocks: the buffer moves about log2(128) times, not once per block, and never
  // holds more room than the limit.
  const std::string block(8192, 'x');
  const std::size_t limit = 128 * block.size();
  for (bool filtersOwn : {true, false}) {
    SCOPED_TRACE(filtersOwn ? "the filter's own context" : "a plain record");
    SwHandle<COutboundContext> context =
        filtersOwn ? tervalis::NewOutboundContext() : SwHandle<COutboundContext>(new COutboundContext());
    std::size_t moves = 0;
    const char* last = nullptr;
    for (int i = 0; i < 128; ++i) {
      ASSERT_EQ(tervalis::AppendToBigBuffer(*context.Get(), block.data(), block.size(), limit), AppendResult::Appended);
      if (context->m_pszBigBuffer != last) ++moves;
      last = context->m_pszBigBuffer;
      EXPECT_LE(tervalis::BigBufferCapacity(*context.Get()), limit);
    }
    EXPECT_EQ(context->m_dwBigBufferLength, limit);
    EXPECT_EQ(context->m_pszBigBuffer[limit], '\0');
    if (filtersOwn) {
      EXPECT_LE(moves, 9u);
    } else {
      EXPECT_EQ(moves, 128u) << "a plain record has no room known, so it is copied every time";
    }
    // Full: one more byte is refused, the buffer as it was.
    EXPECT_EQ(tervalis::AppendToBigBuffer(*context.Get(), "y", 1, limit), AppendResult::TooLarge);
    EXPECT_EQ(context->m_dwBigBufferLength, limit);
  }
}

TEST(OutboundContextTest, ReservingMakesRoomAndKeepsTheHeldBytes) {
  SwHandle<COutboundContext> context = tervalis::NewOutboundContext();
  COutboundContext& c = *context.Get();
  // No buffer yet: room without bytes.
  ASSERT_TRUE(tervalis::ReserveBigBuffer(c, 16));
  ASSERT_NE(c.m_pszBigBuffer, nullptr);
  EXPECT_EQ(c.m_dwBigBufferLength, 0u);
  EXPECT_EQ(c.m_pszBigBuffer[0], '\0');
  EXPECT_EQ(tervalis::BigBufferCapacity(c), 16u);
  ASSERT_EQ(tervalis::AppendToBigBuffer(c, "head", 4), AppendResult::Appended);
  // Room for the whole response: the held bytes stay, the rest appends without a new buffer.
  ASSERT_TRUE(tervalis::ReserveBigBuffer(c, 1000));
  EXPECT_EQ(tervalis::BigBuffer(c), "head");
  EXPECT_EQ(c.m_pszBigBuffer[4], '\0');
  EXPECT_EQ(tervalis::BigBufferCapacity(c), 1000u);
  const char* reserved = c.m_pszBigBuffer;
  const std::string body(996, 'b');
  ASSERT_EQ(tervalis::AppendToBigBuffer(c, body.data(), body.size()), AppendResult::Appended);
  EXPECT_EQ(c.m_pszBigBuffer, reserved);
  EXPECT_EQ(tervalis::BigBuffer(c), "head" + body);
  // Less than there is already: nothing changes; beyond the largest buffer: refused.
  EXPECT_TRUE(tervalis::ReserveBigBuffer(c, 10));
  EXPECT_EQ(c.m_pszBigBuffer, reserved);
  EXPECT_FALSE(tervalis::ReserveBigBuffer(c, tervalis::kMaxBigBufferLength + 1));
  EXPECT_EQ(tervalis::BigBuffer(c), "head" + body);
}

TEST(OutboundContextTest, ShortenAdoptAndFree) {
  SwHandle<COutboundContext> context = tervalis::NewOutboundContext();
  COutboundContext& c = *context.Get();
  EXPECT_TRUE(tervalis::ShortenBigBuffer(c, 0));  // nothing held: nothing to do
  EXPECT_FALSE(tervalis::ShortenBigBuffer(c, 1));
  ASSERT_EQ(tervalis::AppendToBigBuffer(c, "0123456789", 10), AppendResult::Appended);
  const char* held = c.m_pszBigBuffer;

  // Shortening keeps the allocation and moves the zero byte.
  EXPECT_FALSE(tervalis::ShortenBigBuffer(c, 11));
  ExpectHolds(c, "0123456789");
  EXPECT_TRUE(tervalis::ShortenBigBuffer(c, 4));
  ExpectHolds(c, "0123");
  EXPECT_EQ(c.m_pszBigBuffer, held);
  ASSERT_EQ(tervalis::AppendToBigBuffer(c, "ab", 2), AppendResult::Appended);
  ExpectHolds(c, "0123ab");
  EXPECT_EQ(c.m_pszBigBuffer, held) << "the room freed by shortening is used again";

  // Adopting a rebuilt buffer: it needs room for the zero byte.
  auto rebuilt = std::make_unique<char[]>(8);
  std::memcpy(rebuilt.get(), "REBUILT!", 8);
  EXPECT_FALSE(tervalis::AdoptBigBuffer(c, rebuilt, 8, 8));
  EXPECT_TRUE(rebuilt) << "a refused buffer stays the caller's";
  ExpectHolds(c, "0123ab");
  EXPECT_TRUE(tervalis::AdoptBigBuffer(c, rebuilt, 7, 8));
  EXPECT_FALSE(rebuilt);
  ExpectHolds(c, "REBUILT");
  EXPECT_EQ(tervalis::BigBufferCapacity(c), 7u);
  std::unique_ptr<char[]> empty;
  EXPECT_FALSE(tervalis::AdoptBigBuffer(c, empty, 0, 1));

  tervalis::FreeBigBuffer(c);
  EXPECT_EQ(c.m_pszBigBuffer, nullptr);
  EXPECT_EQ(c.m_dwBigBufferLength, 0u);
  EXPECT_EQ(tervalis::BigBufferCapacity(c), 0u);
  ASSERT_EQ(tervalis::AppendToBigBuffer(c, "new", 3), AppendResult::Appended);
  ExpectHolds(c, "new");
}

TEST(OutboundContextTest, ABufferSwappedInDirectlyHasNoSpareRoom) {
  // A buffer set without the writers: its spare room is unknown, so the next append copies it
  // rather than writing behind it.
  SwHandle<COutboundContext> context = tervalis::NewOutboundContext();
  COutboundContext& c = *context.Get();
  ASSERT_EQ(tervalis::AppendToBigBuffer(c, std::string(100, 'a').data(), 100), AppendResult::Appended);
  ASSERT_EQ(tervalis::AppendToBigBuffer(c, "b", 1), AppendResult::Appended);
  ASSERT_GT(tervalis::BigBufferCapacity(c), 101u);
  delete[] c.m_pszBigBuffer;
  c.m_pszBigBuffer = new char[4]{'x', 'y', 'z', '\0'};
  c.m_dwBigBufferLength = 3;
  EXPECT_EQ(tervalis::BigBufferCapacity(c), 3u);
  ASSERT_EQ(tervalis::AppendToBigBuffer(c, "!", 1), AppendResult::Appended);
  ExpectHolds(c, "xyz!");
}

}  // namespace
