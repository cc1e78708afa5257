/*
 * Loads the lock library at run time and checks the locks it puts into log control records.
 * Records that name the same log must receive the same lock, and that lock must keep threads
 * apart. The fixture resolves the two entry points by name, and each test then passes its own
 * records to them. The library stays loaded for the whole test, since the records point to locks
 * it handed out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "abi/LogControlRecord.h"
#include "abi/Scrivet.h"
#include "platform/win32/Module.h"

namespace {

class ScrivetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryA(kPath.c_str());
    ASSERT_NE(module_, nullptr) << kPath;
    product_ = reinterpret_cast<GetProductCSProc>(GetProcAddress(module_, kGetProductCSName));
    general_ = reinterpret_cast<GetGeneralCSProc>(GetProcAddress(module_, kGetGeneralCSName));
    ASSERT_NE(product_, nullptr);
    ASSERT_NE(general_, nullptr);
  }
  void TearDown() override { FreeLibrary(module_); }

  const std::string kPath = std::string(QD_BINARY_DIR) + "/install/Common Files/bin/Scrivet.dll";
  HMODULE module_ = nullptr;
  GetProductCSProc product_ = nullptr;
  GetGeneralCSProc general_ = nullptr;
};

TEST_F(ScrivetTest, OneLockPerLogNameSharedByEveryRecord) {
  LogControlRecord extension, handler, filter, common1, common2;
  ASSERT_TRUE(product_("quodeckISAPI.dll", &extension, 1));
  // Log names are compared without regard to case, so this record must end up with the lock of the
  // one above.
  ASSERT_TRUE(product_("QUODECKISAPI.DLL", &handler, 1));
  ASSERT_TRUE(product_("Tervalis.dll", &filter, 1));
  ASSERT_TRUE(general_(&common1, 1));
  ASSERT_TRUE(general_(&common2, 1));
  ASSERT_NE(extension.lock.load(), nullptr);
  EXPECT_EQ(extension.lock.load(), handler.lock.load());
  EXPECT_NE(extension.lock.load(), filter.lock.load());
  EXPECT_EQ(common1.lock.load(), common2.lock.load());
  EXPECT_NE(common1.lock.load(), extension.lock.load());
  EXPECT_EQ(extension.mode.load(), 0);  // nothing but the lock is touched
  EXPECT_FALSE(product_("x", nullptr, 1));
  EXPECT_FALSE(general_(nullptr, 0));

  // Loading the library again hands out the same locks.
  HMODULE again = LoadLibraryA(kPath.c_str());
  auto product = reinterpret_cast<GetProductCSProc>(GetProcAddress(again, kGetProductCSName));
  LogControlRecord later;
  product("quodeckisapi.dll", &later, 1);
  EXPECT_EQ(later.lock.load(), extension.lock.load());
  // Gives back just the reference taken by the second load; module_ still keeps the library
  // loaded.
  FreeLibrary(again);
}

TEST_F(ScrivetTest, TheLockExcludesOtherWriters) {
  for (int option : {0, 1}) {
    LogControlRecord a, b;
    ASSERT_TRUE(product_("exclusive.log", &a, option));
    ASSERT_TRUE(product_("exclusive.log", &b, option));
    ISync* lock = a.lock.load();
    lock->Lock();
    // The value -1 stands for "not tried", so a thread that never got to TryLock cannot pass for a
    // refused one.
    std::atomic<int> taken{-1};
    // The attempt comes from another thread because a thread that already owns the lock would
    // prove nothing about excluding others.
    std::thread other([&] { taken = b.lock.load()->TryLock(); });
    other.join();
    EXPECT_EQ(taken.load(), 0) << option;
    lock->Unlock();
    lock->Unlock();  // a second unlock does nothing
    std::thread free([&] {
      taken = b.lock.load()->TryLock();
      // Released by the thread that took it, and only if it did; otherwise the writers below would
      // wait forever.
      if (taken.load() != 0) b.lock.load()->Unlock();
    });
    free.join();
    EXPECT_NE(taken.load(), 0) << option;

    std::atomic<int> counter{0};
    std::thread writers[4];
    for (auto& writer : writers) {
      writer = std::thread([&] {
        for (int i = 0; i < 1000; ++i) {
          b.lock.load()->Lock();
          // Load and store are separate and relaxed, so the lock alone prevents lost updates.
          // Without it two writers could both read 7 and both store 8, and the total would fall
          // short of 4 × 1000.
          int value = counter.load(std::memory_order_relaxed);
          counter.store(value + 1, std::memory_order_relaxed);
          b.lock.load()->Unlock();
        }
      });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(counter.load(), 4000);
  }
}

}  // namespace
