// The text engine as the handler reaches it: by class id through the registry, in its own
// shared object, and as the default install tree registers it for engine 6 (the fallback
// engine), with the text, HTML and picture of the sample share.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "abi/EngineOptions.h"
#include "abi/IConversionEngine.h"
#include "components/engines/text/PageWriter.h"
#include "components/engines/text/TextEngine.h"
#include "extension/settings/CHandleQDSettings.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/ErrorInfo.h"
#include "platform/config/PlatformConfig.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Store.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/installtree/InstallTree.h"

namespace {

namespace fs = std::filesystem;
using namespace quodeck::textengine;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Utf8ToUtf16;
using platform::com::Variant;
using quodeck::test::ReadFileText;

// The page must parse into its parts before its content can be compared. The check is an EXPECT
// because ASSERT needs a void function, so after a failed parse the caller still gets whatever the
// parts hold.
std::string ContentOf(const std::string& path) {
  PageParts parts;
  EXPECT_TRUE(ParsePage(ReadFileText(path), parts)) << path;
  return parts.content;
}

TEST(TextEngineComponentTest, TheClassIdCreatesTheEngineInItsSharedObject) {
  quodeck::test::ComponentTree tree;
  // The class id is bound to the built library and its exported creation function first, since the
  // creation by class id below depends on it.
  ASSERT_EQ(platform::registry::RegisterClassId(kTextEngineClassId, QD_TEXT_ENGINE_LIBRARY, "QdCreateInstance"), 0u);
  // The built file must carry the name the engine's constant gives, not just load from the build's
  // path.
  ASSERT_EQ(fs::path(QD_TEXT_ENGINE_LIBRARY).filename(), kTextEngineLibrary);

  ComPtr<IConversionEngine> engine;
  ASSERT_EQ(platform::com::CreateInstance(kTextEngineClassId, engine), S_OK);
  quodeck::test::TempDir dir("textengine-com");
  const std::string source = dir.Write("a.txt", "<x>");
  // No option is set here, so the engine works from the source path and its bytes alone.
  ASSERT_EQ(engine->Convert(Utf8ToUtf16(source), Utf8ToUtf16(dir / "a.htm")), S_OK);
  EXPECT_EQ(ContentOf(dir / "a.htm"), "<pre>&lt;x&gt;</pre>\n");

  // The error object the shared object leaves is the one this module takes.
  platform::com::SetErrorInfo(0, nullptr);
  // The slot was emptied just before, so an error object found below can only come from this
  // failed call.
  ASSERT_EQ(engine->Convert(Utf8ToUtf16(dir / "missing.txt"), Utf8ToUtf16(dir / "b.htm")),
            EngineErrorHresult(text_error::kUnreadable));
  // This is the order a COM caller follows: it asks whether the object reports errors for the
  // interface it called, and only then takes the error object.
  ComPtr<platform::com::ISupportErrorInfo> support;
  ASSERT_EQ(engine->QueryInterface(platform::com::ISupportErrorInfo::IID, support.PutVoid()), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IConversionEngine::IID), S_OK);
  ComPtr<platform::com::IErrorInfo> info;
  ASSERT_EQ(platform::com::GetErrorInfo(0, info.Put()), S_OK);
  Bstr description;
  ASSERT_EQ(info->GetDescription(&description), S_OK);
  EXPECT_EQ(platform::com::BstrToUtf8(description), "The document could not be read.");
  platform::com::Guid guid;
  // The GUID names the interface that raised the error, which must be the one Convert was called
  // on.
  ASSERT_EQ(info->GetGUID(&guid), S_OK);
  EXPECT_TRUE(guid == IConversionEngine::IID);
}

// The default install tree the build lays out (only read).
class DefaultTreeTextEngineTest : public ::testing::Test {
 protected:
  // Converts the sample `name` with the engine the settings name for engine `engineId` of the
  // default settings set (the text engine is engine 6 there), as the handler would: the
  // show-file URL and the file name set.
  std::string ConvertSample(const std::string& name, int engineId = 6) {
    CHandleQDSettings settings;
    EXPECT_EQ(settings.LoadSettings((root_ / "Quodeck" / "Settings").string() + "/"), S_OK);
    std::string classId;
    // Setting 31 gives the class id for the engine number. It is read from the installed settings
    // and not from the constant, so a wrong registration in the tree shows up here.
    EXPECT_TRUE(settings.GetSettingFromID(31, classId, SettingsSetId(0), EngineId(engineId)));
    EXPECT_EQ(classId, kTextEngineClassId);
    ComPtr<IConversionEngine> engine;
    EXPECT_EQ(platform::com::CreateInstance(classId, engine), S_OK);
    // The EXPECT above does not end the function, so a null engine must be caught before it is
    // used. The empty path returned makes the caller's own checks fail.
    if (!engine) return {};
    // Options go in before Convert, which takes the link base and the title from them.
    engine->SetOption(engine_option::kShowFileUrl, Variant::StrUtf8("/X-Quodeck/cmd/show/file/C7/sample/"));
    engine->SetOption(engine_option::kFileName, Variant::StrUtf8(name));
    // The page keeps the sample's stem, so picture.png gives picture.htm, and the picture copied
    // next to it is again called picture.png.
    const std::string page = out_ / (fs::path(name).stem().string() + ".htm");
    EXPECT_EQ(engine->Convert(Utf8ToUtf16((root_ / "samples" / name).string()), Utf8ToUtf16(page)), S_OK) << name;
    return page;
  }

  // The member order matters: root_ is initialised from tree_, so tree_ must be declared first.
  const quodeck::test::UsingBuildInstallDir tree_;
  const fs::path root_ = tree_.Root();
  quodeck::test::TempDir out_{"textengine-samples"};
};

TEST_F(DefaultTreeTextEngineTest, TheSampleTextIsShownAsText) {
  const std::string content = ContentOf(ConvertSample("readme.txt"));
  // A reverse search from position 0 can match only at the start, so this checks how the content
  // begins.
  EXPECT_EQ(content.rfind("<pre>Quodeck sample share\n", 0), 0u) << content;
  // The C++ literal stands for \\quodeck\samples: backslashes pass through the page's escaping
  // unchanged.
  EXPECT_NE(content.find("\\\\quodeck\\samples"), std::string::npos);
}

TEST_F(DefaultTreeTextEngineTest, TheSampleHtmlIsShownWithoutItsScript) {
  // The whole page is read, not just its content, because the title is in the head and the head
  // must be free of the script too.
  const std::string page = ReadFileText(ConvertSample("welcome.html"));
  EXPECT_NE(page.find("<h1>Quodeck sample document</h1>"), std::string::npos);
  EXPECT_NE(page.find("<title>Quodeck sample document</title>"), std::string::npos);
  for (const char* forbidden : {"<script", "alert", "onload", "javascript", "written by a script", "darkblue"}) {
    EXPECT_EQ(page.find(forbidden), std::string::npos) << forbidden;
  }
}

TEST_F(DefaultTreeTextEngineTest, TheSamplePictureIsCopiedBesideItsPage) {
  const std::string page = ConvertSample("picture.png");
  EXPECT_EQ(ContentOf(page),
            "<p class=\"qd-picture\"><img src=\"/X-Quodeck/cmd/show/file/C7/sample/picture.png\" "
            "alt=\"picture.png\"></p>\n");
  // The copy must equal the sample byte for byte, so the picture is neither decoded nor written
  // anew.
  EXPECT_EQ(ReadFileText(out_ / "picture.png"), ReadFileText(root_ / "samples" / "picture.png"));
}

TEST_F(DefaultTreeTextEngineTest, EngineSixDrawsTheFallbackPage) {
  CHandleQDSettings settings;
  ASSERT_EQ(settings.LoadSettings((root_ / "Quodeck" / "Settings").string() + "/"), S_OK);
  std::string classId;
  ASSERT_TRUE(settings.GetSettingFromID(31, classId, SettingsSetId(0), EngineId(6)));
  ComPtr<IConversionEngine> engine;
  ASSERT_EQ(platform::com::CreateInstance(classId, engine), S_OK);
  // The message alone turns the conversion into a fallback page. No file name or show-file URL is
  // needed for it.
  engine->SetOption(engine_option::kFallbackMessage, Variant::StrUtf8("Not shown <here> (0x8)"));
  const std::string page = out_ / "fallback.htm";
  ASSERT_EQ(engine->Convert(Utf8ToUtf16((root_ / "samples" / "missing.doc").string()), Utf8ToUtf16(page)), S_OK);
  EXPECT_EQ(ContentOf(page), "<p class=\"qd-fallback\">Not shown &lt;here&gt; (0x8)</p>\n");
}

}  // namespace
