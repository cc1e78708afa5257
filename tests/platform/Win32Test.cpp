/*
 * Checks the Win32 vocabulary the platform layer offers: result codes, error texts, the per-thread
 * last error, kernel handles and the version record. The handle tests register objects, look them
 * up and close them, watching object lifetime and the count of open handles, once on a single
 * thread and once on several at a time. Failures are read the Win32 way, from a false return
 * followed by GetLastError.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/ErrorText.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"
#include "platform/win32/OsVersion.h"

namespace {

TEST(Win32Vocabulary, HresultTests) {
  EXPECT_TRUE(SUCCEEDED(S_OK));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_TRUE(FAILED(E_FAIL));
  // The failure bit, facility 7 and code 2 combine to 0x80070002. Zero is the exception below: it
  // stays S_OK and gets no facility.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(HRESULT_FACILITY(E_INVALIDARG), FACILITY_WIN32);
  EXPECT_EQ(HRESULT_CODE(E_INVALIDARG), ERROR_INVALID_PARAMETER);
}

TEST(Win32ErrorText, KnownCodesAndWin32Hresults) {
  struct Case {
    DWORD code;
    const char* text;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
      {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist.\r\n"},
      {static_cast<DWORD>(E_FAIL), "Unspecified error\r\n"},
      // A FACILITY_WIN32 HRESULT reads as its Win32 code.
      {0x80070002u, "The system cannot find the file specified.\r\n"},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_TRUE(platform::win32::FormatMessageText(c.code, text)) << c.code;
    EXPECT_EQ(text, c.text);
  }
  std::string text = "stale";
  // For an unknown code the call returns false and also clears the old text, so a stale message
  // cannot be shown.
  EXPECT_FALSE(platform::win32::FormatMessageText(0x12345678u, text));
  EXPECT_TRUE(text.empty());
}

TEST(Win32LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at 1 so that the 0 read afterwards is known to come from the new thread, whose last
  // error begins clear although this thread has just set its own.
  DWORD seen = 1;
  std::thread([&] { seen = GetLastError(); }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Counts living instances through a pointer to the test's own variable, which therefore has to
// outlive the handle.
struct Counted : platform::win32::KernelObject {
  explicit Counted(int* alive) : alive(alive) { ++*alive; }
  ~Counted() override { --*alive; }
  int* alive;
};

TEST(Win32Handle, CloseFreesObjectOnceAndRejectsBadHandles) {
  int alive = 0;
  // The count covers more than this test's handles, so it is compared with its starting value and
  // not with 0.
  std::size_t before = platform::win32::OpenHandleCount();
  HANDLE h = platform::win32::RegisterHandle(std::make_shared<Counted>(&alive));
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(platform::win32::OpenHandleCount(), before + 1);
  EXPECT_NE(platform::win32::LookupHandleAs<Counted>(h), nullptr);
  EXPECT_TRUE(CloseHandle(h));
  // The registration held the last reference, so closing destroys the object at once.
  EXPECT_EQ(alive, 0);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(platform::win32::OpenHandleCount(), before);
}

}  // namespace

struct Tagged : platform::win32::KernelObject {
  explicit Tagged(int tag) : tag(tag) {}
  int tag;
};

// Serving threads open, look up and close handles all at once: each one finds its own objects
// behind its handles, no handle value is handed out twice, and the count comes back to where
// it started.
TEST(Win32Handle, ThreadsOpeningLookingUpAndClosingAtOnceEachKeepTheirOwn) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  constexpr int kHeld = 8;  // handles each thread keeps open at a time
  const std::size_t before = platform::win32::OpenHandleCount();
  // Sized before the threads start, so each thread appends only to its own inner vector and no
  // lock is needed.
  std::vector<std::vector<HANDLE>> seen(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen, &wrong] {
      for (int round = 0; round < kRounds; ++round) {
        HANDLE held[kHeld];
        for (int i = 0; i < kHeld; ++i) {
          // The tag combines thread and slot, so thread 2 in slot 5 registers 2005. A lookup that
          // returned another thread's object would show a different number.
          held[i] = platform::win32::RegisterHandle(std::make_shared<Tagged>(t * 1000 + i));
          seen[t].push_back(held[i]);
        }
        for (int i = 0; i < kHeld; ++i) {
          auto object = platform::win32::LookupHandleAs<Tagged>(held[i]);
          if (!object || object->tag != t * 1000 + i) ++wrong;
        }
        for (HANDLE h : held) {
          if (!CloseHandle(h)) ++wrong;
          // The closed value must find nothing even while other threads keep registering, which
          // holds only if values are not reused.
          if (platform::win32::LookupHandle(h) != nullptr) ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  std::set<HANDLE> distinct;
  for (const auto& handles : seen) distinct.insert(handles.begin(), handles.end());
  // 4 threads times 300 rounds times 8 handles gives 9600 values, and a repeated one would make
  // the set smaller.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kRounds * kHeld));
  EXPECT_EQ(platform::win32::OpenHandleCount(), before);
}

TEST(Win32OsVersion, AnswersMajorSixAndRefusesAWrongRecordSize) {
  OSVERSIONINFOA info{};
  // The caller has to state the record's size before the call; the record further down leaves it
  // at 0 and is refused.
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_STREQ(info.szCSDVersion, "");

  OSVERSIONINFOA unsized{};
  EXPECT_FALSE(GetVersionExA(&unsized));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(GetVersionExA(nullptr));
}
