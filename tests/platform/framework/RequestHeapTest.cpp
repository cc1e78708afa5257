/*
 * Checks the request heap through its public calls: blocks come out zeroed, a hook can refuse
 * requests by size, and freeing brings the outstanding count back to zero.
 */
#include "platform/framework/RequestHeap.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace {

using platform::framework::CRequestHeap;

TEST(RequestHeapTest, HandsOutZeroedBlocksUntilTheFailureHookRefusesThem) {
  CRequestHeap heap;
  auto* block = static_cast<unsigned char*>(heap.Allocate(4096));
  ASSERT_NE(block, nullptr);
  const unsigned char zeros[4096] = {};
  EXPECT_EQ(std::memcmp(block, zeros, sizeof(zeros)), 0);
  // Dirties the block before freeing it, so that memory handed out again below shows whether it
  // was zeroed afresh.
  std::memset(block, 0xAB, 4096);
  heap.Free(block);

  // Refuse only the large blocks: the hook sees each size asked for.
  heap.SetFailureHook([](std::size_t bytes) { return bytes >= 1024; });
  EXPECT_EQ(heap.Allocate(4096), nullptr);
  struct Record {
    int a;
    char text[2000];
  };
  // The 2000-byte text alone puts Record over the hook's 1024 limit.
  EXPECT_EQ(heap.New<Record>(), nullptr);
  void* small = heap.Allocate(16);
  EXPECT_NE(small, nullptr);
  heap.Free(small);

  heap.SetFailureHook(nullptr);
  auto* again = static_cast<unsigned char*>(heap.Allocate(4096));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::memcmp(again, zeros, sizeof(zeros)), 0);
  heap.Free(again);
  heap.Free(nullptr);
  EXPECT_EQ(heap.Outstanding(), 0u);
}

}  // namespace
