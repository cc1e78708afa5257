// The built QuodeckISAPI.so, loaded from a fixture install tree the way the host loads it
// (absolute path, RTLD_LOCAL): its exports, its start from the tree it finds itself in, its
// answers and its detach guard.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "abi/HttpExtension.h"
#include "abi/PerfMonExports.h"
#include "common/EventWriter.h"
#include "common/LogControl.h"
#include "extension/commands/ExtensionEvents.h"
#include "platform/eventlog/EventLog.h"
#include "tests/platform/framework/FakeControlBlock.h"
#include "tests/support/extensionfixtures/LibraryTree.h"
#include "tests/support/installtree/InstallTree.h"

namespace {

namespace fs = std::filesystem;
using quodeck::test::FakeControlBlock;
using quodeck::test::InstallTree;

// Holds the library handle and its three entry points for one test. SetUp only places the library
// in the tree; each test calls Load itself, so the exit test can load it in its child process
// alone.
class LoadedLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = quodeck::test::PlaceLibrary(tree_);
  }
  void TearDown() override {
    // The handle is still null in a test whose own process never called Load. Closing here comes
    // before the fixture's members, tree_ among them, are destroyed.
    if (handle_ != nullptr) ::dlclose(handle_);
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    quodeck::InstallEventWriter(nullptr);
  }
  void Load() {
    // RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here
    // with dlerror's text and not at a later call.
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    getVersion_ = reinterpret_cast<PFN_GETEXTENSIONVERSION>(::dlsym(handle_, kGetExtensionVersionName));
    proc_ = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(::dlsym(handle_, kHttpExtensionProcName));
    terminate_ = reinterpret_cast<PFN_TERMINATEEXTENSION>(::dlsym(handle_, kTerminateExtensionName));
    ASSERT_TRUE(getVersion_ && proc_ && terminate_);
  }

  InstallTree tree_;
  platform::eventlog::ScopedRecordingSink events_;
  fs::path path_;
  void* handle_ = nullptr;
  PFN_GETEXTENSIONVERSION getVersion_ = nullptr;
  PFN_HTTPEXTENSIONPROC proc_ = nullptr;
  PFN_TERMINATEEXTENSION terminate_ = nullptr;
};

TEST_F(LoadedLibraryTest, ExportsOnlyItsEntryPoints) {
  Load();
  for (const char* name : {kGetExtensionVersionName, kHttpExtensionProcName, kTerminateExtensionName,
                           kOpenPerfMonName, kCollectPerfMonName, kClosePerfMonName, "QuodeckVersionRecord"}) {
    EXPECT_NE(::dlsym(handle_, name), nullptr) << name;
  }
  // dlsym on a handle also searches the library's dependencies, so null means that none of them
  // exports the name either.
  EXPECT_EQ(::dlsym(handle_, "LogPrint"), nullptr);
  EXPECT_EQ(::dlsym(handle_, "GetGeneralSettings"), nullptr);
}

TEST_F(LoadedLibraryTest, StartsFromTheTreeItIsInAnswersAndStops) {
  Load();
  HSE_VERSION_INFO version{};
  ASSERT_EQ(getVersion_(&version), TRUE);
  EXPECT_EQ(version.dwExtensionVersion, 0x00070005u);
  bool started = false;
  for (const auto& record : events_->Records()) started |= record.eventId == quodeck::extension::kEventStarted;
  EXPECT_TRUE(started);

  FakeControlBlock fake;
  fake.variables["HTTP_USER_AGENT"] = "Mozilla/5.0";
  std::string query = "cmd=viewattachment";
  // The control block keeps a bare pointer to a writable buffer, so query has to outlive the proc_
  // call.
  fake.ecb.lpszQueryString = query.data();
  EXPECT_EQ(proc_(&fake.ecb), HSE_STATUS_SUCCESS);
  ASSERT_EQ(fake.headers.size(), 1u);
  EXPECT_EQ(fake.headers[0].status, "200 OK");
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(fake.headers[0].text.rfind("Content-Length: ", 0), 0u);
  EXPECT_NE(fake.headers[0].text.find("(50 - 0x0)</b>"), std::string::npos);

  // The counters the start-up published are read through the library's own exports.
  auto open = reinterpret_cast<PFN_OPENPERFMON>(::dlsym(handle_, kOpenPerfMonName));
  auto collect = reinterpret_cast<PFN_COLLECTPERFMON>(::dlsym(handle_, kCollectPerfMonName));
  auto close = reinterpret_cast<PFN_CLOSEPERFMON>(::dlsym(handle_, kClosePerfMonName));
  if (open(nullptr) == ERROR_SUCCESS) {  // another test process may hold the block
    // One byte is too small on purpose: the refused call leaves the needed size in size, which
    // then sizes dump for the second call.
    DWORD size = 1;
    char small[1];
    EXPECT_EQ(collect(small, &size), ERROR_MORE_DATA);
    std::string dump(size, '\0');
    ASSERT_EQ(collect(dump.data(), &size), ERROR_SUCCESS);
    EXPECT_NE(dump.find("category 2 Quodeck General Performance"), std::string::npos);
  }
  EXPECT_EQ(close(), ERROR_SUCCESS);

  EXPECT_EQ(terminate_(0), TRUE);
  // A repeated stop must also report TRUE.
  EXPECT_EQ(terminate_(0), TRUE);
}

// The threadsafe style runs the test binary again for the child, so the start and the exit happen
// there and the parent never loads the library.
TEST_F(LoadedLibraryTest, AProcessEndingWhileTheExtensionRunsEndsWithExitCodeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Load();
        HSE_VERSION_INFO version{};
        if (getVersion_(&version) != TRUE) ::_exit(3);
        std::exit(0);  // no TerminateExtension
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
