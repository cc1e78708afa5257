#include "platform/win32/HeldFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/win32/Errors.h"
#include "tests/support/files/TempDir.h"

namespace {

using platform::win32::AwaitFileLetGo;
using platform::win32::HeldFile;
using quodeck::test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts AwaitFileLetGo(path) on another thread; the future is ready once it returned.
std::future<DWORD> AwaitElsewhere(const std::string& path) {
  return std::async(std::launch::async, [path] { return AwaitFileLetGo(path); });
}

TEST(HeldFile, AWaiterGoesOnOnlyOnceTheFileIsLetGo) {
  TempDir dir("heldfile");
  const std::string path = dir / "mark";
  HeldFile held;
  ASSERT_EQ(HeldFile::Create(path, 0600, held), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(held.Held());
  EXPECT_TRUE(fs::is_regular_file(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  std::future<DWORD> waiter = AwaitElsewhere(path);
  EXPECT_EQ(waiter.wait_for(150ms), std::future_status::timeout) << "the waiter went on while the file was held";
  EXPECT_EQ(held.Flush(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "a flush alone does not let the file go";
  held.LetGo();
  EXPECT_FALSE(held.Held());
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), static_cast<DWORD>(ERROR_SUCCESS));
  // Let go, the file stays, and a wait returns at once.
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(AwaitFileLetGo(path), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(HeldFile, TheHoldMovesWithTheObjectAndEndsWithIt) {
  TempDir dir("heldfile");
  const std::string path = dir / "mark";
  std::future<DWORD> waiter;
  {
    HeldFile first;
    ASSERT_EQ(HeldFile::Create(path, 0600, first), static_cast<DWORD>(ERROR_SUCCESS));
    HeldFile second(std::move(first));
    EXPECT_FALSE(first.Held());
    EXPECT_TRUE(second.Held());
    EXPECT_EQ(first.Flush(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    waiter = AwaitElsewhere(path);
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  }
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(HeldFile, ASecondMakerWaitsForTheFirstAndKeepsTheFile) {
  TempDir dir("heldfile");
  const std::string path = dir / "mark";
  HeldFile first;
  ASSERT_EQ(HeldFile::Create(path, 0600, first), static_cast<DWORD>(ERROR_SUCCESS));
  std::ofstream(path, std::ios::app) << "kept";
  std::atomic<bool> made{false};
  std::thread second([&] {
    HeldFile again;
    EXPECT_EQ(HeldFile::Create(path, 0600, again), static_cast<DWORD>(ERROR_SUCCESS));
    made = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(made.load()) << "two makers held the file at once";
  first.LetGo();
  second.join();
  EXPECT_TRUE(made.load());
  EXPECT_EQ(fs::file_size(path), 4u) << "an existing file is kept as it is";
}

TEST(HeldFile, RefusesWhatIsNotARegularFileAndWaitsForNothingMissing) {
  TempDir dir("heldfile");
  const std::string target = dir / "target";
  std::ofstream(target) << "x";
  const std::string link = dir / "link";
  fs::create_symlink(target, link);
  const std::string folder = dir / "folder";
  fs::create_directory(folder);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* what;
    std::string path;
  } cases[] = {{"a link", link}, {"a folder", folder}, {"a FIFO", fifo}};
  for (const Case& c : cases) {
    HeldFile held;
    EXPECT_EQ(HeldFile::Create(c.path, 0600, held), static_cast<DWORD>(ERROR_CANT_ACCESS_FILE)) << c.what;
    EXPECT_FALSE(held.Held()) << c.what;
    EXPECT_EQ(AwaitFileLetGo(c.path), static_cast<DWORD>(ERROR_CANT_ACCESS_FILE)) << c.what;
  }
  EXPECT_EQ(fs::file_size(target), 1u) << "the link's target was touched";
  EXPECT_EQ(AwaitFileLetGo(dir / "missing"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HeldFile none;
  EXPECT_NE(HeldFile::Create(dir / "no-folder/mark", 0600, none), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(none.Held());
}

}  // namespace
