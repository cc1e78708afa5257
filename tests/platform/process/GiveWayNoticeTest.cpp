// The thread's give-way notice (platform/process/ProcessState.h): set by a pool thread around a
// conversion, called by the engine on that thread when the conversion gives way.
#include <gtest/gtest.h>

#include <thread>

#include "platform/process/ProcessState.h"

namespace platform::process {
namespace {

void Count(void* calls) { ++*static_cast<int*>(calls); }

// The notice is called once, on the thread that set it, and its slot is empty after; another
// thread's slot is its own, and nothing happens while none is set.
TEST(GiveWayNoticeTest, IsCalledOnceOnTheThreadThatSetIt) {
  int calls = 0;
  int otherCalls = 0;
  ThreadGivesWay();  // none set: nothing
  const GiveWayNotice before = ExchangeThreadGiveWay({&Count, &calls});
  EXPECT_EQ(before.call, nullptr);
  std::thread other([&] {
    ThreadGivesWay();  // this thread set none
    ExchangeThreadGiveWay({&Count, &otherCalls});
    ThreadGivesWay();
  });
  other.join();
  EXPECT_EQ(calls, 0) << "another thread's give-way is not this one's";
  EXPECT_EQ(otherCalls, 1);
  ThreadGivesWay();
  ThreadGivesWay();
  EXPECT_EQ(calls, 1) << "once: the slot empties before the call";
  EXPECT_EQ(ExchangeThreadGiveWay(before).call, nullptr);
}

}  // namespace
}  // namespace platform::process
