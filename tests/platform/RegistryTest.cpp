#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/config/PlatformConfig.h"
#include "platform/process/ProcessState.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Registry.h"
#include "platform/win32/Handle.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::registry;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRegistryFolder(folder_); }
  void TearDown() override { SetRegistryFolder(fs::path()); }
  // Drops every cached hive, so the next read comes from the file.
  void Forget() { SetRegistryFolder(folder_); }
  std::string FileText(const char* hive) {
    std::ifstream in(folder_ / (std::string(hive) + ".xml"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteFile(const char* hive, const std::string& text) {
    std::ofstream out(folder_ / (std::string(hive) + ".xml"));
    out << text;
  }
  quodeck::test::TempDir dir_{"registry"};
  const fs::path folder_ = dir_.path();
};

TEST_F(RegistryTest, TypedValuesRoundTripThroughTheFile) {
  const std::string key = "SOFTWARE\\Zorbane\\Common Files";
  struct Case {
    const char* name;
    Value value;
  };
  std::vector<Case> cases = {
      {"TrustedFrontEnds", {REG_SZ, "10.0.0.1;10.0.0.2", 0}},
      {"Path", {REG_EXPAND_SZ, "%SystemRoot%\\x", 0}},
      {"Zero", {REG_DWORD, "", 0}},
      {"Max", {REG_DWORD, "", 0xFFFFFFFFu}},
      {"", {REG_SZ, "default value", 0}},
      {"Markup", {REG_SZ, "<a href=\"x\">&amp;</a> 'q'", 0}},
      {"Blank", {REG_SZ, "  ", 0}},
      {"Empty", {REG_SZ, "", 0}},
      {"Utf8", {REG_SZ, "caf\xC3\xA9 \xE2\x82\xAC", 0}},
  };
  for (const Case& c : cases) ASSERT_EQ(SetValue(Hive::LocalMachine, key, c.name, c.value), ERROR_SUCCESS) << c.name;
  Forget();
  for (const Case& c : cases) {
    Value got;
    ASSERT_EQ(GetValue(Hive::LocalMachine, key, c.name, got), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(got.type, c.value.type) << c.name;
    EXPECT_EQ(got.text, c.value.text) << c.name;
    EXPECT_EQ(got.number, c.value.number) << c.name;
  }
  EXPECT_EQ(SetValue(Hive::LocalMachine, key, "Bad", Value{REG_BINARY, "", 0}), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetValue(Hive::LocalMachine, key, "Nul", Value{REG_SZ, std::string("a\0b", 3), 0}),
            ERROR_INVALID_PARAMETER);
  // Nothing but the hive file and its lock file is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"HKEY_LOCAL_MACHINE.xml", "HKEY_LOCAL_MACHINE.xml.lock"}));
  // A hive may hold settings as private as a settings file: owner-only.
  EXPECT_EQ(fs::status(folder_ / "HKEY_LOCAL_MACHINE.xml").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheFirstSpelling) {
  ASSERT_EQ(SetString(Hive::LocalMachine, "SOFTWARE\\Zorbane\\Quodeck", "FileEncryptionKey", "k1"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(Hive::LocalMachine, "software\\ZORBANE\\quodeck", "FILEENCRYPTIONKEY", "k2"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(Hive::LocalMachine, "Software\\zorbane\\QUODECK", "fileencryptionkey"), "k2");
  std::vector<std::string> values;
  ASSERT_EQ(ListValueNames(Hive::LocalMachine, "SOFTWARE\\Zorbane\\Quodeck", values), ERROR_SUCCESS);
  EXPECT_EQ(values, std::vector<std::string>{"FileEncryptionKey"});
  std::vector<std::string> keys;
  ASSERT_EQ(ListSubKeys(Hive::LocalMachine, "software", keys), ERROR_SUCCESS);
  EXPECT_EQ(keys, std::vector<std::string>{"Zorbane"});
  // Parents exist implicitly; a sibling with a common prefix is not a parent.
  EXPECT_TRUE(KeyExists(Hive::LocalMachine, "SOFTWARE"));
  EXPECT_TRUE(KeyExists(Hive::LocalMachine, "SOFTWARE\\Zorbane\\"));
  EXPECT_FALSE(KeyExists(Hive::LocalMachine, "SOFTWARE\\Zorb"));
  EXPECT_FALSE(KeyExists(Hive::ClassesRoot, "SOFTWARE"));
  EXPECT_FALSE(KeyExists(Hive::LocalMachine, "\\SOFTWARE"));
  EXPECT_FALSE(KeyExists(Hive::LocalMachine, "SOFTWARE\\\\Zorbane"));
}

// A key path is non-empty parts between single backslashes, one trailing backslash tolerated: a
// path the store accepts names the same key after the hive is read again from its file, and
// one with an empty part is refused before anything is written.
TEST_F(RegistryTest, AnAcceptedKeyPathReadsBackAndOneWithAnEmptyPartIsRefused) {
  struct Case {
    const char* path;
    bool accepted;
  };
  const Case cases[] = {
      {"S", true},
      {"S\\", true},
      {"S\\T", true},
      {"S\\T\\", true},
      {"S\\\\", false},
      {"S\\T\\\\", false},
      {"S\\\\T", false},
      {"\\S", false},
      {"\\\\", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidKeyPath(c.path), c.accepted) << c.path;
    const DWORD written = SetString(Hive::LocalMachine, c.path, "Value", c.path);
    EXPECT_EQ(written, c.accepted ? ERROR_SUCCESS : ERROR_BAD_PATHNAME) << c.path;
    Forget();
    EXPECT_EQ(GetString(Hive::LocalMachine, c.path, "Value"),
              c.accepted ? std::optional<std::string>(c.path) : std::nullopt)
        << c.path;
  }
  // Nothing refused reached the file: it holds the keys S and S\T alone.
  std::vector<std::string> keys;
  ASSERT_EQ(ListSubKeys(Hive::LocalMachine, "", keys), ERROR_SUCCESS);
  EXPECT_EQ(keys, std::vector<std::string>{"S"});
  ASSERT_EQ(ListSubKeys(Hive::LocalMachine, "S", keys), ERROR_SUCCESS);
  EXPECT_EQ(keys, std::vector<std::string>{"T"});
}

TEST_F(RegistryTest, Win32CallsReadWriteAndReportErrors) {
  std::size_t handlesBefore = platform::win32::OpenHandleCount();
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\MSExchange OWA", 0, nullptr,
                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  DWORD one = 1;
  ASSERT_EQ(RegSetValueEx(key, "SSLOffloaded", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
  const char text[] = "application/pdf";
  ASSERT_EQ(RegSetValueEx(key, "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueEx(key, "Short", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 2),
            ERROR_INVALID_PARAMETER);
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "system\\currentcontrolset\\services\\msexchange owa", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0, number = 0, size = sizeof(number);
  ASSERT_EQ(RegQueryValueEx(key, "SSLOffloaded", nullptr, &type, reinterpret_cast<BYTE*>(&number), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(size, 4u);

  size = 0;
  ASSERT_EQ(RegQueryValueEx(key, "Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof(text));  // the terminating zero counts
  char small[4];
  size = sizeof(small);
  EXPECT_EQ(RegQueryValueEx(key, "Text", nullptr, &type, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof(text));
  char buffer[256];
  size = sizeof(buffer);
  ASSERT_EQ(RegQueryValueEx(key, "Text", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_STREQ(buffer, text);
  EXPECT_EQ(buffer[size - 1], '\0');

  EXPECT_EQ(RegQueryValueEx(key, "Missing", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_FILE_NOT_FOUND);
  // Opened for reading only: no writes through it.
  EXPECT_EQ(RegSetValueEx(key, "SSLOffloaded", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

  HKEY missing = reinterpret_cast<HKEY>(0x1);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\ExchangeServer\\v14\\Setup", 0, KEY_READ, &missing),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(platform::win32::OpenHandleCount(), handlesBefore);
}

// RegGetValue answers as an opened key's RegQueryValueEx does, and opens no handle.
TEST_F(RegistryTest, GetValueReadsWithoutAKeyHandle) {
  const std::string key = "SOFTWARE\\Zorbane\\G";
  ASSERT_EQ(SetString(Hive::LocalMachine, key, "Text", "text/plain"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(Hive::LocalMachine, key, "Expand", "%TEMP%\\x", REG_EXPAND_SZ), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(Hive::LocalMachine, key, "Number", 0x01020304u), ERROR_SUCCESS);
  const std::size_t handlesBefore = platform::win32::OpenHandleCount();
  struct Case {
    const char* subKey;
    const char* value;
    DWORD flags;
    DWORD bufferSize;  // 0: no buffer, the size alone is asked
    LONG result;
    DWORD type;
    DWORD size;
    std::string data;  // the bytes handed out, with the zero of a text
  };
  const std::string number("\x04\x03\x02\x01", 4);
  const Case cases[] = {
      {"software\\zorbane\\g", "text", RRF_RT_ANY, 64, ERROR_SUCCESS, REG_SZ, 11, std::string("text/plain", 11)},
      {"SOFTWARE\\Zorbane\\G", "Text", RRF_RT_REG_SZ, 0, ERROR_SUCCESS, REG_SZ, 11, ""},
      {"SOFTWARE\\Zorbane\\G", "Text", RRF_RT_REG_SZ, 4, ERROR_MORE_DATA, 0, 11, ""},
      {"SOFTWARE\\Zorbane\\G", "Text", RRF_RT_REG_DWORD, 64, ERROR_UNSUPPORTED_TYPE, 0, 64, ""},
      {"SOFTWARE\\Zorbane\\G", "Number", RRF_RT_REG_DWORD, 64, ERROR_SUCCESS, REG_DWORD, 4, number},
      {"SOFTWARE\\Zorbane\\G", "Expand", RRF_RT_ANY | RRF_NOEXPAND, 64, ERROR_SUCCESS, REG_EXPAND_SZ, 9,
       std::string("%TEMP%\\x", 9)},
      {"SOFTWARE\\Zorbane\\G", "Expand", RRF_RT_ANY, 64, ERROR_INVALID_PARAMETER, 0, 64, ""},
      {"SOFTWARE\\Zorbane\\G", "Missing", RRF_RT_ANY, 64, ERROR_FILE_NOT_FOUND, 0, 64, ""},
      {"SOFTWARE\\Zorbane\\Missing", "Text", RRF_RT_ANY, 64, ERROR_FILE_NOT_FOUND, 0, 64, ""},
      {"SOFTWARE\\\\Zorbane", "Text", RRF_RT_ANY, 64, ERROR_BAD_PATHNAME, 0, 64, ""},
      {"SOFTWARE\\Zorbane\\G", "Text", 0, 64, ERROR_INVALID_PARAMETER, 0, 64, ""},
  };
  for (const Case& c : cases) {
    char buffer[64] = {};
    DWORD type = 0;
    DWORD size = c.bufferSize;
    // The type is asked for only where the read works: it is undefined after an error.
    LONG result = RegGetValue(HKEY_LOCAL_MACHINE, c.subKey, c.value, c.flags, c.result == ERROR_SUCCESS ? &type : nullptr,
                              c.bufferSize == 0 ? nullptr : buffer, &size);
    EXPECT_EQ(result, c.result) << c.subKey << " " << c.value;
    EXPECT_EQ(type, c.type) << c.subKey << " " << c.value;
    EXPECT_EQ(size, c.size) << c.subKey << " " << c.value;
    if (!c.data.empty()) {
      EXPECT_EQ(std::string(buffer, size), c.data) << c.value;
    }
  }
  // The key itself, named by an opened handle and no sub-key, needs the right to query.
  HKEY opened = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &opened), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegGetValue(opened, nullptr, "Text", RRF_RT_ANY, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  RegCloseKey(opened);
  EXPECT_EQ(platform::win32::OpenHandleCount(), handlesBefore);
}

TEST_F(RegistryTest, SubKeysEnumerateAndDelete) {
  ASSERT_EQ(SetString(Hive::ClassesRoot, "CLSID\\{B}\\InprocServer32", "", "/b.so"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(Hive::ClassesRoot, "CLSID\\{a}\\InprocServer32", "", "/a.so"), ERROR_SUCCESS);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &key), ERROR_SUCCESS);
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[64];
    DWORD size = sizeof(name);
    LONG err = RegEnumKeyEx(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (err == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(err, ERROR_SUCCESS);
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"{a}", "{B}"}));
  EXPECT_EQ(RegDeleteKey(key, "{a}"), ERROR_ACCESS_DENIED);  // it has a sub-key
  EXPECT_EQ(RegDeleteTree(key, "{a}"), ERROR_SUCCESS);
  EXPECT_FALSE(KeyExists(Hive::ClassesRoot, "CLSID\\{A}\\InprocServer32"));
  EXPECT_TRUE(KeyExists(Hive::ClassesRoot, "CLSID\\{b}"));
  RegCloseKey(key);
}

// The clock the hives' change check reads in the tests below: moved by hand, never waited on.
std::atomic<std::int64_t> g_checkNowMs{0};
std::chrono::steady_clock::time_point CheckNowForTest() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_checkNowMs.load()));
}

class RegistryChangeTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    g_checkNowMs = 0;
    platform::registry::testing::SetChangeCheckClock(&CheckNowForTest);
  }
  void TearDown() override {
    platform::registry::testing::SetChangeCheckClock(nullptr);
    RegistryTest::TearDown();
  }
  // Replaces the class hive as another process does: a new file renamed over the old one.
  void ReplaceFromOutside(const std::string& contentType) {
    fs::path tmp = folder_ / "replacement.tmp";
    {
      std::ofstream(tmp) << "<hive name=\"HKEY_CLASSES_ROOT\"><key path=\".pdf\">"
                            "<value name=\"Content Type\" type=\"REG_SZ\">"
                         << contentType << "</value></key></hive>";
    }
    fs::rename(tmp, folder_ / "HKEY_CLASSES_ROOT.xml");
  }
  std::optional<std::string> PdfType() { return GetString(Hive::ClassesRoot, ".pdf", "Content Type"); }
};

TEST_F(RegistryChangeTest, HandWrittenFileIsReadAndAnotherWritersChangeIsSeenAfterTheCheckInterval) {
  WriteFile("HKEY_CLASSES_ROOT",
            "<?xml version=\"1.0\"?>\n<!DOCTYPE hive [<!ENTITY x \"expanded\">]>\n"
            "<hive name=\"HKEY_CLASSES_ROOT\">\n"
            "  <key path=\".pdf\"><value name=\"Content Type\" type=\"REG_SZ\">application/pdf</value></key>\n"
            "  <key path=\".x\"><value name=\"Content Type\" type=\"REG_SZ\">&x;</value>\n"
            "    <value name=\"N\" type=\"REG_DWORD\">0x10</value></key>\n"
            "</hive>\n");
  EXPECT_EQ(GetString(Hive::ClassesRoot, ".PDF", "content type"), "application/pdf");
  EXPECT_NE(GetString(Hive::ClassesRoot, ".x", "Content Type"), "expanded");
  EXPECT_EQ(GetDword(Hive::ClassesRoot, ".x", "N"), 16u);
  EXPECT_EQ(GetDword(Hive::ClassesRoot, ".pdf", "Content Type"), std::nullopt);  // wrong type

  // Another process replaces the file: reads keep the hive in memory until the check interval
  // has passed since the file was read, then see the change without any reload call.
  ReplaceFromOutside("application/x-changed");
  EXPECT_EQ(PdfType(), "application/pdf");
  g_checkNowMs = 999;
  EXPECT_EQ(PdfType(), "application/pdf");
  g_checkNowMs = 1000;
  EXPECT_EQ(PdfType(), "application/x-changed");

  // The file was looked at again at 1000: the next change waits for 2000.
  ReplaceFromOutside("application/x-again");
  g_checkNowMs = 1999;
  EXPECT_EQ(PdfType(), "application/x-changed");
  g_checkNowMs = 2000;
  EXPECT_EQ(PdfType(), "application/x-again");
}

TEST_F(RegistryChangeTest, ThisProcesssChangesAreSeenAtOnce) {
  ASSERT_EQ(SetContentType(".pdf", "application/pdf"), ERROR_SUCCESS);
  ASSERT_EQ(PdfType(), "application/pdf");
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* expected;
  };
  const Case cases[] = {
      // A write through this module's store.
      {"write here", [] { SetContentType(".pdf", "application/x-here"); }, "application/x-here"},
      // Another module of the process wrote the file and noted its change in the process's
      // count, as every module's store does after a write.
      {"write in another module",
       [this] {
         ReplaceFromOutside("application/x-module");
         platform::process::NoteRegistryChange();
       },
       "application/x-module"},
      // Another module moved the folder (it forgets every hive, in every module).
      {"folder set again",
       [this] {
         ReplaceFromOutside("application/x-folder");
         SetRegistryFolder(folder_);
       },
       "application/x-folder"},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(PdfType(), c.expected) << c.what;  // the clock has not moved
  }
}

TEST_F(RegistryTest, CorruptHiveReadsEmptyAndRefusesWrites) {
  struct Case {
    const char* what;
    const char* text;
  };
  const Case cases[] = {
      {"not XML", "<hive><key path=\"a\">"},
      {"wrong root", "<registry/>"},
      {"unknown type", "<hive><key path=\"a\"><value name=\"v\" type=\"REG_BINARY\">00</value></key></hive>"},
      {"bad number", "<hive><key path=\"a\"><value name=\"v\" type=\"REG_DWORD\">-1</value></key></hive>"},
      {"bad path", "<hive><key path=\"\\a\"/></hive>"},
  };
  for (const Case& c : cases) {
    WriteFile("HKEY_LOCAL_MACHINE", c.text);
    Forget();
    EXPECT_FALSE(KeyExists(Hive::LocalMachine, "a")) << c.what;
    EXPECT_EQ(SetDword(Hive::LocalMachine, "a", "v", 1), ERROR_REGISTRY_CORRUPT) << c.what;
    EXPECT_EQ(FileText("HKEY_LOCAL_MACHINE"), c.text) << c.what;
  }
}

TEST_F(RegistryTest, WritersInParallelLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i)
        SetDword(Hive::LocalMachine, "SOFTWARE\\T" + std::to_string(t), "V" + std::to_string(i), i);
    });
  }
  for (auto& thread : threads) thread.join();
  Forget();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(GetDword(Hive::LocalMachine, "SOFTWARE\\T" + std::to_string(t), "V" + std::to_string(i)),
                static_cast<DWORD>(i));
}

// Readers share the store while a writer replaces the file, and a file replaced behind the
// store's back (another process) makes them load it again: every read sees a whole value, old
// or new, and once the writers are done every reader sees the last one.
TEST_F(RegistryTest, ReadersDuringWritesSeeWholeValues) {
  const std::string key = "SOFTWARE\\R";
  ASSERT_EQ(SetString(Hive::LocalMachine, key, "V", "old-value"), ERROR_SUCCESS);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::optional<std::string> value = GetString(Hive::LocalMachine, key, "V");
        if (!value || (*value != "old-value" && value->rfind("new-value-", 0) != 0)) ++torn;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(SetString(Hive::LocalMachine, key, "V", "new-value-" + std::to_string(i)), ERROR_SUCCESS);
  }
  WriteFile("outside",
            "<hive name=\"HKEY_LOCAL_MACHINE\"><key path=\"SOFTWARE\\R\"><value name=\"V\" "
            "type=\"REG_SZ\">new-value-outside</value></key></hive>");
  fs::rename(folder_ / "outside.xml", folder_ / "HKEY_LOCAL_MACHINE.xml");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (GetString(Hive::LocalMachine, key, "V") != "new-value-outside" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(GetString(Hive::LocalMachine, key, "V"), "new-value-outside");
}

TEST_F(RegistryTest, DefaultFolderIsUnderTheInstallRoot) {
  SetRegistryFolder(fs::path());
  fs::path saved = platform::config::InstallRoot();
  platform::config::SetInstallRoot(folder_);
  EXPECT_EQ(RegistryFolder(), folder_ / "registry");
  ASSERT_EQ(SetString(Hive::LocalMachine, "SOFTWARE\\Zorbane", "X", "1"), ERROR_SUCCESS);
  EXPECT_TRUE(fs::exists(folder_ / "registry" / "HKEY_LOCAL_MACHINE.xml"));
  platform::config::SetInstallRoot(saved);
}

// A hive read under one install root is not answered once the root moves: the next read comes
// from the new root's file, and moving back reads the first one's again.
TEST_F(RegistryTest, AMovedInstallRootIsReadFromItsOwnHives) {
  SetRegistryFolder(fs::path());
  const fs::path saved = platform::config::InstallRoot();
  const std::string key = "SOFTWARE\\Zorbane";
  const fs::path first = folder_ / "first", second = folder_ / "second";
  for (const fs::path& root : {first, second}) {
    platform::config::SetInstallRoot(root);
    ASSERT_EQ(SetString(Hive::LocalMachine, key, "Root", root.filename().string()), ERROR_SUCCESS);
  }
  for (const fs::path& root : {first, second, first}) {
    platform::config::SetInstallRoot(root);
    EXPECT_EQ(GetString(Hive::LocalMachine, key, "Root"), root.filename().string());
  }
  platform::config::SetInstallRoot(saved);
}

TEST_F(RegistryTest, ClassIdsMapToAbsoluteLibrariesAndFactories) {
  const std::string clsid = "{0F3C0001-0000-4000-8000-000000000001}";
  ASSERT_EQ(RegisterClassId(clsid, "/opt/q/Common Files/bin/textengine.so", "QuodeckCreateTextEngine",
                            "Quodeck.TextEngine"),
            ERROR_SUCCESS);
  ClassEntry entry;
  ASSERT_EQ(LookupClassId("{0f3c0001-0000-4000-8000-000000000001}", entry), ERROR_SUCCESS);
  EXPECT_EQ(entry.libraryPath, "/opt/q/Common Files/bin/textengine.so");
  EXPECT_EQ(entry.factorySymbol, "QuodeckCreateTextEngine");
  std::string fromProgId;
  ASSERT_EQ(ClassIdFromProgId("quodeck.textengine", fromProgId), ERROR_SUCCESS);
  EXPECT_EQ(fromProgId, clsid);

  EXPECT_EQ(RegisterClassId("{1}", "textengine.so", "F"), ERROR_BAD_PATHNAME);
  // A hand-made entry with a relative path is never handed out.
  ASSERT_EQ(SetString(Hive::ClassesRoot, "CLSID\\{2}\\InprocServer32", "", "lib/x.so"), ERROR_SUCCESS);
  EXPECT_EQ(LookupClassId("{2}", entry), ERROR_BAD_PATHNAME);
  EXPECT_EQ(LookupClassId("{3}", entry), ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(UnregisterClassId(clsid, "Quodeck.TextEngine"), ERROR_SUCCESS);
  EXPECT_EQ(LookupClassId(clsid, entry), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(SetContentType(".pdf", "application/pdf"), ERROR_SUCCESS);
  EXPECT_EQ(GetString(Hive::ClassesRoot, ".pdf", "Content Type"), "application/pdf");
}

}  // namespace
