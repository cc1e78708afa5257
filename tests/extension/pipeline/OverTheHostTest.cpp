// The built QuodeckISAPI.so served by isapi-host from a fixture install tree, over loopback HTTP.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/LogControl.h"
#include "common/TextHelpers.h"
#include "common/TrustedFrontEnds.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/Store.h"
#include "tests/support/extensionfixtures/LibraryTree.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/host/HostFixture.h"
#include "tests/support/host/HttpProbe.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/slapd/SampleDirectory.h"
#include "tests/support/slapd/SlapdServer.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace {

namespace fs = std::filesystem;
using quodeck::test::InstallTree;

// Returns the golden file whole, head and body together, so callers cut out the part they compare.
std::string Golden(const char* name) {
  return quodeck::test::ReadFileText(std::string(QD_SOURCE_DIR) + "/tests/extension/pipeline/golden/" + name);
}

// The events so far, one line each: what a refused start said.
std::string Events(const platform::eventlog::ScopedRecordingSink& events) {
  // Each record starts with a line break, so the text can be streamed straight after an error
  // message. With no records it is empty and adds nothing.
  std::string text;
  for (const auto& record : events->Records()) {
    text += "\n" + record.source + " " + std::to_string(record.eventId);
    for (const std::string& s : record.strings) text += " | " + s;
  }
  return text;
}

// Needs no directory, settings or registry of its own: an unknown command must get error page 50
// from the bare install tree.
TEST(OverTheHostTest, TheHostServesTheLibrarysErrorPageByteForByte) {
  InstallTree tree;
  const fs::path library = quodeck::test::PlaceLibrary(tree);

  // Declared outside the inner block, so the sink is there before the host starts and is still
  // there while it stops.
  platform::eventlog::ScopedRecordingSink events;
  {
    quodeck::test::host::HostFixture host;
    std::string error;
    ASSERT_TRUE(host.Start("<extensions><extension folder='/X-Quodeck' path='" + library.string() + "'/></extensions>",
                           error))
        << error << Events(events);
    quodeck::test::host::CurlClient client;
    const std::string golden = Golden("error50-en.txt");
    // The body starts 4 bytes past the first CRLF CRLF, so the golden file must keep its CRLF line
    // ends. If they became bare LFs, find would give npos, and npos + 4 wraps round to 3.
    const std::string goldenBody = golden.substr(golden.find("\r\n\r\n") + 4);
    // Both commands are unknown, one with a file name and one without: the page must not depend on
    // fn.
    for (const char* path : {"/X-Quodeck/Quodeck.srf?cmd=nothing&fn=x", "/X-Quodeck/Quodeck.srf?cmd=unknown"}) {
      SCOPED_TRACE(path);
      const quodeck::test::host::CurlAnswer answer = client.GetWith(host.Port(), path, {"User-Agent: Mozilla/5.0"});
      ASSERT_TRUE(answer.error.empty()) << answer.error;
      // An error page still travels with HTTP status 200. The error number is only in the body.
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, goldenBody);
      EXPECT_NE(answer.headers.find("X-ZBProduct: QD_ISAPI\r\n"), std::string::npos) << answer.headers;
      // The closing CRLF belongs to the search text: without it an expected length of 120 would
      // also match 1204.
      EXPECT_NE(answer.headers.find("Content-Length: " + std::to_string(goldenBody.size()) + "\r\n"),
                std::string::npos)
          << answer.headers;
    }
    host.Stop();  // TerminateExtension: the library ends stopped
  }
  // These settings belong to the whole process. They are put back only after the host has stopped,
  // so that tests run later in this process do not inherit them.
  LogControl.mode = 0;
  SetLogCallback(nullptr);
  quodeck::InstallEventWriter(nullptr);
}


// Encode64 changes its argument in place, so the text is taken by value and the caller's string
// stays as it was.
std::string Base64Of(std::string text) {
  Encode64(text);
  return text;
}

std::string Body(const std::string& golden) { return golden.substr(golden.find("\r\n\r\n") + 4); }

// The library over the host on a fixture tree with the sample directory (bob reads Hebrew), a
// linked criterion (1, settings set 2) whose set bans "exe" while one of its engines takes it,
// and 127.0.0.2 as the one trusted front end.
class OverTheHostIntakeTest : public ::testing::Test {
 protected:
  // The host starts last, when the directory configuration, settings and registry are already in
  // the tree. A failed ASSERT here skips the test body but not TearDown, which may then stop
  // servers that never started.
  void SetUp() override {
    ASSERT_TRUE(slapd_.Start()) << slapd_.Error();
    ASSERT_TRUE(slapd_.WriteDirectoryConfig(tree_.Root())) << slapd_.Error();
    // The proxy header test relies on this culture: it tells bob's page from the English default.
    ASSERT_TRUE(slapd_.AddLdif("dn: " + quodeck::test::sample::kBob.Dn() +
                               "\nchangetype: modify\nreplace: msExchUserCulture\nmsExchUserCulture: he-IL\n-\n"))
        << slapd_.Error();
    const fs::path library = quodeck::test::PlaceLibrary(tree_);
    std::string settings = quodeck::test::SettingsTree::FixtureText("SWSettings.xml");
    const std::string plain = "VALUE=\"txt;log;\"";
    // Only the first match is changed. If the fixture no longer holds this exact text, find gives
    // npos and replace throws std::out_of_range, so the test cannot go on with unchanged settings.
    settings.replace(settings.find(plain), plain.size(), "VALUE=\"txt;log;exe;\"");
    tree_.WriteFile("Quodeck/Settings/SWSettings.xml", settings);
    // The registry folder points into the tree just for this write and is then set back to empty.
    platform::registry::SetRegistryFolder(tree_.Root() / "registry");
    ASSERT_EQ(platform::registry::SetString(platform::registry::Hive::LocalMachine, kTrustedFrontEndsKey,
                                            kTrustedFrontEndsValue, "127.0.0.2"),
              0u);
    platform::registry::SetRegistryFolder({});
    std::string error;
    ASSERT_TRUE(host_.Start("<extensions><extension folder='/X-Quodeck' path='" + library.string() + "'/></extensions>",
                            error))
        << error << Events(events_);
  }
  void TearDown() override {
    // The host goes before slapd, so the library never runs without its directory.
    host_.Stop();
    slapd_.Stop();
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    quodeck::InstallEventWriter(nullptr);
  }

  // Members are destroyed in reverse order: the host first and the tree last, so the files outlast
  // everything that uses them.
  InstallTree tree_;
  quodeck::test::SlapdServer slapd_;
  platform::eventlog::ScopedRecordingSink events_;
  quodeck::test::host::HostFixture host_;
};

TEST_F(OverTheHostIntakeTest, EveryBadOrHostileRequestGetsTheProductsPage) {
  const std::string agent = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0";
  // The prefixes end in an open parameter, and each row appends its own Base64 value.
  const std::string view = "/X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=att&mid=M1&aid=A1&fn=";
  const std::string unc = "/X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=unc&fn=" + Base64Of("a.txt") + "&URL=";
  const std::string relative = "/X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=att&WR340U1=";
  struct Row {
    const char* what;
    std::string path;
    std::vector<std::string> headers;
    std::string golden;  // the golden file the body must equal, or empty
    std::string line;    // else the text the body must hold
  };
  // From the banned extension on, rows send the linked criterion 1, or error 65 would hide the
  // refusal they are after. The X-Note row only carries the header's text inside another value and
  // must count as having none. "%252e%252e/" becomes "%2e%2e/" after one decoding and "../" after
  // two.
  const Row rows[] = {
      {"no User-Agent", "/X-Quodeck/Quodeck.srf?cmd=show&fn=x", {}, "general66.txt", "(66- 0x0)"},
      {"no cmd", "/X-Quodeck/Quodeck.srf?fn=x", {agent}, "error50-en.txt", ""},
      {"empty cmd", "/X-Quodeck/Quodeck.srf?cmd=&fn=x", {agent}, "error50-en.txt", ""},
      {"unknown cmd", "/X-Quodeck/Quodeck.srf?cmd=unknown", {agent}, "error50-en.txt", ""},
      {"view without tt", "/X-Quodeck/Quodeck.srf?CMD=VIEWATTACHMENT&fn=" + Base64Of("a.txt"), {agent}, "", "(58 - 0x0)"},
      {"no criterion", view + Base64Of("a.txt"), {agent}, "error65-en.txt", ""},
      {"no criterion, Hebrew", view + Base64Of("a.txt"), {agent, "Accept-Language: he"}, "error65-he.txt", ""},
      {"unlinked criterion", view + Base64Of("a.txt"), {agent, "ZB_CRITERIA: 9"}, "error65-en.txt", ""},
      {"criterion inside a value", view + Base64Of("a.txt"), {agent, "X-Note: a ZB_CRITERIA: 1"}, "error65-en.txt", ""},
      {"banned extension", view + Base64Of("a.exe"), {agent, "ZB_CRITERIA: 1"}, "", "(67 - 0x0)"},
      {"m65l64x with *", view + Base64Of("a.txt") + "&m65l64x=bob*", {agent, "ZB_CRITERIA: 1"}, "", "(51 - 0x0)"},
      {"unc server refused", unc + Base64Of("\\\\blocked\\share\\a.txt"), {agent, "ZB_CRITERIA: 1"}, "", "(71 - 0x0)"},
      {"unc path refused", unc + Base64Of("\\\\srv\\share\\..\\..\\..\\etc\\a.txt"), {agent, "ZB_CRITERIA: 1"}, "",
       "(71 - 0x0)"},
      {"WR340U1 ../", relative + Base64Of("../x.txt"), {agent, "ZB_CRITERIA: 1"}, "", "(58 - 0x0)"},
      {"WR340U1 ..\\", relative + Base64Of("..\\x.txt"), {agent, "ZB_CRITERIA: 1"}, "", "(58 - 0x0)"},
      {"WR340U1 %252e%252e/", relative + Base64Of("%252e%252e/x.txt"), {agent, "ZB_CRITERIA: 1"}, "", "(58 - 0x0)"},
      {"WR340U1 NUL", relative + Base64Of("a%00.txt"), {agent, "ZB_CRITERIA: 1"}, "", "(58 - 0x0)"},
  };
  quodeck::test::host::CurlClient client;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const quodeck::test::host::CurlAnswer answer = client.GetWith(host_.Port(), row.path, row.headers);
    ASSERT_TRUE(answer.error.empty()) << answer.error;
    EXPECT_EQ(answer.status, 200);
    // This header shows that the library answered, not the host by itself.
    EXPECT_NE(answer.headers.find("X-ZBProduct: QD_ISAPI\r\n"), std::string::npos) << answer.headers;
    // The two checks do not exclude each other: the row without a User-Agent fills both fields and
    // must pass both.
    if (!row.golden.empty()) {
      const std::string golden = Golden(row.golden.c_str());
      EXPECT_EQ(answer.body, Body(golden));
      // Takes the golden file's first line with its CRLF and looks for it among the headers. Its
      // other header lines are not compared.
      EXPECT_NE(answer.headers.find(golden.substr(0, golden.find("\r\n") + 2)), std::string::npos) << answer.headers;
    }
    if (!row.line.empty()) {
      EXPECT_NE(answer.body.find(row.line), std::string::npos) << answer.body;
    }
  }
}

TEST_F(OverTheHostIntakeTest, ProxyHeadersCountOnlyFromTheListedFrontEnd) {
  const std::string english = Body(Golden("error50-en.txt"));
  struct Row {
    const char* from;  // the client's local address
    std::string sid;
    bool bobsLanguage;
  };
  // Address and SID must both be right. The first row has bob's real SID from an unlisted address,
  // the second a listed address with an unknown SID, and only the third has both.
  const Row rows[] = {
      {"127.0.0.1", quodeck::test::sample::kBob.sid, false},
      {"127.0.0.2", "S-1-5-21-bogus", false},
      {"127.0.0.2", quodeck::test::sample::kBob.sid, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.from) + " " + row.sid);
    quodeck::test::host::CurlClient client;
    client.BindTo(row.from);
    // No Accept-Language is sent, so Hebrew can only come from the forwarded account.
    const quodeck::test::host::CurlAnswer answer =
        client.GetWith(host_.Port(), "/X-Quodeck/Quodeck.srf?cmd=unknown",
                       {"User-Agent: Mozilla/5.0", "X-OWA-ProxySid: " + row.sid,
                        "X-OWA-ProxyUri: https://cas2.quodeck.test/owa"});
    ASSERT_TRUE(answer.error.empty()) << answer.error;
    if (row.bobsLanguage) {
      // The forwarded account's own language: the page reads right to left.
      EXPECT_NE(answer.body.find("<BDO DIR = \"RTL\">"), std::string::npos) << answer.body;
      // Still error 50, as on the English page: the account changes the language, not the outcome.
      EXPECT_NE(answer.body.find("(50 - 0x0)"), std::string::npos) << answer.body;
    } else {
      // Comparing the whole body shows that the ignored headers left no trace in the page.
      EXPECT_EQ(answer.body, english);
    }
  }
}

}  // namespace
