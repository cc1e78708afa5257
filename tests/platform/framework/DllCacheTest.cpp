/*
 * Follows libraries through the cache: Load counts references, Release gives them back, and a
 * library with none left is unloaded by a later sweep or by Stop. The tests check two things from
 * outside the cache: whether the library is loaded in the process, and a log that gains a line
 * when its uninitialise function runs. Time moves only when a test advances now_, so the idle
 * limit of 600000 ms can be checked to the millisecond.
 */
#include "platform/framework/DllCache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/loadable/IsLoaded.h"

namespace {

using quodeck::test::IsLoaded;
using platform::framework::CDllCache;
using namespace std::chrono_literals;

class DllCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uninitLog_ = dir_ / "uninit.log";
    ::setenv("QD_TEST_UNINIT_LOG", uninitLog_.c_str(), 1);
    // The libraries have fixed paths shared by the tests. If one were still loaded here, later
    // IsLoaded checks would tell nothing about this cache.
    ASSERT_FALSE(IsLoaded(QD_HANDLERS_PATH));
    ASSERT_FALSE(IsLoaded(QD_LOADABLE_PATH));
  }
  void TearDown() override { ::unsetenv("QD_TEST_UNINIT_LOG"); }

  // The lines UninitializeAtlHandlers wrote so far.
  int UninitCalls() const {
    // Before the first call the log does not exist; the stream then fails to open and the count is
    // 0.
    std::ifstream in(uninitLog_);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  quodeck::test::TempDir dir_{"dllcache"};
  std::string uninitLog_;
  // Stands before cache_, whose clock function reads it, and so is destroyed after it.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
  CDllCache cache_{CDllCache::kDefaultTimeoutMs, [this] { return now_; }};
};

TEST_F(DllCacheTest, RefusesWhatIsNotAnAbsolutePathToALibrary) {
  const std::string name = std::filesystem::path(QD_HANDLERS_PATH).filename().string();
  struct Case {
    const char* path;
    HRESULT expected;
  } cases[] = {
      {nullptr, E_INVALIDARG},
      {"", E_INVALIDARG},
      {name.c_str(), E_INVALIDARG},
      {"./qd_test_handlers.so", E_INVALIDARG},
      {"loadable/../qd_test_handlers.so", E_INVALIDARG},
      {"/nonexistent/qd_test_handlers.so", HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
  };
  for (const Case& c : cases) {
    // Starts as a pointer that is not null, so the check below proves that a failed Load clears
    // the output.
    HMODULE module = reinterpret_cast<HMODULE>(1);
    EXPECT_EQ(cache_.Load(c.path, &module), c.expected) << (c.path ? c.path : "(null)");
    EXPECT_EQ(module, nullptr);
  }
  EXPECT_EQ(cache_.Load(QD_HANDLERS_PATH, nullptr), E_POINTER);
  EXPECT_FALSE(IsLoaded(QD_HANDLERS_PATH));
}

TEST_F(DllCacheTest, LoadsAPathOnceAndUnloadsItAfterTheIdleTimeout) {
  HMODULE first = nullptr;
  HMODULE second = nullptr;
  ASSERT_EQ(cache_.Load(QD_HANDLERS_PATH, &first), S_OK);
  ASSERT_EQ(cache_.Load(QD_HANDLERS_PATH, &second), S_OK);
  EXPECT_EQ(first, second);
  using Probe = int (*)();
  EXPECT_EQ(reinterpret_cast<Probe>(GetProcAddress(first, "QdHandlersProbe"))(), 7);
  EXPECT_EQ(cache_.Release(first), S_OK);
  EXPECT_EQ(cache_.Release(second), S_OK);
  // Two loads allow two releases. The handle is still loaded and idle at this point, but a third
  // release must not take the count below zero.
  EXPECT_EQ(cache_.Release(second), E_HANDLE);  // both references are back

  now_ += 599999ms;
  cache_.Sweep();
  EXPECT_TRUE(IsLoaded(QD_HANDLERS_PATH));
  EXPECT_EQ(UninitCalls(), 0);

  now_ += 1ms;
  // Execute does the work of a sweep: the idle time is now 599999 + 1 = 600000 ms, and the library
  // goes.
  EXPECT_EQ(cache_.Execute(0, nullptr), S_OK);
  // One load was made for the two: one unload leaves nothing loaded.
  EXPECT_FALSE(IsLoaded(QD_HANDLERS_PATH));
  EXPECT_EQ(UninitCalls(), 1);
}

// Idle time counts from the last release, not from the load. The first sweep comes 1000000 ms
// after the load but only 500000 ms after the release, so the library stays; 100000 ms later it
// has been idle for 600000 ms and goes.
TEST_F(DllCacheTest, UseRestartsTheIdleTime) {
  HMODULE module = nullptr;
  ASSERT_EQ(cache_.Load(QD_HANDLERS_PATH, &module), S_OK);
  now_ += 500000ms;
  ASSERT_EQ(cache_.Release(module), S_OK);
  now_ += 500000ms;
  cache_.Sweep();
  EXPECT_TRUE(IsLoaded(QD_HANDLERS_PATH));
  now_ += 100000ms;
  cache_.Sweep();
  EXPECT_FALSE(IsLoaded(QD_HANDLERS_PATH));
}

TEST_F(DllCacheTest, NeverUnloadsAHeldLibrary) {
  HMODULE module = nullptr;
  ASSERT_EQ(cache_.Load(QD_HANDLERS_PATH, &module), S_OK);
  // Ten timeouts pass, but a reference is still out, and age alone must not unload code that a
  // caller may be running.
  now_ += 10 * 600000ms;
  cache_.Sweep();
  EXPECT_TRUE(IsLoaded(QD_HANDLERS_PATH));
  EXPECT_EQ(UninitCalls(), 0);

  // Held across the stop: unloaded at the last release, since no timer runs any more.
  cache_.Stop();
  EXPECT_TRUE(IsLoaded(QD_HANDLERS_PATH));
  ASSERT_EQ(cache_.Release(module), S_OK);
  EXPECT_FALSE(IsLoaded(QD_HANDLERS_PATH));
  EXPECT_EQ(UninitCalls(), 1);
}

TEST_F(DllCacheTest, StopUnloadsEveryIdleLibraryAndRefusesLoads) {
  HMODULE handlers = nullptr;
  HMODULE loadable = nullptr;
  ASSERT_EQ(cache_.Load(QD_HANDLERS_PATH, &handlers), S_OK);
  ASSERT_EQ(cache_.Load(QD_LOADABLE_PATH, &loadable), S_OK);
  ASSERT_EQ(cache_.Release(handlers), S_OK);
  ASSERT_EQ(cache_.Release(loadable), S_OK);

  cache_.Stop();
  EXPECT_FALSE(IsLoaded(QD_HANDLERS_PATH));
  EXPECT_FALSE(IsLoaded(QD_LOADABLE_PATH));  // a library without UninitializeAtlHandlers goes too
  EXPECT_EQ(UninitCalls(), 1);

  HMODULE module = nullptr;
  // The path is good, so the refusal comes from the stopped cache.
  EXPECT_EQ(cache_.Load(QD_HANDLERS_PATH, &module), E_UNEXPECTED);
  EXPECT_FALSE(IsLoaded(QD_HANDLERS_PATH));
  // Stopping again does nothing more: the log still has its single line.
  cache_.Stop();
  EXPECT_EQ(UninitCalls(), 1);
}

// The path and the link must share one entry and one count. Two entries would each run the
// uninitialise function for the same module, and the log would show two lines.
TEST_F(DllCacheTest, ALinkToALoadedLibraryIsTheSameLibrary) {
  const std::string link = dir_ / "handlers-link.so";
  std::filesystem::create_symlink(QD_HANDLERS_PATH, link);
  HMODULE byPath = nullptr;
  HMODULE byLink = nullptr;
  ASSERT_EQ(cache_.Load(QD_HANDLERS_PATH, &byPath), S_OK);
  ASSERT_EQ(cache_.Load(link.c_str(), &byLink), S_OK);
  EXPECT_EQ(byPath, byLink);
  ASSERT_EQ(cache_.Release(byPath), S_OK);
  ASSERT_EQ(cache_.Release(byLink), S_OK);
  now_ += 600000ms;
  cache_.Sweep();
  EXPECT_FALSE(IsLoaded(QD_HANDLERS_PATH));
  EXPECT_EQ(UninitCalls(), 1);

  // Both names load it afresh afterwards.
  ASSERT_EQ(cache_.Load(link.c_str(), &byLink), S_OK);
  EXPECT_TRUE(IsLoaded(QD_HANDLERS_PATH));
  ASSERT_EQ(cache_.Release(byLink), S_OK);
}

TEST_F(DllCacheTest, RefusesToReleaseWhatItNeverGave) {
  // Its address is a pointer that is not null and that the cache never handed out.
  int notAModule = 0;
  EXPECT_EQ(cache_.Release(nullptr), E_HANDLE);
  EXPECT_EQ(cache_.Release(&notAModule), E_HANDLE);
}

}  // namespace

namespace {

// The start function runs once for each fresh load: the refused load makes starts 1, the accepted
// one 2, and loading the held library again leaves it at 2.
TEST_F(DllCacheTest, StartsAFreshLoadOnceOutsideItsLockAndUnloadsARefusedOne) {
  int starts = 0;
  BOOL accept = FALSE;
  // What a library's start may do: take a hold of its own (a service it registers), then refuse.
  const CDllCache::OnLoad start = [&](HMODULE module) {
    ++starts;
    // The module must already be known to the cache while its start runs, or this would fail.
    // These calls take the cache's lock, so Load may not be holding it.
    EXPECT_EQ(cache_.AddRef(module), S_OK);
    EXPECT_EQ(cache_.Release(module), S_OK);
    return accept;
  };
  HMODULE module = nullptr;
  EXPECT_EQ(cache_.Load(QD_HANDLERS_PATH, &module, start), HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED));
  EXPECT_EQ(module, nullptr);
  EXPECT_FALSE(IsLoaded(QD_HANDLERS_PATH));
  // A library that refused to start is unloaded without a call to its uninitialise function.
  EXPECT_EQ(UninitCalls(), 0);

  accept = TRUE;
  ASSERT_EQ(cache_.Load(QD_HANDLERS_PATH, &module, start), S_OK);
  HMODULE again = nullptr;
  ASSERT_EQ(cache_.Load(QD_HANDLERS_PATH, &again, start), S_OK);
  EXPECT_EQ(starts, 2);  // the refused load and the accepted one; not the second of it
  EXPECT_EQ(cache_.Release(module), S_OK);
  EXPECT_EQ(cache_.Release(again), S_OK);
}

}  // namespace
