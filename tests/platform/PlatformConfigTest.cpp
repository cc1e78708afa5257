/*
 * Checks that settings are looked up by XPath in platform.xml under the install root, and that a
 * missing node, a bad expression or a malformed file gives the caller's default.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/config/PlatformConfig.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;

TEST(PlatformConfig, ReadsTextAndFallsBackWhenMissingOrMalformed) {
  quodeck::test::TempDir dir("platform-config");
  const fs::path root = dir.path();
  {
    // The enclosing braces close the stream, so the text is in the file before the first lookup.
    std::ofstream out(root / "platform.xml");
    out << "<?xml version=\"1.0\"?>\n<!DOCTYPE platform [<!ENTITY x \"expanded\">]>\n"
           "<platform><kerberos realm=\"QUODECK.TEST\"><keytab>/k</keytab></kerberos><e>&x;</e></platform>";
  }
  platform::config::SetInstallRoot(root);
  EXPECT_EQ(platform::config::Text("/platform/kerberos/@realm"), "QUODECK.TEST");
  EXPECT_EQ(platform::config::Text("/platform/kerberos/keytab"), "/k");
  EXPECT_EQ(platform::config::Text("/platform/nothing", "dflt"), "dflt");
  EXPECT_EQ(platform::config::Text("///bad[", "dflt"), "dflt");
  // The entity declared in the document's own DOCTYPE must not be expanded.
  EXPECT_NE(platform::config::Text("/platform/e"), "expanded");

  { std::ofstream out(root / "platform.xml"); out << "<platform><unclosed>"; }
  // The file changed after it was read, so it is loaded again explicitly.
  platform::config::Reload();
  EXPECT_EQ(platform::config::Text("/platform/kerberos/@realm", "none"), "none");
  EXPECT_FALSE(platform::config::LastError().empty());
}

}  // namespace
