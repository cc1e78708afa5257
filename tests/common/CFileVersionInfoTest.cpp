#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/CFileVersionInfo.h"
#include "platform/win32/Module.h"
#include "tests/support/logging/LogCapture.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "platform/win32/VersionInfo.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;

TEST(CFileVersionInfo, ReadsTheStampedRecordOfAModuleFile) {
  DWORD handle = 7;
  DWORD size = GetFileVersionInfoSizeA(QD_VERSIONED_PATH, &handle);
  ASSERT_EQ(size, 1024u);
  EXPECT_EQ(handle, 0u);
  CFileVersionInfo info;
  EXPECT_EQ(info.GetValue("FileVersion"), "");  // before Open
  ASSERT_TRUE(info.Open(QD_VERSIONED_PATH, handle, size));
  EXPECT_EQ(info.Translation(), 0x040904B0u);
  EXPECT_EQ(info.GetFileVersion(), QD_PROJECT_VERSION ".0");
  EXPECT_EQ(info.GetProductVersion(), QD_PROJECT_VERSION ".0");
  EXPECT_EQ(info.GetValue("OriginalFilename"), "QdVersioned.so");
  EXPECT_EQ(info.GetValue("NoSuchValue"), "");
  void* value = nullptr;
  UINT length = 0;
  // The translation of the query is written as eight lower-case hexadecimal digits.
  std::string block(1024, '\0');
  ASSERT_TRUE(GetFileVersionInfoA(QD_VERSIONED_PATH, 0, 1024, block.data()));
  EXPECT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\ProductName", &value, &length));
  EXPECT_STREQ(static_cast<const char*>(value), "Quodeck");
  EXPECT_EQ(length, 8u);
  EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040704b0\\ProductName", &value, &length));
  info.Free();
  EXPECT_EQ(info.GetFileVersion(), "");
  EXPECT_EQ(info.Translation(), 0u);
}

TEST(CFileVersionInfo, FilesWithoutARecord) {
  DWORD handle = 0;
  SetLastError(0);
  EXPECT_EQ(GetFileVersionInfoSizeA("/proc/self/exe", &handle), 0u);  // the test binary has none
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(GetFileVersionInfoSizeA("/no/such/file.so", &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  quodeck::test::TempDir dir("junk");
  const fs::path junk = dir.path() / "junk";
  { std::ofstream(junk) << "\x7f" "ELF not really"; }
  EXPECT_EQ(GetFileVersionInfoSizeA(junk.c_str(), &handle), 0u);
  CFileVersionInfo info;
  EXPECT_FALSE(info.Open(junk.c_str(), 0, 1024));
  EXPECT_EQ(info.GetFileVersion(), "");
}

TEST(GetFileLastWriteTime, UtcFileTimeOrTheErrorAsHresult) {
  quodeck::test::TempDir dir("lwt");
  const fs::path file = dir.path() / "file";
  { std::ofstream(file) << "x"; }
  // 5 March 2011 07:04:09.008 UTC.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1299308649, 8000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  {
    std::ofstream writer(file, std::ios::app);  // another writer holds it open
    FILETIME ft;
    ASSERT_EQ(GetFileLastWriteTime(file.c_str(), ft), S_OK);
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(ft, st));
    EXPECT_EQ(st.wYear, 2011);
    EXPECT_EQ(st.wMonth, 3);
    EXPECT_EQ(st.wDay, 5);
    EXPECT_EQ(st.wHour, 7);
    EXPECT_EQ(st.wMinute, 4);
    EXPECT_EQ(st.wSecond, 9);
    EXPECT_EQ(st.wMilliseconds, 8);
  }
  FILETIME ft;
  EXPECT_EQ(GetFileLastWriteTime("/no/such/file", ft), static_cast<HRESULT>(0x80070002));
}

}  // namespace

namespace {

// The module-version line finds a loaded module by its logical name, as the settings
// singleton asks for "quodeckISAPI.dll" while the object on disk is QuodeckISAPI.so.
TEST(TraceModuleVersion, LogsTheLoadedModulesVersionsAndDate) {
  HMODULE module = LoadLibraryA(QD_VERSIONED_PATH);
  ASSERT_NE(module, nullptr);
  std::string stem = fs::path(QD_VERSIONED_PATH).stem().string();
  quodeck::test::LogCapture capture;
  TraceModuleVersion((stem + ".dll").c_str());
  EXPECT_TRUE(capture.Contains(stem + ".dll FileVer: " QD_PROJECT_VERSION ".0, Product Ver: "));
  EXPECT_TRUE(capture.Contains("  DD.MM.YYY H:MM:S:MS "));
  FreeLibrary(module);

  capture.Clear();
  TraceModuleVersion("NoSuchModule.dll");
  EXPECT_TRUE(capture.Contains("Can not open to read FileVer for NoSuchModule.dll"));
}

}  // namespace
