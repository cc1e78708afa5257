/*
 * Tests a map that finds service objects by a pair of service and interface ids, and the two
 * lifetimes it manages. An entry holds a reference on its object and, when a library handle is
 * given, keeps that library loaded through the DLL cache. The tests watch a flag set by the
 * object's destructor and ask whether the library is loaded, moving a hand-driven clock past the
 * cache's timeout before each sweep.
 */
#include "platform/framework/ServiceMap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/framework/DllCache.h"
#include "tests/support/loadable/IsLoaded.h"

namespace {

using quodeck::test::IsLoaded;
using platform::com::Guid;
using platform::framework::CDllCache;
using platform::framework::CServiceMap;
using namespace std::chrono_literals;

class IService : public platform::com::IUnknown {
 public:
  static constexpr Guid IID = {0x11111111, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
};

// A service object that says when its last reference is gone.
class Service final : public platform::com::Counted<IService> {
 public:
  explicit Service(bool* gone) : gone_(gone) {}
  ~Service() override { *gone_ = true; }

 private:
  // Not owned; it must outlive the object, as the destructor writes to it.
  bool* gone_;
};

const Guid kService = {0x22222222, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
const Guid kOther = {0x33333333, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};

class ServiceMapTest : public ::testing::Test {
 protected:
  // Declared first because the cache's clock callback reads it, and the map in turn points to the
  // cache. Destruction runs the other way, so the map goes while the cache still exists.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
  CDllCache dlls_{CDllCache::kDefaultTimeoutMs, [this] { return now_; }};
  CServiceMap map_{&dlls_};
};

TEST_F(ServiceMapTest, FindsAServiceByServiceAndInterfaceUntilItIsRemoved) {
  bool gone = false;
  auto* service = new Service(&gone);
  ASSERT_EQ(map_.Add(kService, platform::com::IID_IUnknown, service, nullptr), S_OK);
  service->Release();  // the map holds the only reference now

  struct Case {
    Guid service;
    Guid iid;
    HRESULT expected;
  } cases[] = {
      {kService, platform::com::IID_IUnknown, S_OK},
      {kOther, platform::com::IID_IUnknown, E_NOINTERFACE},
      {kService, kOther, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    // Starts as a non-null value, so that a failed lookup has to clear it to pass.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(map_.Query(c.service, c.iid, &object), c.expected);
    if (c.expected == S_OK) {
      ASSERT_EQ(object, static_cast<IService*>(service));
      // A successful lookup hands out its own reference; without this Release the object would
      // survive the Remove below.
      static_cast<platform::com::IUnknown*>(object)->Release();
    } else {
      EXPECT_EQ(object, nullptr);
    }
  }
  EXPECT_EQ(map_.Query(kService, platform::com::IID_IUnknown, nullptr), E_POINTER);

  // The pair is still taken, so the second Add fails and leaves the first entry as it was.
  EXPECT_EQ(map_.Add(kService, platform::com::IID_IUnknown, service, nullptr), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(map_.Add(kOther, platform::com::IID_IUnknown, nullptr, nullptr), E_INVALIDARG);
  // The cache never loaded this handle, so the Add is refused. The service must gain no reference
  // from it, or it would not be gone after Remove.
  EXPECT_EQ(map_.Add(kOther, platform::com::IID_IUnknown, service, reinterpret_cast<HINSTANCE>(0x10)), E_HANDLE);

  EXPECT_FALSE(gone);
  EXPECT_EQ(map_.Remove(kService, platform::com::IID_IUnknown), S_OK);
  EXPECT_TRUE(gone);
  EXPECT_EQ(map_.Remove(kService, platform::com::IID_IUnknown), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST_F(ServiceMapTest, HoldsTheRegisteringLibraryLoadedUntilTheServiceGoes) {
  ASSERT_FALSE(IsLoaded(QD_LOADABLE_PATH));
  HMODULE library = nullptr;
  ASSERT_EQ(dlls_.Load(QD_LOADABLE_PATH, &library), S_OK);
  bool gone = false;
  auto* service = new Service(&gone);
  ASSERT_EQ(map_.Add(kService, IService::IID, service, library), S_OK);
  service->Release();
  ASSERT_EQ(dlls_.Release(library), S_OK);  // the dispatch that registered it ends

  // The test's own load is released and the idle time has passed, so only the map's hold can keep
  // the library in this sweep.
  now_ += 1h;
  dlls_.Sweep();
  EXPECT_TRUE(IsLoaded(QD_LOADABLE_PATH));

  map_.RemoveAll();
  EXPECT_TRUE(gone);
  // Dropping the last hold does not unload at once; the library goes in a sweep after it has been
  // idle long enough.
  now_ += 1h;
  dlls_.Sweep();
  EXPECT_FALSE(IsLoaded(QD_LOADABLE_PATH));
}

}  // namespace
