// The office helper's profile: the installed office's version is found beside its program
// folder, and a profile that carries it says that version already ran (so the office skips its
// graphics self-test at every helper start). Nothing but digits and dots reaches the settings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "components/engines/office/OfficeProfile.h"

namespace quodeck::office {
namespace {

namespace fs = std::filesystem;

class OfficeProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qd-office-profile-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "program");
  }
  void TearDown() override { fs::remove_all(root_); }

  void WriteRegistry(const std::string& folder, const std::string& text) {
    fs::create_directories(root_ / "share" / folder);
    std::ofstream(root_ / "share" / folder / "main.xcd") << text;
  }
  std::string Program() const { return (root_ / "program").string(); }

  fs::path root_;
};

std::string Registry(const std::string& version) {
  return "<oor:component-data oor:name=\"Setup\"><node oor:name=\"Product\">"
         "<prop oor:name=\"ooSetupVersionAboutBox\"><value>9.9.9.9</value></prop>"
         "<prop oor:name=\"ooSetupVersion\">\n        <value>" + version + "</value>\n</prop></node>";
}

TEST_F(OfficeProfileTest, TheVersionIsReadFromEitherRegistryFolderAndOnlyWhenItIsAVersion) {
  const struct {
    const char* what;
    const char* folder;  // nullptr: no registry at all
    std::string text;
    std::string expected;
  } cases[] = {
      {"the usual folder", "registry", Registry("7.4"), "7.4"},
      {"Debian's hidden folder", ".registry", Registry("24.2"), "24.2"},
      {"no registry", nullptr, "", ""},
      {"no such value", "registry", "<prop oor:name=\"ooName\"><value>x</value></prop>", ""},
      {"markup in the value", "registry", Registry("7.4<x/>"), ""},
      {"an empty value", "registry", Registry(""), ""},
      {"an unclosed value", "registry", "<prop oor:name=\"ooSetupVersion\"><value>7.4", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "share");
    if (c.folder) WriteRegistry(c.folder, c.text);
    EXPECT_EQ(OfficeSetupVersion(Program()), c.expected);
  }
}

TEST_F(OfficeProfileTest, TheSettingsCarryTheVersionOnlyWhenOneIsGiven) {
  const std::string item = "<prop oor:name=\"ooSetupLastVersion\" oor:op=\"fuse\"><value>7.4</value>";
  EXPECT_NE(OfficeProfileSettings("7.4").find(item), std::string::npos);
  EXPECT_EQ(OfficeProfileSettings().find("ooSetupLastVersion"), std::string::npos);
  EXPECT_EQ(OfficeProfileSettings("7<4").find("ooSetupLastVersion"), std::string::npos);
  // The safe settings are there either way.
  EXPECT_NE(OfficeProfileSettings("7.4").find("DisableMacrosExecution"), std::string::npos);

  std::string error;
  ASSERT_TRUE(WriteOfficeProfile((root_ / "profile").string(), error, "7.4")) << error;
  std::ifstream in(root_ / "profile" / "user" / "registrymodifications.xcu");
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, OfficeProfileSettings("7.4"));
}

// The office this machine runs: if its layout ever hides the version, every helper start pays
// the self-test again, silently.
TEST_F(OfficeProfileTest, TheInstalledOfficesVersionIsFound) {
  const std::string version = OfficeSetupVersion(kDefaultOfficeProgramFolder);
  EXPECT_FALSE(version.empty());
  EXPECT_NE(version.find('.'), std::string::npos) << version;
}

}  // namespace
}  // namespace quodeck::office
