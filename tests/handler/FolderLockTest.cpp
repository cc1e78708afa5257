// One folder, one thread at a time: spellings of one folder share a lock, other folders never
// wait, and threads taking one folder's lock never run their work at once (a plain counter
// touched under the lock: the thread sanitizer reports any overlap).
#include "handler/FolderLock.h"

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quodeck::handler::FolderLock;

TEST(FolderLockTest, SpellingsOfOneFolderShareAKey) {
  struct Case {
    const char* folder;
    const char* key;
  };
  const Case cases[] = {
      {"/t/123/Doc", "/t/123/Doc"},      {"/t/123/Doc/", "/t/123/Doc"},  {"/t//123///Doc//", "/t/123/Doc"},
      {"/t/123/./Doc", "/t/123/Doc"},    {"/t/123/x/../Doc", "/t/123/Doc"}, {"/", "/"},
      {"/t/123/doc", "/t/123/doc"},  // case counts: another folder on this file system
  };
  for (const Case& c : cases) EXPECT_EQ(FolderLock::KeyOf(c.folder), c.key) << c.folder;
}

TEST(FolderLockTest, WorkOnOneFolderNeverOverlaps) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  const std::string spellings[] = {"/t/1/Doc", "/t/1/Doc/", "/t/1/./Doc", "/t//1/Doc"};
  long plain = 0;  // touched only under the lock: a data race on it is an overlap to the sanitizer
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
          FolderLock lock(spellings[(t + i) % 4]);
          if (inside.fetch_add(1) != 0) overlapped = true;
          ++plain;
          std::this_thread::yield();
          inside.fetch_sub(1);
        }
      });
    }
  }
  EXPECT_FALSE(overlapped.load());
}

TEST(FolderLockTest, AnotherFolderDoesNotWait) {
  FolderLock held("/t/2/Doc");
  bool done = false;
  std::thread other([&] {
    FolderLock lock("/t/2/Other");
    FolderLock inner("/t/2/Doc/Sub_1");
    done = true;
  });
  other.join();
  EXPECT_TRUE(done);
}

}  // namespace
