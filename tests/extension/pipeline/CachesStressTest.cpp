// Threads use the folder cache (adds, hits, moved expiries, removals) while a sweeper expires
// entries and deletes their folders, and threads enter and erase contexts in the map of
// commands under shared ids. Run under TSan for the races; the checks are what must hold after.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/pipeline/CCommandMap.h"
#include "extension/pipeline/CFileCacheAttach.h"
#include "tests/support/files/FileTimeUnits.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using quodeck::extension::CCommandMap;
using quodeck::extension::CFileCacheAttach;

using quodeck::test::kFileTimeMinute;
// Both tests share these counts: 4 threads of 60 rounds make 240 cache entries in the first and
// 240 contexts in the second.
constexpr int kThreads = 4;
constexpr int kRounds = 60;

TEST(CachesStressTest, FoldersGoExactlyWithTheirEntriesUnderConcurrentUseAndSweeps) {
  quodeck::test::LogCapture log;
  quodeck::test::TempDir temp("cachestress");
  // The cache gets this counter as its clock. The sweeper moves it while the user threads read it,
  // so it has to be atomic.
  std::atomic<std::uint64_t> now{133000000000000000ull};
  CFileCacheAttach cache([&now] { return now.load(); });
  cache.SetTempFolder(temp.str());
  cache.SetDeleteFolders(true);
  std::atomic<bool> done{false};
  // Each pass steps the clock by a minute and sweeps without a pause, so an expiry worked out by a
  // user thread may already be past when the cache first sees it.
  std::thread sweeper([&] {
    while (!done.load()) {
      now += kFileTimeMinute;
      cache.Sweep();
    }
  });
  std::vector<std::thread> users;
  for (int t = 0; t < kThreads; ++t) {
    users.emplace_back([&, t] {
      for (int n = 0; n < kRounds; ++n) {
        // Thread and round make the id unique, for example "_I2_7", so no two user threads share
        // an entry or a folder; they contend only inside the cache.
        const std::string id = "_I" + std::to_string(t) + "_" + std::to_string(n);
        const std::string folder = temp / ("m" + id + "/c");
        fs::create_directories(folder);
        std::ofstream(folder + "/page.htm") << "page";
        PeerInfo peer;
        peer.secureId = id;
        peer.folderPath = folder;
        // The offset cycles through 0, 1 and 2 minutes: round 3 gives an expiry equal to the time
        // just read, round 5 one two minutes ahead.
        const FILETIME expiry = UInt64ToFileTime(now.load() + (n % 3) * kFileTimeMinute);
        HCACHEITEM item = nullptr;
        // A failed ASSERT returns from this lambda only: it ends this thread's rounds, while the
        // other threads and the joins go on.
        ASSERT_EQ(cache.AddFile(id.c_str(), folder.c_str(), &expiry, &peer, &item), S_OK);
        PeerInfo read;
        EXPECT_EQ(cache.ReadPeerInfo(item, read), S_OK);
        EXPECT_EQ(read.folderPath, folder);
        cache.SetLastAccess(item, UInt64ToFileTime(now.load()));
        cache.SetPassword(item, "pw");
        cache.MoveExpiry(item, UInt64ToFileTime(now.load() + kFileTimeMinute));
        // Even rounds remove the entry while still holding it; odd rounds leave it to the sweeper
        // or to Stop.
        if (n % 2 == 0) cache.RemoveFile(item);
        EXPECT_TRUE(fs::exists(folder)) << "held: the folder stays until the release";
        // The sweeper may delete the folder as soon as the item is released, so the check for its
        // existence has to come before this call.
        cache.ReleaseFile(item);
      }
    });
  }
  for (std::thread& user : users) user.join();
  // The flag is set only after the users are joined, so sweeps overlap all their work. The sweeper
  // is then joined before Stop, so no sweep runs beside it.
  done = true;
  sweeper.join();
  cache.Stop();
  EXPECT_EQ(cache.EntryCount(), 0u);
  EXPECT_TRUE(fs::is_empty(temp.path())) << "every folder and emptied parent went with its entry";
}

TEST(CachesStressTest, EveryContextLeavesTheMapOfCommandsOnlyByItsOwnRemoval) {
  CCommandMap map;
  map.Open();
  std::vector<QuodeckContextRef> contexts;
  // The contexts are created before the threads start and the vector is not changed afterwards, so
  // the threads can index it without a lock. Its references also keep the raw pointers taken below
  // valid.
  for (int t = 0; t < kThreads * kRounds; ++t) contexts.push_back(QuodeckContext::Create());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kRounds; ++n) {
        QuodeckContext* mine = contexts[t * kRounds + n].Get();
        // Only five ids, "_TC0" to "_TC4", serve all four threads, so that their contexts meet
        // under the same id.
        const std::string id = "_TC" + std::to_string(n % 5);
        // Even rounds enter the id with a lower-case prefix, such as "_tc4" for "_TC4", while Find
        // and Remove use the upper-case form. The removal below therefore succeeds only if the map
        // ignores case.
        const bool entered = map.Insert(n % 2 ? id : "_tc" + id.substr(3), mine);
        // Another thread's context under the same id is never erased by this one.
        if (QuodeckContextRef found = map.Find(id); found && found.Get() != mine) {
          EXPECT_FALSE(map.Remove(id, mine));
        }
        if (entered) {
          EXPECT_TRUE(map.Remove(id, mine));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(map.Size(), 0u);
  // One share is the vector's own reference. A higher count would mean a reference was left behind
  // by the map or a lookup, a lower one that a reference was given back twice.
  for (const QuodeckContextRef& context : contexts) EXPECT_EQ(context->shares.Load(), 1);
}

}  // namespace
