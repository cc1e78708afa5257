// Many threads drive the request queues, the status cells, the map of commands, the security
// cache and the folder cache at once, the way the intake, the retrieve and conversion workers,
// the cancel command, the expiry monitor and the caches' sweep do. Meant for the thread
// sanitizer as much as for its own checks.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "abi/QuodeckContext.h"
#include "extension/commands/RequestEnds.h"
#include "extension/pipeline/CCommandMap.h"
#include "extension/pipeline/CFileCacheAttach.h"
#include "extension/pipeline/CQueueInfo.h"
#include "extension/pipeline/CSecurityCache.h"
#include "platform/win32/FileTime.h"
#include "tests/support/files/TempDir.h"

namespace quodeck::extension {
namespace {

using Status = ContextStatus;
using Clock = std::chrono::steady_clock;

// The one clock of contexts and queues: seconds a ticking thread moves on.
std::atomic<std::int64_t> g_seconds{0};
Clock::time_point StressNow() { return Clock::time_point() + std::chrono::seconds(g_seconds.load()); }

constexpr int kRequesters = 6;
constexpr int kRequestsEach = 250;
constexpr int kRequests = kRequesters * kRequestsEach;
constexpr std::int64_t kExpirySeconds = 2;

// What one queue saw, to hold its counter block against at the end.
struct QueueTally {
  std::atomic<std::uint32_t> added{0};
  std::atomic<std::uint32_t> expiries{0};
  // Removals of canceled entries. The cancel command races a removal, so the test knows only
  // the entries canceled before their removal began and those canceled when it had ended.
  std::atomic<std::uint32_t> canceledBefore{0};
  std::atomic<std::uint32_t> canceledAfter{0};
};

struct Pipeline {
  // Fewer places than requesters: the queues fill up.
  CQueueInfo queues[3] = {CQueueInfo(4, &StressNow), CQueueInfo(2, &StressNow), CQueueInfo(1, &StressNow)};
  CQDQueuePerfObject perf[3] = {};
  QueueTally tally[3];
  // Per request: its status cell, and how often it was answered as expired.
  std::vector<std::shared_ptr<ContextStatusCell>> cells = std::vector<std::shared_ptr<ContextStatusCell>>(kRequests);
  std::unique_ptr<std::atomic<int>[]> expiredAnswers = std::make_unique<std::atomic<int>[]>(kRequests);
  std::atomic<bool> requestersDone{false};
  // The documents being converted: a second request for one gets the busy page.
  CCommandMap commands;

  Pipeline() {
    for (int q = 0; q < 3; ++q) queues[q].SetPerfObject(&perf[q]);
    commands.Open();
  }

  static std::string CacheId(int document, bool upper) { return (upper ? "DOC_I" : "doc_i") + std::to_string(document); }

  // The cancel command: finds the document's context and cancels it while it still runs.
  void Canceler() {
    std::minstd_rand random(77);
    while (!requestersDone.load()) {
      QuodeckContextRef context = commands.Find(CacheId(static_cast<int>(random() % 16), random() % 2));
      if (context) CancelRunning(*context->status);
      std::this_thread::yield();
    }
  }

  static int IndexOf(const RequestData& entry) { return std::stoi(entry.key.substr(4)); }

  // Whoever moves Expired to ExpiredAnswered answers 63; exactly one party may.
  void AnswerIfExpired(RequestData& entry) {
    CSyncLock hold(entry.lock);
    if (WinExpiryAnswer(*entry.status)) ++expiredAnswers[IndexOf(entry)];
  }

  // Takes the request's entry off queue `q` as its worker does; false when it ends there.
  bool TakeOff(int q, const std::string& key, const ContextStatusCell& cell) {
    std::int64_t wait = 0;
    RequestDataPtr entry;
    if (cell.Load() == Status::Canceled) ++tally[q].canceledBefore;
    EXPECT_TRUE(queues[q].Remove(key.c_str(), wait, entry)) << key;
    if (!entry) return false;
    EXPECT_GE(wait, 0);
    const Status status = entry->Status();
    if (status == Status::Canceled) ++tally[q].canceledAfter;
    if (status == Status::Expired || status == Status::ExpiredAnswered) AnswerIfExpired(*entry);
    return status == Status::Running;
  }

  void Requester(int thread) {
    std::minstd_rand random(thread + 1);
    for (int i = 0; i < kRequestsEach; ++i) {
      const int index = thread * kRequestsEach + i;
      QuodeckContextRef context = QuodeckContext::Create(&StressNow);
      ASSERT_TRUE(context);
      cells[index] = context->status;
      // The view enters its document in the map of commands; the request's end takes out only
      // what this request entered, never a newer request's entry for the same document.
      const int document = static_cast<int>(random() % 16);
      const bool entered = commands.Insert(CacheId(document, random() % 2), context.Get());
      struct Leave {
        Pipeline& pipeline;
        const std::string id;
        QuodeckContext* context;
        bool entered;
        ~Leave() { EXPECT_EQ(pipeline.commands.Remove(id, context), entered) << id; }
      } leave{*this, CacheId(document, random() % 2), context.Get(), entered};
      // Keys in mixed letter case: the queues fold them.
      context->queueKey = std::string(random() % 2 ? "REQ-" : "req-") + std::to_string(index);
      RequestDataPtr entry(new RequestData);
      entry->CopyFromContext(*context);
      if (!queues[0].Add(context->queueKey.c_str(), entry, true)) continue;  // full: error 61
      ++tally[0].added;
      if (random() % 5 == 0) CancelRunning(*context->status);
      // Some requests wait out the expiry: the monitor may find them, or their worker does.
      if (random() % 4 == 0) {
        while (StressNow() - context->createTime < std::chrono::seconds(kExpirySeconds)) std::this_thread::yield();
      }
      std::this_thread::yield();
      if (!TakeOff(0, context->queueKey, *context->status)) continue;
      // The retrieve worker's own age test, for a request the monitor has not seen yet.
      if (StressNow() - context->createTime >= std::chrono::seconds(kExpirySeconds) &&
          ExpireListed(*context->status)) {
        AnswerIfExpired(*entry);
        continue;
      }
      const int q = 1 + static_cast<int>(random() % 2);
      entry->type = q;
      if (!queues[q].Add(context->queueKey.c_str(), entry, true)) continue;  // full: error 62
      ++tally[q].added;
      if (random() % 5 == 0) CancelRunning(*context->status);
      if (random() % 4 == 0) {
        while (StressNow() - context->createTime < std::chrono::seconds(kExpirySeconds)) std::this_thread::yield();
      }
      std::this_thread::yield();
      TakeOff(q, context->queueKey, *context->status);
    }
  }

  void Monitor() {
    std::vector<RequestDataPtr> seen;
    while (!requestersDone.load()) {
      for (int q = 0; q < 3; ++q) {
        std::vector<RequestDataPtr> expired;
        queues[q].CheckExpiration(kExpirySeconds, expired);
        tally[q].expiries += static_cast<std::uint32_t>(expired.size());
        for (RequestDataPtr& entry : expired) {
          AnswerIfExpired(*entry);
          seen.push_back(std::move(entry));
        }
      }
      std::this_thread::yield();
    }
    // Each entry went Running -> Expired at most once: no entry came back from a later check.
    std::set<const RequestData*> unique;
    for (const RequestDataPtr& entry : seen) EXPECT_TRUE(unique.insert(entry.Get()).second);
  }
};

// The handler registers converted folders "<temp>/m<n>/c<k>" that expire quickly; a sweeper and
// readers work on the cache meanwhile. Each folder goes with its entry, and so does its emptied
// message folder.
struct FolderCacheLoad {
  test::TempDir temp{"stress-folders"};
  std::atomic<std::uint64_t> utc{133000000000000000ull};
  CFileCacheAttach cache{[this] { return utc.load(); }};
  static constexpr std::uint64_t kSecond = 10000000ull;  // in FILETIME units

  FolderCacheLoad() {
    cache.SetTempFolder(temp.str());
    cache.SetDeleteFolders(true);
  }

  void Adder(int thread) {
    for (int i = 0; i < 150; ++i) {
      const std::string id = "_I" + std::to_string(thread * 1000 + i);
      PeerInfo peer;
      peer.secureId = id;
      peer.folderPath = temp / ("m" + std::to_string(i % 5) + "/" + id);
      // The sweep may take an emptied message folder away while this one is being made: again.
      std::error_code error;
      bool made = false;
      for (int attempt = 0; attempt < 100 && !made; ++attempt) made = std::filesystem::create_directories(peer.folderPath, error);
      ASSERT_TRUE(made) << peer.folderPath << ": " << error.message();
      const FILETIME expiry = UInt64ToFileTime(utc.load() + (1 + i % 3) * kSecond);
      cache.AddFile(id.c_str(), peer.folderPath.c_str(), &expiry, &peer, nullptr);
      HCACHEITEM item = nullptr;
      if (SUCCEEDED(cache.LookupFile(id.c_str(), &item))) {
        PeerInfo read;
        if (SUCCEEDED(cache.ReadPeerInfo(item, read))) {
          EXPECT_EQ(read.secureId, id);
        }
        cache.SetLastAccess(item, UInt64ToFileTime(utc.load()));
        cache.ReleaseFile(item);
      }
    }
  }

  void Sweeper(const std::atomic<bool>& done) {
    while (!done.load()) {
      utc.fetch_add(kSecond);
      cache.Sweep();
      std::this_thread::yield();
    }
  }
};

// Users share the security cache; each keeps its own idea of its list and checks it at the end.
void SecurityCacheUser(CSecurityCache& cache, int thread, std::set<std::string>& listed) {
  std::minstd_rand random(100 + thread);
  const std::string hash = std::to_string(4000 + thread);
  for (int i = 0; i < 2000; ++i) {
    const std::string user = random() % 2 ? "CORP\\User" + std::to_string(thread) : "corp\\user" + std::to_string(thread);
    const int n = static_cast<int>(random() % 8);
    const std::string id = (random() % 2 ? "ID_" : "id_") + std::to_string(n);
    const std::string canonical = "id_" + std::to_string(n);
    switch (random() % 3) {
      case 0:
        EXPECT_EQ(cache.Add(hash.c_str(), user.c_str(), id.c_str()), listed.insert(canonical).second ? S_OK : S_FALSE);
        break;
      case 1:
        EXPECT_EQ(cache.Remove(hash.c_str(), user.c_str(), id.c_str()), listed.erase(canonical) ? S_OK : S_FALSE);
        break;
      default: {
        LONG error = 0;
        cache.Check(hash.c_str(), user.c_str(), id.c_str(), &error);
        EXPECT_EQ(error == 0, listed.count(canonical) == 1);
      }
    }
    // One list every thread touches.
    LONG error = 0;
    cache.Add("1", "CORP\\shared", id.c_str());
    cache.Check("1", "corp\\SHARED", id.c_str(), &error);
    if (random() % 4 == 0) cache.Remove("1", "Corp\\Shared", id.c_str());
  }
}

TEST(PipelineStressTest, QueuesStatusesCommandsAndCachesStayConsistentUnderConcurrentUse) {
  g_seconds.store(0);
  auto pipeline = std::make_unique<Pipeline>();
  CSecurityCache cache;
  constexpr int kCacheUsers = 3;
  std::vector<std::set<std::string>> listed(kCacheUsers);

  FolderCacheLoad folders;
  std::atomic<bool> foldersDone{false};
  std::thread monitor([&] { pipeline->Monitor(); });
  std::thread canceler([&] { pipeline->Canceler(); });
  std::thread sweeper([&] { folders.Sweeper(foldersDone); });
  std::vector<std::thread> adders;
  for (int t = 0; t < 2; ++t) adders.emplace_back([&, t] { folders.Adder(t); });
  std::thread ticker([&] {
    while (!pipeline->requestersDone.load()) {
      g_seconds.fetch_add(1);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kCacheUsers; ++t) threads.emplace_back([&, t] { SecurityCacheUser(cache, t, listed[t]); });
  std::vector<std::thread> requesters;
  for (int t = 0; t < kRequesters; ++t) requesters.emplace_back([&, t] { pipeline->Requester(t); });
  for (std::thread& t : requesters) t.join();
  pipeline->requestersDone.store(true);
  monitor.join();
  ticker.join();
  canceler.join();
  for (std::thread& t : threads) t.join();
  for (std::thread& t : adders) t.join();
  foldersDone.store(true);
  sweeper.join();

  EXPECT_EQ(pipeline->commands.Size(), 0u);
  // Past every expiry, the last sweep takes the rest: no entry and no folder is left.
  folders.utc.fetch_add(10 * FolderCacheLoad::kSecond);
  folders.cache.Sweep();
  EXPECT_EQ(folders.cache.EntryCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(folders.temp.path()));

  // Nothing is left and every count matches what went through.
  for (int q = 0; q < 3; ++q) {
    SCOPED_TRACE(q);
    EXPECT_EQ(pipeline->queues[q].Size(), 0u);
    EXPECT_EQ(pipeline->queues[q].Count(), 0);
    EXPECT_TRUE(pipeline->queues[q].HasRoom());
    EXPECT_EQ(pipeline->perf[q].QueueCounter, 0u);
    EXPECT_EQ(pipeline->perf[q].requestTotal, pipeline->tally[q].added.load());
    const QueueTally& tally = pipeline->tally[q];
    EXPECT_GE(pipeline->perf[q].NoTimeOutRequests, tally.expiries + tally.canceledBefore);
    EXPECT_LE(pipeline->perf[q].NoTimeOutRequests, tally.expiries + tally.canceledAfter);
  }
  // Every request ended running (done), canceled or expired and answered exactly once.
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(pipeline->cells[i]) << i;
    const Status status = pipeline->cells[i]->Load();
    EXPECT_NE(status, Status::Expired) << i;
    EXPECT_EQ(pipeline->expiredAnswers[i].load(), status == Status::ExpiredAnswered ? 1 : 0) << i;
  }
  for (int t = 0; t < kCacheUsers; ++t) {
    for (int n = 0; n < 8; ++n) {
      const std::string id = "ID_" + std::to_string(n);
      LONG error = 0;
      cache.Check(std::to_string(4000 + t).c_str(), ("corp\\USER" + std::to_string(t)).c_str(), id.c_str(), &error);
      EXPECT_EQ(error == 0, listed[t].count("id_" + std::to_string(n)) == 1) << t << " " << id;
    }
  }
}

}  // namespace
}  // namespace quodeck::extension
