// The built QuodeckISAPI.so served by isapi-host from a fixture install tree, over loopback HTTP.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/LogControl.h"
#include "platform/eventlog/EventLog.h"
#include "tests/extension/pipeline/LibraryTree.h"
#include "tests/host/HostFixture.h"
#include "tests/host/HttpProbe.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/installtree/InstallTree.h"

namespace {

namespace fs = std::filesystem;
using quodeck::test::InstallTree;

std::string Golden(const char* name) {
  return quodeck::test::ReadFileText(std::string(QD_SOURCE_DIR) + "/tests/extension/pipeline/golden/" + name);
}

// The events so far, one line each: what a refused start said.
std::string Events(const platform::eventlog::ScopedRecordingSink& events) {
  std::string text;
  for (const auto& record : events->Records()) {
    text += "\n" + record.source + " " + std::to_string(record.eventId);
    for (const std::string& s : record.strings) text += " | " + s;
  }
  return text;
}

TEST(OverTheHostTest, TheHostServesTheLibrarysErrorPageByteForByte) {
  InstallTree tree;
  const fs::path library = quodeck::test::PlaceLibrary(tree);

  platform::eventlog::ScopedRecordingSink events;
  {
    quodeck::test::host::HostFixture host;
    std::string error;
    ASSERT_TRUE(host.Start("<extensions><extension folder='/X-Quodeck' path='" + library.string() + "'/></extensions>",
                           error))
        << error << Events(events);
    quodeck::test::host::CurlClient client;
    const std::string golden = Golden("error50-en.txt");
    const std::string goldenBody = golden.substr(golden.find("\r\n\r\n") + 4);
    for (const char* path : {"/X-Quodeck/Quodeck.srf?cmd=show&fn=x", "/X-Quodeck/Quodeck.srf?cmd=unknown"}) {
      SCOPED_TRACE(path);
      const quodeck::test::host::CurlAnswer answer = client.Get(host.Port(), path);
      ASSERT_TRUE(answer.error.empty()) << answer.error;
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, goldenBody);
      EXPECT_NE(answer.headers.find("X-ZBProduct: QD_ISAPI\r\n"), std::string::npos) << answer.headers;
      EXPECT_NE(answer.headers.find("Content-Length: " + std::to_string(goldenBody.size()) + "\r\n"),
                std::string::npos)
          << answer.headers;
    }
    host.Stop();  // TerminateExtension: the library ends stopped
  }
  LogControl.mode = 0;
  SetLogCallback(nullptr);
  quodeck::InstallEventWriter(nullptr);
}

}  // namespace
