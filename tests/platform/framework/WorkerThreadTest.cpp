/*
 * Tests a worker thread that runs timers for client objects, and the sharing of one such thread
 * between several worker objects. Most clients record calls on the worker's thread, while the test
 * moves a manual clock and waits for ticks or for the thread to sleep again, so timing does not
 * depend on real delays. Closing is watched as closely as ticking: a timer's handle is closed
 * once, on removal or shut-down, except when a stuck thread has to be let go.
 */
#include "platform/framework/WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/TimerClock.h"
#include "platform/win32/Errors.h"

namespace {

using platform::framework::CWorkerThread;
using platform::framework::IWorkerThreadClient;
using platform::framework::ManualTimerClock;

struct Tick {
  DWORD_PTR param;
  HANDLE handle;
  ULONGLONG at;  // the clock's time when the tick ran
  // Lets whole lists of ticks be compared at once, including handle and time.
  bool operator==(const Tick&) const = default;
};

class RecordingClient : public IWorkerThreadClient {
 public:
  explicit RecordingClient(ManualTimerClock& clock) : clock_(clock) {}

  HRESULT Execute(DWORD_PTR param, HANDLE handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The time is read before the waiting test is woken, so the test cannot move the clock on
    // first and change what is recorded.
    ticks_.push_back(Tick{param, handle, clock_.NowMs()});
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
    return S_OK;
  }

  HRESULT CloseHandle(HANDLE handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.push_back(handle);
    return S_OK;
  }

  // Waits for at least this many ticks; a test that needs an exact number compares the list
  // afterwards.
  void WaitForTicks(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ticks_.size() >= count; });
  }
  // Returns a copy made under the lock, as the worker thread may still be adding ticks.
  std::vector<Tick> Ticks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ticks_;
  }
  std::vector<HANDLE> Closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  // Must be the clock the worker uses, or the recorded times would not match the timer periods.
  ManualTimerClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Tick> ticks_;
  std::vector<std::thread::id> threads_;
  std::vector<HANDLE> closed_;
};

TEST(WorkerThread, TimersTickWhenTheClockReachesTheirPeriod) {
  ManualTimerClock clock(5000);
  RecordingClient client(clock);
  CWorkerThread worker(&clock);
  ASSERT_EQ(worker.Initialize(), S_OK);
  HANDLE timer = nullptr;
  ASSERT_EQ(worker.AddTimer(1000, &client, 7, &timer), S_OK);
  ASSERT_NE(timer, nullptr);

  clock.Advance(999);
  clock.WaitForWaiters(1);  // the thread has seen 5999 and gone back to sleep
  EXPECT_TRUE(client.Ticks().empty());

  clock.Advance(1);
  client.WaitForTicks(1);
  clock.Advance(1000);
  client.WaitForTicks(2);
  // Three periods at once fold into one tick; the timer stays on its period.
  clock.Advance(3500);
  client.WaitForTicks(3);
  // Lets the thread finish with 10500 before the clock moves, so extra ticks from the jump would
  // already be recorded at that time.
  clock.WaitForWaiters(1);
  clock.Advance(500);
  client.WaitForTicks(4);
  clock.WaitForWaiters(1);
  // From 5000 the timer is due at 6000 and 7000. The jump to 10500 passes 8000, 9000 and 10000 but
  // gives one tick, and the next comes at 11000, not a full period after the late one.
  EXPECT_EQ(client.Ticks(), (std::vector<Tick>{{7, timer, 6000}, {7, timer, 7000}, {7, timer, 10500}, {7, timer, 11000}}));
  EXPECT_NE(client.Threads()[0], std::this_thread::get_id());

  EXPECT_EQ(worker.Shutdown(), S_OK);
  // Shutdown closes the timers that are still there.
  EXPECT_EQ(client.Closed(), std::vector<HANDLE>{timer});
}

TEST(WorkerThread, RemoveHandleStopsTheTimerAndClosesItOnce) {
  ManualTimerClock clock;
  RecordingClient client(clock);
  CWorkerThread worker(&clock);
  ASSERT_EQ(worker.Initialize(), S_OK);
  HANDLE removed = nullptr;
  HANDLE kept = nullptr;
  ASSERT_EQ(worker.AddTimer(100, &client, 1, &removed), S_OK);
  ASSERT_EQ(worker.AddTimer(100, &client, 2, &kept), S_OK);
  EXPECT_NE(removed, kept);

  EXPECT_EQ(worker.RemoveHandle(removed), S_OK);
  EXPECT_EQ(client.Closed(), std::vector<HANDLE>{removed});
  // The handle is no longer known after the first removal, so the client is not told to close it
  // again.
  EXPECT_EQ(worker.RemoveHandle(removed), E_HANDLE);
  clock.Advance(100);
  client.WaitForTicks(1);
  // Both timers would be due at 100. Once the thread sleeps again, a tick of the removed one would
  // have been recorded too.
  clock.WaitForWaiters(1);
  EXPECT_EQ(client.Ticks(), (std::vector<Tick>{{2, kept, 100}}));

  EXPECT_EQ(worker.Shutdown(), S_OK);
  EXPECT_EQ(client.Closed(), (std::vector<HANDLE>{removed, kept}));  // each once
  // Without a thread the call fails as a whole, before the question of whether the handle is
  // known.
  EXPECT_EQ(worker.RemoveHandle(kept), E_UNEXPECTED);
  EXPECT_EQ(worker.Shutdown(), S_OK);
  EXPECT_EQ(client.Closed().size(), 2u);
}

// A one-way signal between a test and a worker thread.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    // Notifies under the lock, so the waiter cannot return and destroy the latch while this call
    // is still using it.
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A client whose tick removes its own timer.
class SelfRemovingClient : public IWorkerThreadClient {
 public:
  explicit SelfRemovingClient(CWorkerThread& worker) : worker_(worker) {}
  HRESULT Execute(DWORD_PTR, HANDLE handle) override {
    // Runs on the worker's own thread; if RemoveHandle waited for the running tick to end, it
    // would wait for itself.
    removeResult = worker_.RemoveHandle(handle);
    // Opened after the result is stored, so the test reads the result of the removal and not the
    // initial E_FAIL.
    ticked.Open();
    return S_OK;
  }
  HRESULT CloseHandle(HANDLE) override {
    ++closes;
    return S_OK;
  }

  std::atomic<HRESULT> removeResult{E_FAIL};
  std::atomic<int> closes{0};
  Latch ticked;

 private:
  CWorkerThread& worker_;
};

TEST(WorkerThread, ATickMayRemoveItsOwnTimer) {
  ManualTimerClock clock;
  CWorkerThread worker(&clock);
  SelfRemovingClient client(worker);
  ASSERT_EQ(worker.Initialize(), S_OK);
  HANDLE timer = nullptr;
  ASSERT_EQ(worker.AddTimer(10, &client, 0, &timer), S_OK);
  clock.Advance(10);
  client.ticked.Wait();
  EXPECT_EQ(client.removeResult, S_OK);
  EXPECT_EQ(worker.Shutdown(), S_OK);
  // Checked after Shutdown, which must not close the timer a second time.
  EXPECT_EQ(client.closes, 1);
}

TEST(WorkerThread, AttachingIsRefusedToAnObjectThatHasOrJoinedAThread) {
  ManualTimerClock clock;
  CWorkerThread owner(&clock);
  // These two get no clock of their own; their timers run on the thread they join and so follow
  // the owner's clock.
  CWorkerThread joined;
  CWorkerThread idle;
  EXPECT_EQ(joined.Initialize(&idle), E_UNEXPECTED);  // nothing to join
  EXPECT_EQ(joined.Initialize(nullptr), E_INVALIDARG);
  EXPECT_EQ(joined.Initialize(&joined), E_INVALIDARG);

  ASSERT_EQ(owner.Initialize(), S_OK);
  EXPECT_EQ(owner.Initialize(), E_UNEXPECTED);        // has its own thread
  EXPECT_EQ(owner.Initialize(&idle), E_UNEXPECTED);

  ASSERT_EQ(joined.Initialize(&owner), S_OK);
  EXPECT_EQ(joined.Initialize(&owner), E_UNEXPECTED);  // joined already
  EXPECT_EQ(joined.Initialize(), E_UNEXPECTED);
  // Joining a joined object shares the same thread.
  ASSERT_EQ(idle.Initialize(&joined), S_OK);

  // One client serves both timers, so the thread ids it records can be compared directly.
  RecordingClient client(clock);
  HANDLE ownerTimer = nullptr;
  HANDLE joinedTimer = nullptr;
  ASSERT_EQ(owner.AddTimer(50, &client, 1, &ownerTimer), S_OK);
  ASSERT_EQ(joined.AddTimer(50, &client, 2, &joinedTimer), S_OK);
  clock.Advance(50);
  client.WaitForTicks(2);
  const std::vector<std::thread::id> threads = client.Threads();
  EXPECT_EQ(threads[0], threads[1]);

  // Leaving a joined thread closes the timers added through it, and allows joining again.
  EXPECT_EQ(joined.Shutdown(), S_OK);
  // The owner's timer is not in the list: leaving affects only what was added through the leaving
  // object.
  EXPECT_EQ(client.Closed(), std::vector<HANDLE>{joinedTimer});
  EXPECT_EQ(joined.Initialize(&owner), S_OK);
  ASSERT_EQ(joined.AddTimer(50, &client, 3, &joinedTimer), S_OK);

  // The owner's shut-down closes every timer of the thread once; leaving afterwards closes
  // nothing again.
  EXPECT_EQ(owner.Shutdown(), S_OK);
  // The three are the first joined timer, closed earlier, then the owner's timer and the second
  // joined timer, closed by this shut-down.
  EXPECT_EQ(client.Closed().size(), 3u);
  EXPECT_EQ(joined.Shutdown(), S_OK);
  EXPECT_EQ(idle.Shutdown(), S_OK);
  EXPECT_EQ(client.Closed().size(), 3u);
}

TEST(WorkerThread, AddTimerRefusesBadArgumentsAndAMissingThread) {
  ManualTimerClock clock;
  RecordingClient client(clock);
  CWorkerThread worker(&clock);
  // Starts non-null to show that a failed AddTimer clears the handle.
  HANDLE timer = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(worker.AddTimer(10, &client, 0, &timer), E_UNEXPECTED);
  EXPECT_EQ(timer, nullptr);
  ASSERT_EQ(worker.Initialize(), S_OK);
  EXPECT_EQ(worker.AddTimer(10, &client, 0, nullptr), E_POINTER);
  EXPECT_EQ(worker.AddTimer(10, nullptr, 0, &timer), E_INVALIDARG);
  // A period of zero is refused; such a timer would always be due.
  EXPECT_EQ(worker.AddTimer(0, &client, 0, &timer), E_INVALIDARG);
  EXPECT_EQ(worker.RemoveHandle(reinterpret_cast<HANDLE>(12345)), E_HANDLE);
}

// A client whose tick holds the thread until the test lets it go.
class StuckClient : public IWorkerThreadClient {
 public:
  HRESULT Execute(DWORD_PTR, HANDLE) override {
    // Tells the test that the thread is now inside the tick, so the shut-down that follows is sure
    // to meet a stuck thread.
    started.Open();
    released.Wait();
    finished.Open();  // the last use of this client by the worker thread
    return S_OK;
  }
  HRESULT CloseHandle(HANDLE) override {
    ++closes;
    return S_OK;
  }

  Latch started;
  Latch released;
  Latch finished;
  std::atomic<int> closes{0};
};

// The client and the clock are declared before the worker and so outlive it, while the thread
// itself outlives the Shutdown call.
TEST(WorkerThread, ShutdownLetsAThreadStuckInATickGoWithoutClosingItsTimers) {
  ManualTimerClock clock;
  StuckClient client;
  std::vector<std::string> lines;
  CWorkerThread worker(&clock);
  worker.SetLogCallback([&lines](const char* line) { lines.emplace_back(line); });
  ASSERT_EQ(worker.Initialize(), S_OK);
  HANDLE timer = nullptr;
  ASSERT_EQ(worker.AddTimer(10, &client, 0, &timer), S_OK);
  clock.Advance(10);
  client.started.Wait();
  // The 20 ms are real time, not the manual clock's; they run out because the tick is still held.
  EXPECT_EQ(worker.Shutdown(20), HRESULT_FROM_WIN32(WAIT_TIMEOUT));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("did not end within 20 ms"), std::string::npos) << lines[0];
  EXPECT_EQ(client.closes, 0);
  // The thread ends on its own after the tick, touching neither the client nor the clock again;
  // its timer is never closed under it.
  client.released.Open();
  // The client is a local object, so the test must not return before the thread has made its last
  // use of it.
  client.finished.Wait();
  EXPECT_EQ(client.closes, 0);
}

}  // namespace
