#include "common/CSmartHandle.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/CBufferHolder.h"
#include "common/CSmartPtrCOM.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace {

// Counts live instances and destructions, so a test sees exactly when (and how often) the
// held record is freed.
struct Tracked {
  static inline std::atomic<int> live{0};
  static inline std::atomic<int> destroyed{0};
  Tracked() { ++live; }
  ~Tracked() {
    --live;
    ++destroyed;
  }
  int payload = 7;
};

class Counted : public ::testing::Test {
 protected:
  void SetUp() override {
    Tracked::live = 0;
    Tracked::destroyed = 0;
  }
};

using TrackedHandle = CSmartHandle<Tracked*, DeletePolicy>;

TEST_F(Counted, NullValueGivesEmptyHandle) {
  TrackedHandle empty(static_cast<Tracked*>(nullptr));
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.UseCount(), 0);
  TrackedHandle copy(empty);
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_EQ(copy.Release(), -1);
  EXPECT_EQ(empty.Release(), -1);
}

TEST_F(Counted, LastOfTwoHoldersFreesTheValue) {
  {
    TrackedHandle first(new Tracked);
    EXPECT_EQ(first.UseCount(), 1);
    {
      TrackedHandle second(first);
      EXPECT_EQ(second.Get(), first.Get());
      EXPECT_EQ(first.UseCount(), 2);
    }
    EXPECT_EQ(first.UseCount(), 1);
    EXPECT_EQ(Tracked::live, 1);
    EXPECT_EQ(first->payload, 7);
  }
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(Tracked::destroyed, 1);
}

TEST_F(Counted, ReleaseReturnsRemainingCountAndEmptiesTheHolder) {
  TrackedHandle a(new Tracked);
  TrackedHandle b(a);
  EXPECT_EQ(a.Release(), 1);
  EXPECT_TRUE(a.IsEmpty());   // a released holder holds nothing,
  EXPECT_EQ(a.Release(), -1);  // so a second release cannot drop b's share
  EXPECT_EQ(Tracked::live, 1);
  EXPECT_EQ(b.Release(), 0);
  EXPECT_EQ(Tracked::destroyed, 1);
}

TEST_F(Counted, SelfAssignmentAndSameRawValueChangeNothing) {
  TrackedHandle a(new Tracked);
  Tracked* raw = a.Get();
  TrackedHandle& alias = a;
  a = alias;
  a = raw;
  TrackedHandle b(a);
  a = b;
  EXPECT_EQ(a.UseCount(), 2);
  EXPECT_EQ(Tracked::destroyed, 0);
  EXPECT_EQ(a.Get(), raw);
}

TEST_F(Counted, AssignmentReleasesOldValueAndSharesNewOne) {
  TrackedHandle a(new Tracked);
  TrackedHandle b(new Tracked);
  a = b;  // a was the last holder of its first value
  EXPECT_EQ(Tracked::destroyed, 1);
  EXPECT_EQ(a.Get(), b.Get());
  EXPECT_EQ(b.UseCount(), 2);
  a = TrackedHandle();  // assigning an empty handle leaves a empty
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(b.UseCount(), 1);
  b = new Tracked;  // a raw value is wrapped afresh
  EXPECT_EQ(Tracked::destroyed, 2);
  EXPECT_EQ(b.UseCount(), 1);
}

TEST_F(Counted, MapValuesCopyTheHandle) {
  std::map<std::string, TrackedHandle> map;
  TrackedHandle h(new Tracked);
  map["a"] = h;
  map["b"] = h;
  EXPECT_EQ(h.UseCount(), 3);
  map.clear();
  EXPECT_EQ(h.UseCount(), 1);
  EXPECT_EQ(Tracked::destroyed, 0);
}

TEST_F(Counted, SharedHandleFreedOnceUnderConcurrentCopies) {
  for (int round = 0; round < 20; ++round) {
    Tracked::destroyed = 0;
    TrackedHandle original(new Tracked);
    TrackedHandle first(original);
    TrackedHandle second(original);
    original = TrackedHandle();
    auto churn = [](TrackedHandle mine) {
      for (int i = 0; i < 500; ++i) {
        TrackedHandle copy(mine);
        TrackedHandle other;
        other = copy;
        EXPECT_EQ(other->payload, 7);
      }
    };
    std::thread t1(churn, std::move(first));
    std::thread t2(churn, std::move(second));
    t1.join();
    t2.join();
    EXPECT_EQ(Tracked::destroyed, 1) << "round " << round;
    EXPECT_EQ(Tracked::live, 0);
  }
}

// A base without a virtual destructor: the handle must still free the whole derived record.
struct DownloadBase {
  int id = 1;
};
struct DerivedDownload : DownloadBase {
  std::string path = std::string(64, 'x');  // heap field: leaks (ASan) if ~DerivedDownload is skipped
  Tracked tracked;
};

TEST_F(Counted, DeletePolicyFreesTheDerivedRecord) {
  {
    CSmartHandle<DownloadBase*, DeletePolicy> h(new DerivedDownload);
    CSmartHandle<DownloadBase*, DeletePolicy> copy(h);
    EXPECT_EQ(copy->id, 1);
    copy = new DerivedDownload;  // assigned a derived record: freed as one too
  }
  EXPECT_EQ(Tracked::destroyed, 2);
}

struct Engine {
  virtual ~Engine() = default;
};
struct TrackedEngine : Engine {
  Tracked tracked;
};

TEST_F(Counted, VirtualDeleteAndArrayDeletePolicies) {
  { CSmartHandle<Engine*, VirtualDeletePolicy> h(static_cast<Engine*>(new TrackedEngine)); }
  EXPECT_EQ(Tracked::destroyed, 1);
  { CSmartHandle<Tracked*, ArrayDeletePolicy> h(new Tracked[3]); }
  EXPECT_EQ(Tracked::destroyed, 4);
  CSmartHandle<char*, ArrayDeletePolicy> buffer(new char[16]());
  EXPECT_EQ(buffer.Get()[0], '\0');
}

TEST(CountedPolicies, KernelHandleClosedOnceAndInvalidNeverClosed) {
  std::size_t before = platform::win32::OpenHandleCount();
  HANDLE token = platform::security::CreateToken({});
  {
    CSmartHandle<HANDLE, KernelHandlePolicy> a(token);
    CSmartHandle<HANDLE, KernelHandlePolicy> b(a);
    a.Release();
    EXPECT_NE(platform::win32::LookupHandle(token), nullptr);
  }
  EXPECT_EQ(platform::win32::LookupHandle(token), nullptr);
  EXPECT_EQ(platform::win32::OpenHandleCount(), before);
  {
    CSmartHandle<HANDLE, KernelHandlePolicy> invalid(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(invalid.IsEmpty());
    CSmartHandle<HANDLE, KernelHandlePolicy> null(static_cast<HANDLE>(nullptr));
    EXPECT_TRUE(null.IsEmpty());
  }
  // Closing INVALID_HANDLE_VALUE would have set ERROR_INVALID_HANDLE.
  SetLastError(0);
  { CSmartHandle<HANDLE, KernelHandlePolicy> invalid(INVALID_HANDLE_VALUE); }
  EXPECT_EQ(GetLastError(), 0u);
}

TEST(CountedPolicies, LocalMemoryFreed) {
  // ASan reports a leak if the block is not freed.
  HLOCAL block = LocalAlloc(LPTR, 68);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(block)[67], 0);
  CSmartHandle<HLOCAL, LocalMemoryPolicy> a(block);
  CSmartHandle<HLOCAL, LocalMemoryPolicy> b(a);
}

TEST(CountedPolicies, LibraryFreedByLastHolder) {
  HMODULE module = LoadLibraryA(QD_LOADABLE_PATH);
  ASSERT_NE(module, nullptr) << QD_LOADABLE_PATH;
  auto probe = reinterpret_cast<int (*)()>(GetProcAddress(module, "QdLoadableProbe"));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe(), 42);
  EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  {
    CSmartHandle<HMODULE, LibraryPolicy> a(module);
    {
      CSmartHandle<HMODULE, LibraryPolicy> b(a);
    }
    void* stillLoaded = dlopen(QD_LOADABLE_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(stillLoaded, nullptr);
    if (stillLoaded) dlclose(stillLoaded);
  }
  EXPECT_EQ(dlopen(QD_LOADABLE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(LoadLibraryA("/nonexistent/lib.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(CountedPolicies, SafeArrayUnlockedThenDestroyedOnlyWhenUnlockSucceeds) {
  using platform::com::SafeArray;
  std::weak_ptr<SafeArray> watch;
  {
    auto* holder = new CSafeArrayHolder{SafeArray::Create2D(VT_BSTR, 2, 2)};
    ASSERT_TRUE(holder->array);
    ASSERT_TRUE(SUCCEEDED(holder->array->Lock()));  // locked while held
    watch = holder->array;
    CSmartHandle<CSafeArrayHolder*, SafeArrayPolicy> a(holder);
    CSmartHandle<CSafeArrayHolder*, SafeArrayPolicy> b(a);
  }
  EXPECT_TRUE(watch.expired());

  // Unlock fails (the array is not locked): this holder does not destroy it; the other owner
  // keeps a usable array, and the holder cell is freed all the same (ASan checks the leak).
  auto other = SafeArray::Create2D(VT_BSTR, 1, 1);
  { CSmartHandle<CSafeArrayHolder*, SafeArrayPolicy> c(new CSafeArrayHolder{other}); }
  EXPECT_EQ(other.use_count(), 1);
  EXPECT_EQ(other->LockCount(), 0);
  { CSmartHandle<CSafeArrayHolder*, SafeArrayPolicy> empty(new CSafeArrayHolder{}); }
}

TEST(CountedPolicies, TokenRestorePolicyPutsTokenBackOnLastRelease) {
  std::size_t before = platform::win32::OpenHandleCount();
  HANDLE alice = platform::security::CreateToken({"alice", "QUODECK", {}, {}, {}});
  ASSERT_TRUE(SetThreadToken(nullptr, alice));
  {
    CSmartHandle<CThreadTokenGuard*, TokenRestorePolicy> guard(new CThreadTokenGuard);
    EXPECT_EQ(platform::security::CurrentThreadToken(), nullptr);
    auto copy = guard;
    guard.Release();
    EXPECT_EQ(platform::security::CurrentThreadToken(), nullptr);  // one holder left
  }
  auto now = platform::security::CurrentThreadToken();
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->Info().user, "alice");
  RevertToSelf();
  CloseHandle(alice);
  EXPECT_EQ(platform::win32::OpenHandleCount(), before);
}

// ---- CSmartPtrCOM ----

struct Request : CCountedRecord {
  Tracked tracked;
};
using RequestPtr = CSmartPtrCOM<Request>;

TEST_F(Counted, SmartPtrCOMCountsInTheRecord) {
  RequestPtr empty;
  EXPECT_EQ(empty.Release(), -1);
  auto* raw = new Request;
  EXPECT_EQ(raw->RefCounter()->load(), 0);  // created at 0
  RequestPtr a(raw);
  EXPECT_EQ(raw->RefCounter()->load(), 1);
  {
    RequestPtr b(a);
    RequestPtr c;
    c = b;
    RequestPtr& same = c;
    c = same;  // assigning a pointer to itself keeps its count
    EXPECT_EQ(raw->RefCounter()->load(), 3);
  }
  EXPECT_EQ(raw->RefCounter()->load(), 1);
  EXPECT_EQ(a.Release(), 1);  // last holder: the record is gone
  EXPECT_FALSE(a);
  EXPECT_EQ(Tracked::destroyed, 1);
}

// A share passed on as a plain pointer (Detach) and taken over again (Adopt) keeps the count: the
// record goes with the adopting holder, once.
TEST_F(Counted, SmartPtrCOMDetachedShareIsAdoptedWithoutACountChange) {
  auto* raw = new Request;
  RequestPtr kept(raw);
  RequestPtr posted(kept);
  Request* travelling = posted.Detach();
  EXPECT_FALSE(posted);
  EXPECT_EQ(travelling, raw);
  EXPECT_EQ(raw->RefCounter()->load(), 2);
  EXPECT_EQ(kept.Release(), 2);
  EXPECT_EQ(Tracked::destroyed, 0) << "the detached share still holds it";
  RequestPtr adopted = RequestPtr::Adopt(travelling);
  EXPECT_EQ(raw->RefCounter()->load(), 1);
  EXPECT_EQ(adopted.Release(), 1);
  EXPECT_EQ(Tracked::destroyed, 1);
}

struct Uncounted {
  Tracked tracked;
};
struct UncountedTraits {
  static std::atomic<std::int32_t>* Counter(Uncounted*) { return nullptr; }
  static void Destroy(Uncounted* r) { delete r; }
};

TEST_F(Counted, SmartPtrCOMOnRecordWithoutCounterNeverDestroys) {
  Uncounted record;
  CSmartPtrCOM<Uncounted, UncountedTraits> p(&record);
  EXPECT_EQ(p.Release(), 0);
  EXPECT_EQ(Tracked::destroyed, 0);
}

TEST_F(Counted, SmartPtrCOMFreedOnceUnderConcurrentCopies) {
  for (int round = 0; round < 20; ++round) {
    Tracked::destroyed = 0;
    RequestPtr first(new Request);
    RequestPtr second(first);
    auto churn = [](RequestPtr mine) {
      for (int i = 0; i < 500; ++i) {
        RequestPtr copy(mine);
        RequestPtr other;
        other = copy;
      }
    };
    std::thread t1(churn, std::move(first));
    std::thread t2(churn, std::move(second));
    t1.join();
    t2.join();
    EXPECT_EQ(Tracked::destroyed, 1) << "round " << round;
  }
}

// ---- CBufferHolder ----

TEST(BufferHolder, OwnedBufferFreedAndZeroed) {
  CBufferHolder zeroed(32);
  ASSERT_NE(zeroed.Get(), nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(zeroed.Bytes()[i], 0);
  { CBufferHolder owned(new char[8], true); }  // ASan: no leak
  CBufferHolder none(std::size_t{0});
  EXPECT_EQ(none.Get(), nullptr);
}

TEST(BufferHolder, NotOwnedBufferLeftAlone) {
  char* data = new char[4]{'a', 'b', 'c', 0};
  { CBufferHolder borrowed(data, false); }
  EXPECT_STREQ(data, "abc");  // ASan: use after free if the holder had freed it
  delete[] data;
}

}  // namespace
