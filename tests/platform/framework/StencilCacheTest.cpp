/*
 * Tests a cache of parsed stencil files that is driven by a clock the test moves by hand. A lookup
 * returns the cached stencil until the check interval has passed, then compares the file's date
 * and reloads only if it changed. Separately, the lifespan ends an entry even when the date is the
 * same. The tests rewrite one file with chosen dates and read the handler name to tell which text
 * was loaded.
 */
#include "platform/framework/StencilCache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"

namespace {

using platform::framework::CachedStencil;
using platform::framework::CStencilCache;
using namespace std::chrono_literals;

class StencilCacheTest : public ::testing::Test {
 protected:
  // Sets the date after the stream is closed, since writing would otherwise stamp the file with
  // the current time. Tests can thus change the text with or without a change of date.
  void Write(const std::string& text, std::filesystem::file_time_type date) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::last_write_time(path_, date);
  }
  // Folds a failure into the returned text, so one comparison covers both the handler name and the
  // error code.
  std::string Handler() {
    std::shared_ptr<const CachedStencil> stencil;
    const HRESULT hr = cache_.GetStencil(path_, &stencil);
    return SUCCEEDED(hr) ? stencil->stencil.handler : "error " + std::to_string(hr);
  }

  quodeck::test::TempDir dir_{"stencils"};
  std::string path_ = (dir_ / "page.srf");
  const std::filesystem::file_time_type date_ = std::filesystem::file_time_type::clock::now() - 24h;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + 1h;
  CStencilCache cache_{CStencilCache::kDefaultCheckIntervalMs, CStencilCache::kDefaultLifespanMs,
                       [this] { return now_; }};
};

TEST_F(StencilCacheTest, ReloadsAChangedFileOnlyAfterTheCheckInterval) {
  Write("{{handler Lib.dll/First}}", date_);
  EXPECT_EQ(Handler(), "First");

  Write("{{handler Lib.dll/Second}}", date_ + 1s);
  // 4999 ms is one short of the interval; the next step makes it 5000, and the changed date is
  // noticed.
  now_ += 4999ms;
  EXPECT_EQ(Handler(), "First");  // not looked at again yet
  now_ += 1ms;
  EXPECT_EQ(Handler(), "Second");

  // Same date: the file is taken as unchanged.
  Write("{{handler Lib.dll/Third}}", date_ + 1s);
  now_ += 10s;
  EXPECT_EQ(Handler(), "Second");

  std::filesystem::remove(path_);
  now_ += 10s;
  // The check after the interval finds no file, so the lookup fails and the old entry is dropped
  // instead of being served.
  EXPECT_EQ(Handler(), "error " + std::to_string(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  EXPECT_EQ(cache_.Count(), 0u);
}

TEST_F(StencilCacheTest, LoadsAStencilAfreshAfterItsLifespan) {
  Write("{{handler Lib.dll/First}}", date_);
  EXPECT_EQ(Handler(), "First");
  // Rewritten without a date change: only the lifespan brings the new text in.
  Write("{{handler Lib.dll/Second}}", date_);
  now_ += 59min;
  EXPECT_EQ(Handler(), "First");
  // At 59 minutes the sweep must keep the entry; one minute later it reaches its lifespan and
  // goes.
  cache_.Sweep();
  EXPECT_EQ(cache_.Count(), 1u);
  now_ += 1min;
  cache_.Sweep();
  EXPECT_EQ(cache_.Count(), 0u);
  EXPECT_EQ(Handler(), "Second");
}

TEST_F(StencilCacheTest, RefusesRelativeMissingAndBrokenStencils) {
  std::shared_ptr<const CachedStencil> stencil;
  EXPECT_EQ(cache_.GetStencil("page.srf", &stencil), E_INVALIDARG);
  EXPECT_EQ(cache_.GetStencil(path_, nullptr), E_POINTER);
  EXPECT_EQ(cache_.GetStencil(path_, &stencil), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  Write("<html>{{Hello}}</html>", date_);
  std::string error;
  EXPECT_EQ(cache_.GetStencil(path_, &stencil, &error), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  EXPECT_NE(error.find("handler"), std::string::npos) << error;
  // One byte over the limit.
  Write(std::string(CStencilCache::kMaxStencilBytes + 1, 'x'), date_);
  EXPECT_EQ(cache_.GetStencil(path_, &stencil), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  EXPECT_EQ(stencil, nullptr);
}

}  // namespace
