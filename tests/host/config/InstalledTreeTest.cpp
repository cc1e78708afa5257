// The default install tree as the build lays it out: the host's configuration maps the product's
// fixed paths as the viewer names them, the viewer's client files are where the menu and GetFile
// look for them, and the class registry knows the content types the show command serves. A test
// tree (tests/support/installtree) knows the same types.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/config/HostConfig.h"
#include "platform/registry/Store.h"
#include "tests/support/installtree/InstallTree.h"

namespace {

namespace fs = std::filesystem;
using quodeck::test::InstallTree;

TEST(InstalledTreeTest, TheHostMapsTheViewersFixedPathsAndItsClientFiles) {
  const fs::path install = InstallTree::BuildInstallDir();
  std::string error;
  auto config = host::config::LoadHostConfig(install / "isapi-host.xml", error);
  ASSERT_TRUE(config) << error;
  struct Case {
    const char* path;
    const char* query;
    const char* rewritten;
  };
  const Case cases[] = {
      {"/X-Quodeck/cmd/show/file/ab12/out/Page_1.htm", "bld=8.1&thm=base", "cmd=show&cp2lta3=ab12/out/Page_1.htm&bld=8.1&thm=base"},
      {"/X-Quodeck/cmd/show/file/ab12/out/img%20a.gif", "", "cmd=show&cp2lta3=ab12/out/img%20a.gif"},
      {"/X-Quodeck/zbmo/menu.html", "AB3t54Ne=15&Eng=0", "cmd=menu&AB3t54Ne=15&Eng=0"},
      {"/X-Quodeck/zbmo/close.html", "ab12", "cmd=close&path=ab12"},
      {"/X-Quodeck/zbmo/view.html", "cmd=viewattachment&fn=YS50eHQ%3D", "cmd=viewattachment&fn=YS50eHQ%3D"},
  };
  for (const Case& c : cases) {
    const host::config::RewriteRule* rule = config->RewriteFor(c.path);
    ASSERT_NE(rule, nullptr) << c.path;
    const host::config::RewriteRule::Result result = rule->Apply(c.path, c.query);
    EXPECT_EQ(result.query, c.rewritten) << c.path;
    EXPECT_NE(config->ExtensionFor(result.path), nullptr) << c.path << " -> " << result.path;
  }

  // <folder>/images/ is the module folder's vdir/images/, where GetFile reads too: the module
  // folder the extension derives is the product folder, two levels above its library.
  const host::config::StaticFolder* images = config->StaticFolderFor("/X-Quodeck/images/zbLogo.gif");
  ASSERT_NE(images, nullptr);
  const host::config::ExtensionMapping* extension = config->ExtensionFor("/X-Quodeck/Quodeck.srf");
  ASSERT_NE(extension, nullptr);
  EXPECT_EQ(images->root, extension->library.parent_path().parent_path().parent_path() / "vdir" / "images");
  for (const char* file : {"zb_qdWinSizeN.js", "zb_qdContSec.js", "zb_qdRich.js", "zbLogo.gif", "zbtoggleon.gif",
                           "zbtoggleonL.gif", "zbBasicBtnSpc.gif"}) {
    EXPECT_GT(fs::file_size(images->root / file), 0u) << file;
  }
  // The style sheets the menu and the converted pages name below /owa/X-Quodeck/Images/, and
  // the picture of the answer pages below .../images/: the spelling of each name counts here.
  for (const char* file : {"owa/X-Quodeck/Images/Print.css", "owa/X-Quodeck/Images/show.css",
                           "owa/X-Quodeck/Images/Show.css", "owa/X-Quodeck/images/form-exclaim.gif"}) {
    EXPECT_GT(fs::file_size(config->siteRoot / file), 0u) << file;
  }
}

TEST(InstalledTreeTest, InstalledAndTestTreesKnowTheContentTypesTheShowServes) {
  const std::pair<const char*, const char*> types[] = {
      {".htm", "text/html"}, {".html", "text/html"}, {".css", "text/css"},  {".gif", "image/gif"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".xml", "text/xml"}, {".txt", "text/plain"},
  };
  InstallTree tree(InstallTree::Options{.resources = false, .bridge = false, .bridgeKey = false, .activate = false});
  for (const fs::path& registry : {InstallTree::BuildInstallDir() / "registry", tree.Registry()}) {
    platform::registry::SetRegistryFolder(registry);
    for (const auto& [extension, type] : types) {
      EXPECT_EQ(platform::registry::GetString(platform::registry::Hive::ClassesRoot, extension, "Content Type"), type)
          << registry << " " << extension;
    }
    EXPECT_EQ(platform::registry::GetString(platform::registry::Hive::ClassesRoot, ".pdf", "Content Type"), std::nullopt);
  }
  platform::registry::SetRegistryFolder({});
}

}  // namespace
