#include "platform/framework/FileCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/Errors.h"

namespace {

using platform::framework::CFileCache;

constexpr std::uint64_t kMinute = 600000000ull;  // in FILETIME units

// The owner's record of what an entry holds.
struct Peer {
  std::string note;
  std::uint64_t size = 0;
};

// A cache as an owner derives it: copies the peer, sizes the entry by it and records every
// destroyed entry.
class TestCache : public CFileCache {
 public:
  explicit TestCache(std::uint64_t* now) : CFileCache([now] { return *now; }) {}
  ~TestCache() override { Stop(); }

  std::map<std::string, int> Destroyed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return destroyed_;
  }
  int LivePeers() const { return livePeers_; }
  // The files of destroyed entries that a live entry still named.
  std::vector<std::string> KeptFiles() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return keptFiles_;
  }

 protected:
  void* CopyPeerInfo(const void* peerInfo) override {
    ++livePeers_;
    return new Peer(*static_cast<const Peer*>(peerInfo));
  }
  HRESULT GetEntrySize(const Entry&, std::uint64_t* size) override {
    *size = 0;
    return S_OK;
  }
  void OnDestroyEntry(const Entry& entry) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++destroyed_[entry.viewName];
      if (entry.fileInUse) keptFiles_.push_back(entry.fileName);
    }
    if (entry.peerInfo) {
      delete static_cast<Peer*>(entry.peerInfo);
      --livePeers_;
    }
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> destroyed_;
  std::vector<std::string> keptFiles_;
  std::atomic<int> livePeers_{0};
};

// Entries sized by their peer record, for the size limit.
class SizedCache : public TestCache {
 public:
  using TestCache::TestCache;

 protected:
  HRESULT GetEntrySize(const Entry& entry, std::uint64_t* size) override {
    *size = std::stoull(entry.fileName.substr(entry.fileName.rfind('/') + 1));
    return S_OK;
  }
};

class FileCacheTest : public ::testing::Test {
 protected:
  FILETIME In(std::uint64_t minutes) const { return UInt64ToFileTime(now_ + minutes * kMinute); }
  HCACHEITEM Lookup(const char* name) {
    HCACHEITEM item = nullptr;
    EXPECT_EQ(cache_.LookupFile(name, &item), S_OK) << name;
    return item;
  }
  bool Found(const char* name) {
    HCACHEITEM item = nullptr;
    if (cache_.LookupFile(name, &item) != S_OK) return false;
    EXPECT_EQ(cache_.ReleaseFile(item), S_OK);
    return true;
  }

  std::uint64_t now_ = 130000000000000000ull;
  TestCache cache_{&now_};
};

TEST_F(FileCacheTest, AddLookupGetAndRelease) {
  Peer peer{"folder record", 0};
  HCACHEITEM added = nullptr;
  const FILETIME expiry = In(30);
  ASSERT_EQ(cache_.AddFile("id-1", "/cache/id-1", &expiry, &peer, &added), S_OK);
  ASSERT_NE(added, nullptr);
  peer.note = "changed by the adder afterwards";

  HCACHEITEM found = Lookup("id-1");
  ASSERT_NE(found, nullptr);
  EXPECT_NE(found, added);  // a handle per reference
  LPSTR fileName = nullptr;
  void* peerInfo = nullptr;
  ASSERT_EQ(cache_.GetFile(found, &fileName, &peerInfo), S_OK);
  EXPECT_STREQ(fileName, "/cache/id-1");
  ASSERT_NE(peerInfo, nullptr);
  EXPECT_NE(peerInfo, &peer);  // the cache's own copy
  EXPECT_EQ(static_cast<Peer*>(peerInfo)->note, "folder record");

  EXPECT_EQ(cache_.WithPeerInfo(found, [](void* p) { static_cast<Peer*>(p)->note = "hit"; }), S_OK);
  ASSERT_EQ(cache_.GetFile(added, nullptr, &peerInfo), S_OK);
  EXPECT_EQ(static_cast<Peer*>(peerInfo)->note, "hit");

  EXPECT_EQ(cache_.ReleaseFile(found), S_OK);
  EXPECT_EQ(cache_.ReleaseFile(added), S_OK);
  EXPECT_EQ(cache_.ReleaseFile(added), E_HANDLE);  // given back once only
  EXPECT_EQ(cache_.GetFile(added, &fileName, nullptr), E_HANDLE);
  EXPECT_TRUE(Found("id-1"));
  EXPECT_TRUE(cache_.Destroyed().empty());

  // No handle asked for, no peer: the entry is there all the same.
  ASSERT_EQ(cache_.AddFile("id-2", "/cache/id-2", nullptr, nullptr, nullptr), S_OK);
  HCACHEITEM second = Lookup("id-2");
  ASSERT_EQ(cache_.GetFile(second, &fileName, &peerInfo), S_OK);
  EXPECT_EQ(peerInfo, nullptr);
  EXPECT_EQ(cache_.ReleaseFile(second), S_OK);
}

TEST_F(FileCacheTest, RefusesBadInputAndKeepsTheEntryItHas) {
  Peer peer{"first", 0};
  ASSERT_EQ(cache_.AddFile("id", "/cache/first", nullptr, &peer, nullptr), S_OK);
  Peer other{"second", 0};
  HCACHEITEM item = reinterpret_cast<HCACHEITEM>(1);
  EXPECT_EQ(cache_.AddFile("id", "/cache/second", nullptr, &other, &item), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(item, nullptr);

  struct Case {
    const char* name;
    const char* file;
  } bad[] = {{nullptr, "/f"}, {"", "/f"}, {"n", nullptr}, {"n", ""}};
  for (const Case& c : bad) EXPECT_EQ(cache_.AddFile(c.name, c.file, nullptr, nullptr, nullptr), E_INVALIDARG);

  EXPECT_EQ(cache_.LookupFile("missing", &item), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(cache_.LookupFile("id", nullptr), E_POINTER);
  int junk = 0;
  EXPECT_EQ(cache_.ReleaseFile(&junk), E_HANDLE);
  EXPECT_EQ(cache_.RemoveFile(nullptr), E_HANDLE);
  EXPECT_EQ(cache_.GetFile(&junk, nullptr, nullptr), E_HANDLE);

  item = Lookup("id");
  LPSTR fileName = nullptr;
  ASSERT_EQ(cache_.GetFile(item, &fileName, nullptr), S_OK);
  EXPECT_STREQ(fileName, "/cache/first");
  EXPECT_EQ(cache_.ReleaseFile(item), S_OK);
  EXPECT_EQ(cache_.LivePeers(), 1);  // the refused add made no copy
  EXPECT_TRUE(cache_.Destroyed().empty());
}

TEST_F(FileCacheTest, ExpiredEntriesAreNotFoundAndTheSweepDestroysThem) {
  const FILETIME soon = In(10);
  const FILETIME later = In(60);
  Peer peer{"p", 0};
  ASSERT_EQ(cache_.AddFile("soon", "/cache/soon", &soon, &peer, nullptr), S_OK);
  ASSERT_EQ(cache_.AddFile("later", "/cache/later", &later, &peer, nullptr), S_OK);
  ASSERT_EQ(cache_.AddFile("never", "/cache/never", nullptr, &peer, nullptr), S_OK);

  now_ += 10 * kMinute - 1;
  cache_.Sweep();
  EXPECT_TRUE(Found("soon"));
  now_ += 1;
  EXPECT_FALSE(Found("soon"));  // before any sweep
  EXPECT_TRUE(cache_.Destroyed().empty());
  cache_.Sweep();
  EXPECT_EQ(cache_.Destroyed(), (std::map<std::string, int>{{"soon", 1}}));

  now_ += 1000 * kMinute;
  cache_.Sweep();
  cache_.Sweep();
  EXPECT_EQ(cache_.Destroyed(), (std::map<std::string, int>{{"soon", 1}, {"later", 1}}));
  EXPECT_TRUE(Found("never"));
  EXPECT_EQ(cache_.LivePeers(), 1);
}

// The walk shows the entries still in the cache, by name, with the cache's copies of their
// records; an expired entry not swept yet is shown, one taken out is not.
TEST_F(FileCacheTest, TheWalkShowsTheEntriesStillInTheCacheByName) {
  const FILETIME soon = In(10);
  Peer b{"b", 0};
  Peer a{"a", 0};
  Peer gone{"gone", 0};
  ASSERT_EQ(cache_.AddFile("b", "/cache/b", &soon, &b, nullptr), S_OK);
  ASSERT_EQ(cache_.AddFile("a", "/cache/a", nullptr, &a, nullptr), S_OK);
  HCACHEITEM item = nullptr;
  ASSERT_EQ(cache_.AddFile("gone", "/cache/gone", nullptr, &gone, &item), S_OK);
  ASSERT_EQ(cache_.RemoveFile(item), S_OK);
  now_ += 20 * kMinute;
  std::vector<std::string> seen;
  cache_.ForEachEntry([&](const CFileCache::Entry& entry) {
    seen.push_back(entry.viewName + "=" + entry.fileName + ":" + static_cast<const Peer*>(entry.peerInfo)->note);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a=/cache/a:a", "b=/cache/b:b"}));
  EXPECT_EQ(cache_.ReleaseFile(item), S_OK);
}

TEST_F(FileCacheTest, AMovedExpiryKeepsTheEntryUntilTheNewTimeAndATakenOutEntryStaysOut) {
  const FILETIME soon = In(10);
  Peer peer{"p", 0};
  HCACHEITEM item = nullptr;
  ASSERT_EQ(cache_.AddFile("moved", "/cache/moved", &soon, &peer, &item), S_OK);
  ASSERT_EQ(cache_.SetExpiry(item, now_ + 30 * kMinute), S_OK);
  ASSERT_EQ(cache_.ReleaseFile(item), S_OK);
  now_ += 20 * kMinute;
  cache_.Sweep();
  EXPECT_TRUE(Found("moved"));
  now_ += 10 * kMinute;
  cache_.Sweep();
  EXPECT_FALSE(Found("moved"));
  EXPECT_EQ(cache_.Destroyed(), (std::map<std::string, int>{{"moved", 1}}));

  ASSERT_EQ(cache_.AddFile("gone", "/cache/gone", nullptr, &peer, &item), S_OK);
  ASSERT_EQ(cache_.RemoveFile(item), S_OK);
  EXPECT_EQ(cache_.SetExpiry(item, 0), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_FALSE(Found("gone"));
  ASSERT_EQ(cache_.ReleaseFile(item), S_OK);
  EXPECT_EQ(cache_.SetExpiry(item, 0), E_HANDLE);
}

// The lookup, the record's visit and the expiry's move in one pass, with a handle only when the
// visit asks for one: all on a live entry; on a missing or expired one, nothing.
TEST_F(FileCacheTest, AVisitFindsTheEntryAndMovesItsRecordAndExpiryTogether) {
  const FILETIME soon = In(10);
  Peer peer{"p", 0};
  HCACHEITEM added = nullptr;
  ASSERT_EQ(cache_.AddFile("visited", "/cache/visited", &soon, &peer, &added), S_OK);
  ASSERT_EQ(cache_.ReleaseFile(added), S_OK);
  auto mark = [](const char* note, bool wantHandle) {
    return [note, wantHandle](void* record) {
      static_cast<Peer*>(record)->note = note;
      return wantHandle;
    };
  };
  HCACHEITEM item = nullptr;
  std::uint64_t serial = 0;
  ASSERT_EQ(cache_.VisitFile("visited", now_ + 30 * kMinute, mark("seen", false), &item, &serial), S_OK);
  EXPECT_EQ(item, nullptr) << "no handle unless asked";
  now_ += 20 * kMinute;
  cache_.Sweep();
  ASSERT_TRUE(Found("visited"));
  ASSERT_EQ(cache_.VisitFile("visited", now_ + 30 * kMinute, mark("held", true), &item, &serial), S_OK);
  ASSERT_NE(item, nullptr);
  void* record = nullptr;
  ASSERT_EQ(cache_.GetFile(item, nullptr, &record), S_OK);
  EXPECT_EQ(static_cast<Peer*>(record)->note, "held");
  ASSERT_EQ(cache_.ReleaseFile(item), S_OK);

  // Expired (not swept yet), and never there: not found, nothing runs, no handle.
  now_ += 31 * kMinute;
  for (const char* name : {"visited", "never"}) {
    SCOPED_TRACE(name);
    bool ran = false;
    item = nullptr;
    EXPECT_EQ(cache_.VisitFile(name, 0, [&](void*) { return ran = true; }, &item, &serial),
              HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    EXPECT_FALSE(ran);
    EXPECT_EQ(item, nullptr);
  }
}

// A removal without a handle takes out only the entry that was visited: a later entry of the same
// name (the conversion added again) stays.
TEST_F(FileCacheTest, ARemovalWithoutAHandleTakesOutOnlyTheEntryVisited) {
  Peer peer{"first", 0};
  HCACHEITEM item = nullptr;
  ASSERT_EQ(cache_.AddFile("conv", "/cache/conv-1", nullptr, &peer, &item), S_OK);
  ASSERT_EQ(cache_.ReleaseFile(item), S_OK);
  std::uint64_t first = 0;
  ASSERT_EQ(cache_.VisitFile("conv", 0, [](void*) { return false; }, &item, &first), S_OK);
  ASSERT_EQ(cache_.RemoveFileIfSame("conv", first), S_OK);
  EXPECT_FALSE(Found("conv"));
  EXPECT_EQ(cache_.Destroyed()["conv"], 1) << "unheld: destroyed at once";
  EXPECT_EQ(cache_.RemoveFileIfSame("conv", first), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));

  ASSERT_EQ(cache_.AddFile("conv", "/cache/conv-2", nullptr, &peer, &item), S_OK);
  ASSERT_EQ(cache_.ReleaseFile(item), S_OK);
  EXPECT_EQ(cache_.RemoveFileIfSame("conv", first), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_TRUE(Found("conv")) << "the second entry is another";
  std::uint64_t second = 0;
  ASSERT_EQ(cache_.VisitFile("conv", 0, [](void*) { return false; }, &item, &second), S_OK);
  EXPECT_NE(second, first);
  EXPECT_EQ(cache_.RemoveFileIfSame("conv", second), S_OK);
  EXPECT_FALSE(Found("conv"));
  EXPECT_EQ(cache_.Destroyed()["conv"], 2);
}

TEST_F(FileCacheTest, AnExpiredEntryIsReplacedByANewAddAndItsFileIsMarkedInUse) {
  // Expired but not yet swept: the name is free for a new add (a second conversion of the same
  // document), and the old entry's destruction must not take the new entry's folder.
  const FILETIME soon = In(1);
  Peer peer{"old", 0};
  ASSERT_EQ(cache_.AddFile("id", "/cache/id", &soon, &peer, nullptr), S_OK);
  ASSERT_EQ(cache_.AddFile("other", "/cache/other", &soon, &peer, nullptr), S_OK);
  EXPECT_EQ(cache_.AddFile("id", "/cache/id", nullptr, &peer, nullptr), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  now_ += kMinute;
  peer.note = "new";
  ASSERT_EQ(cache_.AddFile("id", "/cache/id", nullptr, &peer, nullptr), S_OK);
  cache_.Sweep();
  EXPECT_EQ(cache_.Destroyed(), (std::map<std::string, int>{{"id", 1}, {"other", 1}}));
  EXPECT_EQ(cache_.KeptFiles(), std::vector<std::string>{"/cache/id"});

  HCACHEITEM item = Lookup("id");
  void* peerInfo = nullptr;
  ASSERT_EQ(cache_.GetFile(item, nullptr, &peerInfo), S_OK);
  EXPECT_EQ(static_cast<Peer*>(peerInfo)->note, "new");
  EXPECT_EQ(cache_.ReleaseFile(item), S_OK);
  cache_.Stop();
  EXPECT_EQ(cache_.KeptFiles().size(), 1u);  // the last entry of a file leaves it to the owner
}

TEST_F(FileCacheTest, AnEntryTakenOutWhileHeldIsDestroyedAtItsLastRelease) {
  // Taken out by RemoveFile, by expiry and by Stop: each waits for its holders.
  const FILETIME soon = In(1);
  Peer peer{"p", 0};
  HCACHEITEM removed = nullptr;
  ASSERT_EQ(cache_.AddFile("removed", "/cache/removed", nullptr, &peer, &removed), S_OK);
  HCACHEITEM removedToo = Lookup("removed");
  ASSERT_EQ(cache_.AddFile("expired", "/cache/expired", &soon, &peer, nullptr), S_OK);
  HCACHEITEM expired = Lookup("expired");
  ASSERT_EQ(cache_.AddFile("stopped", "/cache/stopped", nullptr, &peer, nullptr), S_OK);
  HCACHEITEM stopped = Lookup("stopped");

  EXPECT_EQ(cache_.RemoveFile(removed), S_OK);
  EXPECT_EQ(cache_.RemoveFile(removedToo), S_OK);  // already out: nothing more happens
  EXPECT_FALSE(Found("removed"));
  now_ += 2 * kMinute;
  cache_.Sweep();
  cache_.Stop();
  EXPECT_TRUE(cache_.Destroyed().empty());

  // The holders still read their entries.
  for (HCACHEITEM item : {removed, removedToo, expired, stopped}) {
    LPSTR fileName = nullptr;
    void* peerInfo = nullptr;
    ASSERT_EQ(cache_.GetFile(item, &fileName, &peerInfo), S_OK);
    EXPECT_EQ(std::string(fileName).rfind("/cache/", 0), 0u);
    EXPECT_EQ(static_cast<Peer*>(peerInfo)->note, "p");
  }

  EXPECT_EQ(cache_.ReleaseFile(removed), S_OK);
  EXPECT_TRUE(cache_.Destroyed().empty());
  EXPECT_EQ(cache_.ReleaseFile(removedToo), S_OK);
  EXPECT_EQ(cache_.ReleaseFile(expired), S_OK);
  EXPECT_EQ(cache_.ReleaseFile(stopped), S_OK);
  EXPECT_EQ(cache_.Destroyed(), (std::map<std::string, int>{{"removed", 1}, {"expired", 1}, {"stopped", 1}}));
  EXPECT_EQ(cache_.LivePeers(), 0);

  EXPECT_EQ(cache_.AddFile("late", "/cache/late", nullptr, &peer, nullptr), E_UNEXPECTED);
  EXPECT_EQ(cache_.LivePeers(), 0);
}

TEST(FileCacheLimitTest, MakesRoomFromTheLeastRecentlyUsedUnheldEntriesOrRefuses) {
  std::uint64_t now = 1;
  SizedCache cache(&now);
  cache.SetMaxEntries(3);
  cache.SetMaxSize(100);
  Peer peer{"p", 0};
  // The file name's last part is the entry's size.
  ASSERT_EQ(cache.AddFile("a", "/c/30", nullptr, &peer, nullptr), S_OK);
  ASSERT_EQ(cache.AddFile("b", "/c/30", nullptr, &peer, nullptr), S_OK);
  ASSERT_EQ(cache.AddFile("c", "/c/30", nullptr, &peer, nullptr), S_OK);
  HCACHEITEM a = nullptr;
  ASSERT_EQ(cache.LookupFile("a", &a), S_OK);  // a is held and used last; b is the oldest

  // One entry too many: b goes.
  ASSERT_EQ(cache.AddFile("d", "/c/5", nullptr, &peer, nullptr), S_OK);
  EXPECT_EQ(cache.Destroyed(), (std::map<std::string, int>{{"b", 1}}));

  // 65 more than the 65 in the cache: c, the oldest, is enough (a is held).
  ASSERT_EQ(cache.AddFile("e", "/c/65", nullptr, &peer, nullptr), S_OK);
  EXPECT_EQ(cache.Destroyed(), (std::map<std::string, int>{{"b", 1}, {"c", 1}}));
  EXPECT_EQ(cache.TotalSize(), 100u);

  // No room even with every unheld entry gone: refused, and nothing is taken out for it.
  HCACHEITEM e = nullptr;
  ASSERT_EQ(cache.LookupFile("e", &e), S_OK);
  EXPECT_EQ(cache.AddFile("f", "/c/10", nullptr, &peer, nullptr), E_OUTOFMEMORY);
  ASSERT_EQ(cache.ReleaseFile(e), S_OK);
  EXPECT_EQ(cache.AddFile("g", "/c/101", nullptr, &peer, nullptr), E_OUTOFMEMORY);
  EXPECT_EQ(cache.Destroyed().size(), 2u);
  EXPECT_EQ(cache.EntryCount(), 3u);

  // A lowered limit takes effect at the sweep, held entries excepted.
  cache.SetMaxEntries(1);
  cache.Sweep();
  EXPECT_EQ(cache.Destroyed(), (std::map<std::string, int>{{"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}}));
  EXPECT_EQ(cache.EntryCount(), 1u);
  ASSERT_EQ(cache.ReleaseFile(a), S_OK);
  cache.Stop();
  EXPECT_EQ(cache.LivePeers(), 0);
}

TEST(FileCacheComponentTest, IsHandedOutAsIFileCache) {
  std::uint64_t now = 1;
  TestCache cache(&now);
  IFileCache* fileCache = nullptr;
  ASSERT_EQ(cache.QueryInterface(IFileCache::IID, reinterpret_cast<void**>(&fileCache)), S_OK);
  ASSERT_EQ(fileCache, static_cast<IFileCache*>(&cache));
  platform::com::Guid id;
  ASSERT_TRUE(platform::com::ParseGuid("{105A8866-4059-45FE-86AE-FA0EABBFBBB4}", id));
  EXPECT_EQ(IFileCache::IID, id);
  ASSERT_EQ(fileCache->AddFile("k", "/f", nullptr, nullptr, nullptr), S_OK);
  fileCache->Release();  // the owner keeps the object
  HCACHEITEM item = nullptr;
  EXPECT_EQ(cache.LookupFile("k", &item), S_OK);
  EXPECT_EQ(cache.ReleaseFile(item), S_OK);
  void* unknown = &now;
  EXPECT_EQ(cache.QueryInterface(platform::com::Guid{1, 2, 3, {}}, &unknown), E_NOINTERFACE);
  EXPECT_EQ(unknown, nullptr);
}

// Adds, lookups, removals, releases and sweeps from several threads: every entry is destroyed
// exactly once and every peer copy is freed (run under the thread sanitizer too).
TEST(FileCacheConcurrencyTest, EveryEntryIsDestroyedOnceUnderConcurrentUse) {
  std::uint64_t clock = 1;
  TestCache cache(&clock);
  cache.SetMaxEntries(8);
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Peer peer{"p", 0};
      for (int i = 0; i < 300; ++i) {
        const std::string name = "k" + std::to_string((i * 7 + t) % 16);
        HCACHEITEM item = nullptr;
        if (cache.AddFile(name.c_str(), "/cache/f", nullptr, &peer, &item) == S_OK) {
          ++added;
          EXPECT_EQ(cache.ReleaseFile(item), S_OK);
        }
        if (cache.LookupFile(name.c_str(), &item) == S_OK) {
          LPSTR fileName = nullptr;
          void* peerInfo = nullptr;
          EXPECT_EQ(cache.GetFile(item, &fileName, &peerInfo), S_OK);
          EXPECT_STREQ(fileName, "/cache/f");
          EXPECT_EQ(static_cast<Peer*>(peerInfo)->note, "p");
          if (i % 3 == 0) {
            EXPECT_EQ(cache.RemoveFile(item), S_OK);
          }
          EXPECT_EQ(cache.ReleaseFile(item), S_OK);
        }
        if (i % 50 == 0) cache.Sweep();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  cache.Stop();
  int destroyed = 0;
  for (const auto& [name, times] : cache.Destroyed()) destroyed += times;
  EXPECT_EQ(destroyed, added.load());
  EXPECT_EQ(cache.LivePeers(), 0);
}

}  // namespace
