// The thread's give-way notice and quiet query (platform/process/ProcessState.h): set by a pool
// thread around a conversion, called by the engine on that thread.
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

bool Answer(void* quiet) { return *static_cast<bool*>(quiet); }

// Quiet while none is set; once set, each ask is answered by the call, as often as asked and only
// on the thread that set it.
TEST(GiveWayNoticeTest, TheQuietQueryAnswersOnTheThreadThatSetIt) {
  EXPECT_TRUE(ThreadUserQuiet()) << "no pool's thread: quiet";
  bool quiet = false;
  const QuietQuery before = ExchangeThreadQuietQuery({&Answer, &quiet});
  EXPECT_EQ(before.call, nullptr);
  EXPECT_FALSE(ThreadUserQuiet());
  EXPECT_FALSE(ThreadUserQuiet()) << "asked again: still set";
  quiet = true;
  EXPECT_TRUE(ThreadUserQuiet());
  quiet = false;
  bool other = false;
  std::thread([&] { other = ThreadUserQuiet(); }).join();
  EXPECT_TRUE(other) << "another thread set none";
  EXPECT_EQ(ExchangeThreadQuietQuery(before).call, &Answer);
  EXPECT_TRUE(ThreadUserQuiet());
}

}  // namespace
}  // namespace platform::process
