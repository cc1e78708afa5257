// The filter library's three entry points, loaded from a fixture install tree as the web
// server loads it: start-up with the test workers (the notifications asked of the web server,
// the events), a notification no worker takes, and shut-down.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "abi/HttpFilter.h"
#include "abi/ICacheComponent.h"
#include "platform/com/ClassFactory.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/win32/Module.h"
#include "tests/support/installtree/InstallTree.h"

namespace {

namespace fs = std::filesystem;

// Builds one settings element, so ExportsItem(14, "0") gives <ITEM ID="14" DESCR="d" VALUE="0"/>.
// The value goes in unescaped, so it must hold no quote, ampersand or angle bracket.
std::string ExportsItem(int id, const std::string& value) {
  return "<ITEM ID=\"" + std::to_string(id) + "\" DESCR=\"d\" VALUE=\"" + value + "\"/>";
}

TEST(FilterExports, StartAsksForTheWorkersNotificationsAndShutDownKeepsAnswering) {
  quodeck::test::InstallTree tree;
  platform::registry::RegisterClassId(CLSID_ZBCache, QD_CACHE_COMPONENT, "QdCreateInstance");
  fs::copy_file(QD_TERVALIS_LIBRARY, tree.TervalisBin() / "Tervalis.so");
  // copy_file creates no directories, so this one has to exist before the loop copies into it.
  fs::create_directories(tree.Root() / "Workers");
  for (const char* name : {"A", "NoTerminate"}) {
    // The names built here, such as QdTestWorkerA.so, must match the paths in the SERVICEWORKER
    // items below.
    const std::string file = std::string("QdTestWorker") + name + ".so";
    fs::copy_file(fs::path(QD_TEST_WORKER_DIR) / file, tree.Root() / "Workers" / file);
  }
  tree.WriteFile("Tervalis/Settings/ZBCriteria.xml",
                 R"(<SETTINGS><GENERALSETTINGS></GENERALSETTINGS><CRITERIA ID="1" VALUE="c"/></SETTINGS>)");
  tree.WriteFile("Tervalis/Settings/TervalisSettings.xml",
                 "<SETTINGS><TERVALISSETTINGS>" + ExportsItem(14, "0") +
                     "</TERVALISSETTINGS><SERVICEWORKERS><SERVICEWORKER ID=\"1\" DESCR=\"A\">" +
                     ExportsItem(1, "Workers/QdTestWorkerA.so") + ExportsItem(2, "1") + ExportsItem(4, "A") +
                     "</SERVICEWORKER><SERVICEWORKER ID=\"2\" DESCR=\"N\">" +
                     ExportsItem(1, "Workers/QdTestWorkerNoTerminate.so") + ExportsItem(2, "1") +
                     ExportsItem(4, "N") + "</SERVICEWORKER></SERVICEWORKERS></SETTINGS>");
  ::setenv("APP_POOL_ID", "OwaPool", 1);

  // The sink is in place before the library loads, so events raised during loading and start-up
  // are both recorded.
  platform::eventlog::ScopedRecordingSink events;
  HMODULE filter = LoadLibraryA((tree.TervalisBin() / "Tervalis.so").c_str());
  ASSERT_NE(filter, nullptr);
  auto getFilterVersion = reinterpret_cast<PFN_GETFILTERVERSION>(GetProcAddress(filter, "GetFilterVersion"));
  auto httpFilterProc = reinterpret_cast<PFN_HTTPFILTERPROC>(GetProcAddress(filter, "HttpFilterProc"));
  auto terminateFilter = reinterpret_cast<PFN_TERMINATEFILTER>(GetProcAddress(filter, "TerminateFilter"));
  // Stops the test here if an export is missing, since the calls below go straight through these
  // pointers.
  ASSERT_TRUE(getFilterVersion && httpFilterProc && terminateFilter);

  HTTP_FILTER_VERSION version{};
  version.dwServerFilterVersion = HTTP_FILTER_REVISION;
  EXPECT_EQ(getFilterVersion(&version), TRUE);
  // An exact match: one flag more or less than these three fails, not just a missing one.
  EXPECT_EQ(version.dwFlags, SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_END_OF_NET_SESSION);
  // The structure started zeroed, so this and the empty description hold when start-up leaves both
  // fields untouched.
  EXPECT_EQ(version.dwFilterVersion, 0u);
  EXPECT_EQ(version.lpszFilterDesc[0], '\0');

  std::vector<std::string> texts;
  for (const auto& r : events->Records()) {
    // Only a record's first string is compared later; records without strings are skipped because
    // strings[0] would not exist.
    if (!r.strings.empty()) texts.push_back(r.strings[0]);
  }
  auto has = [&](const std::string& prefix) {
    for (const std::string& t : texts) {
      // rfind with position 0 can match only at the very start, which makes this a prefix test.
      // The version and process number that end two of the messages can therefore vary.
      if (t.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  // The double spaces are part of the expected text. This worker lacks the export, yet
  // GetFilterVersion above still had to return TRUE.
  EXPECT_TRUE(has("Service worker N  couldn't find exported function  TerminateFilter AppPool: OwaPool"));
  EXPECT_TRUE(has("Zorbane loaded and initialized SW A, Version: "));
  EXPECT_TRUE(has("Tervalis successfully initialized in App Pool OwaPool PID: "));

  HTTP_FILTER_CONTEXT pfc{};
  // Authentication is not among the flags asked for above; the call must pass it on, even with an
  // empty context and no notification data.
  EXPECT_EQ(httpFilterProc(&pfc, SF_NOTIFY_AUTHENTICATION, nullptr), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(httpFilterProc(&pfc, SF_NOTIFY_PREPROC_HEADERS, nullptr), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(terminateFilter(0), TRUE);
  // The same call as before shut-down must give the same answer after it. The pointer is still
  // valid because the library is never freed.
  EXPECT_EQ(httpFilterProc(&pfc, SF_NOTIFY_PREPROC_HEADERS, nullptr), SF_STATUS_REQ_NEXT_NOTIFICATION);

  // The library stays loaded, as the web server keeps a filter until the process ends.
  ::unsetenv("APP_POOL_ID");
}

}  // namespace
