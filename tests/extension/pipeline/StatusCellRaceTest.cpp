// A conversion's status cell under the threads that reach it at once: the cancel command (on
// the context), queue entries whose wait ran out (on their copy of the cell) and the expiry
// monitor that answers an expired request, while the context's last share goes away. Built for
// the thread sanitizer: every thread touches the cell only through its named moves and Load.
#include <atomic>
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "abi/QuodeckContext.h"
#include "extension/commands/RequestEnds.h"

namespace {

using Status = ContextStatus;
using quodeck::extension::CancelRunning;
using quodeck::extension::ExpireListed;
using quodeck::extension::WinExpiryAnswer;

TEST(StatusCellRace, OneOfCancelAndExpiryWinsAndOnlyAnExpiryIsAnsweredOnce) {
  constexpr int kRounds = 64;
  constexpr int kEach = 3;  // threads per role
  for (int round = 0; round < kRounds; ++round) {
    QuodeckContextRef context = QuodeckContext::Create();
    ASSERT_TRUE(context);
    const std::shared_ptr<ContextStatusCell> cell = context->status;  // a queue entry's copy
    std::atomic<int> cancels{0};
    std::atomic<int> expiries{0};
    std::atomic<int> answers{0};
    std::barrier start(3 * kEach);
    std::vector<std::thread> threads;
    for (int i = 0; i < kEach; ++i) {
      // The cancel command holds a share while it looks at the context, then drops it.
      threads.emplace_back([&, share = context] () mutable {
        start.arrive_and_wait();
        if (CancelRunning(*share->status)) ++cancels;
        share = QuodeckContextRef();
      });
      // A queue entry holds only the cell.
      threads.emplace_back([&, entry = cell] {
        start.arrive_and_wait();
        if (ExpireListed(*entry)) ++expiries;
      });
      // The monitor waits until the request is no longer running, then tries to answer it.
      threads.emplace_back([&, entry = cell] {
        start.arrive_and_wait();
        while (entry->Load() == Status::Running) std::this_thread::yield();
        if (WinExpiryAnswer(*entry)) ++answers;
      });
    }
    context = QuodeckContextRef();  // the intake's share goes while the others race
    for (std::thread& thread : threads) thread.join();

    ASSERT_EQ(cancels + expiries, 1) << "round " << round;
    EXPECT_EQ(answers.load(), expiries.load()) << "round " << round;
    EXPECT_EQ(cell->Load(), expiries == 1 ? Status::ExpiredAnswered : Status::Canceled) << "round " << round;
    // Nothing moves the cell any more.
    EXPECT_FALSE(CancelRunning(*cell));
    EXPECT_FALSE(WinExpiryAnswer(*cell));
  }
}

}  // namespace
