#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/LogControl.h"
#include "common/RSALoader.h"
#include "platform/config/PlatformConfig.h"
#include "platform/win32/Errors.h"
#include "tests/support/installtree/InstallTree.h"

namespace {

namespace fs = std::filesystem;
using quodeck::test::InstallTree;

std::vector<std::string> g_lines;
void Capture(const char* text) { g_lines.emplace_back(text); }

class RSALoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    LogControl.bridgeErrorSink = Capture;
  }
  void TearDown() override { LogControl.bridgeErrorSink = nullptr; }
};

std::string UserOf(RSALoader& loader, const std::string& cookie, int* error = nullptr) {
  char* user = loader.RSAGetUserName("1", cookie.c_str(), "DOMAIN\\iis", "10.0.0.1", "Mozilla/5.0");
  if (error) *error = loader.RSAGetLastError();
  if (user == nullptr) return "<null>";
  std::string copy = user;
  loader.RSAFreeMemory(user);
  return copy;
}

TEST_F(RSALoaderTest, BindsAllFiveEntryPointsAndReadsASignedCookie) {
  InstallTree tree;
  RSALoader loader;
  ASSERT_EQ(loader.RSALoad(), ERROR_SUCCESS);
  EXPECT_TRUE(loader.IsLoaded());
  EXPECT_NE(loader.RSACookieInitializeFilt, nullptr);
  EXPECT_NE(loader.RSAGetUserName, nullptr);
  EXPECT_NE(loader.RSAGetLastError, nullptr);
  EXPECT_NE(loader.RSAFreeMemory, nullptr);
  EXPECT_NE(loader.RSACookieInitializeExtNoMFC, nullptr);
  EXPECT_TRUE(g_lines.empty());

  ASSERT_EQ(loader.RSACookieInitializeExtNoMFC(nullptr), RSA_OK);
  std::int64_t later = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
  std::string good = tree.SignSsoCookie("DOMAIN\\Jane Doe", later);
  std::string tampered = good;
  tampered[std::string("rsa-local=DOMAIN").size()] = 'X';  // the user part, still well formed
  std::string otherKey = InstallTree(InstallTree::Options{false, false, false, false}).SignSsoCookie("jane", later);
  struct Case {
    std::string cookie;
    std::string user;
    int error;
  } cases[] = {
      {"a=b; " + good + "; c=d", "DOMAIN\\Jane Doe", RSA_OK},
      {good, "DOMAIN\\Jane Doe", RSA_OK},
      {tampered, "<null>", RSA_E_BAD_SIGNATURE},
      {otherKey, "<null>", RSA_E_BAD_SIGNATURE},
      {tree.SignSsoCookie("jane", 1000), "<null>", RSA_E_EXPIRED},
      {"a=b", "<null>", RSA_E_NO_COOKIE},
      {"", "<null>", RSA_E_NO_COOKIE},
      {"rsa-local=jane|1", "<null>", RSA_E_MALFORMED},
      {"rsa-local=jane|x|" + std::string(64, '0'), "<null>", RSA_E_MALFORMED},
  };
  for (const Case& c : cases) {
    int error = -1;
    EXPECT_EQ(UserOf(loader, c.cookie, &error), c.user) << c.cookie;
    EXPECT_EQ(error, c.error) << c.cookie;
  }
  loader.RSAUnload();
  EXPECT_FALSE(loader.IsLoaded());
  EXPECT_EQ(loader.RSAGetUserName, nullptr);
  EXPECT_TRUE(loader.m_hLibrary.IsEmpty());
}

TEST_F(RSALoaderTest, ABridgeWithoutAKeyProtectsNothing) {
  InstallTree tree(InstallTree::Options{true, true, false, true});
  RSALoader loader;
  ASSERT_EQ(loader.RSALoad(), ERROR_SUCCESS);
  EXPECT_EQ(loader.RSACookieInitializeExtNoMFC(nullptr), RSA_NOT_PROTECTED);
  EXPECT_EQ(UserOf(loader, tree.SignSsoCookie("jane", 4102444800)), "<null>");
  tree.WriteFile("System32/ZB_RSALoad.key", "not hex at all, long enough to pass the length\n", 0600);
  EXPECT_EQ(loader.RSACookieInitializeFilt(nullptr), RSA_E_BAD_KEY);
}

TEST_F(RSALoaderTest, AKeyThatIsNotTheServicesAloneSignsNothing) {
  InstallTree tree(InstallTree::Options{true, true, false, true});
  RSALoader loader;
  ASSERT_EQ(loader.RSALoad(), ERROR_SUCCESS);
  const std::string key = "System32/ZB_RSALoad.key";
  const std::string cookie = tree.SignSsoCookie("jane", 4102444800);
  tree.WriteFile(key, tree.BridgeKeyHex() + "\n", 0640);  // others of the group could read it
  EXPECT_EQ(loader.RSACookieInitializeFilt(nullptr), RSA_E_BAD_KEY);
  EXPECT_EQ(UserOf(loader, cookie), "<null>");
  // The same key, ours alone, is taken.
  tree.WriteFile(key, tree.BridgeKeyHex() + "\n", 0600);
  EXPECT_EQ(loader.RSACookieInitializeFilt(nullptr), RSA_OK);
  EXPECT_EQ(UserOf(loader, cookie), "jane");
}

TEST_F(RSALoaderTest, AKeyPlantedByAnotherUserSignsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  InstallTree tree(InstallTree::Options{true, true, false, true});
  RSALoader loader;
  ASSERT_EQ(loader.RSALoad(), ERROR_SUCCESS);
  tree.WriteFile("System32/ZB_RSALoad.key", tree.BridgeKeyHex() + "\n", 0600);
  ASSERT_EQ(::chown((tree.System32() / "ZB_RSALoad.key").c_str(), 65534, 65534), 0);  // nobody
  EXPECT_EQ(loader.RSACookieInitializeFilt(nullptr), RSA_E_BAD_KEY);
  EXPECT_EQ(UserOf(loader, tree.SignSsoCookie("jane", 4102444800)), "<null>");
}

TEST_F(RSALoaderTest, ABridgeMissingAnEntryPointIsRefusedWithTheError) {
  InstallTree tree(InstallTree::Options{false, false, false, true});
  RSALoader loader;
  loader.SetSystemFolder(QD_BRIDGE_NOFILT_DIR);
  EXPECT_EQ(loader.RSALoad(), ERROR_PROC_NOT_FOUND);
  EXPECT_FALSE(loader.IsLoaded());
  EXPECT_FALSE(loader.m_hLibrary.IsEmpty());  // stays loaded
  EXPECT_EQ(loader.RSACookieInitializeFilt, nullptr);
  EXPECT_NE(loader.RSAGetUserName, nullptr);
  EXPECT_NE(loader.RSACookieInitializeExtNoMFC, nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].rfind("RSALoad failed to get RSACookieInitializeFilt error 127   ", 0), 0u) << g_lines[0];
}

TEST_F(RSALoaderTest, NoBridgeInTheSystemFolderIsAnErrorAndNeverASearch) {
  InstallTree tree(InstallTree::Options{false, false, false, true});
  RSALoader loader;
  EXPECT_EQ(loader.SystemFolder(), (tree.Root() / "System32").string());
  EXPECT_EQ(loader.RSALoad(), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(loader.IsLoaded());
  EXPECT_TRUE(loader.m_hLibrary.IsEmpty());
  EXPECT_EQ(loader.RSAGetUserName, nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("RSALoad failed to load ZB_RSALoad.dll 126. If RSA is installed check in System32"),
            std::string::npos);
  EXPECT_EQ(g_lines[0].find("ZB_RSALoad64"), std::string::npos);

  // A relative folder is never handed to the loader.
  loader.SetSystemFolder("System32");
  EXPECT_EQ(loader.RSALoad(), ERROR_MOD_NOT_FOUND);
  // Nothing logged without a sink.
  LogControl.bridgeErrorSink = nullptr;
  g_lines.clear();
  loader.RSALoad();
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(RSALoaderTest, UnloadOnANeverLoadedRecordOnlyClears) {
  RSALoader loader;
  loader.RSAUnload();
  EXPECT_FALSE(loader.IsLoaded());
  EXPECT_TRUE(loader.m_hLibrary.IsEmpty());
}

TEST(InstallTreeFixture, LaysOutTheTreeAndRemovesIt) {
  fs::path root;
  {
    InstallTree tree;
    root = tree.Root();
    for (const fs::path& p : {tree.QuodeckBin(), tree.QuodeckSettings(), tree.CommonSettings(), tree.CommonBin(),
                              tree.TervalisBin(), tree.System32(), tree.Var(), tree.Registry()}) {
      EXPECT_TRUE(fs::is_directory(p)) << p;
    }
    EXPECT_TRUE(fs::exists(tree.QuodeckResource() / "qdckres64.dll"));
    EXPECT_TRUE(fs::exists(tree.TervalisResource() / "TervalisRes.dll"));
    EXPECT_TRUE(fs::exists(tree.System32() / "ZB_RSALoad64.dll"));
    EXPECT_EQ(fs::status(tree.System32() / "ZB_RSALoad.key").permissions() & fs::perms::others_all, fs::perms::none);
    EXPECT_TRUE(fs::exists(root / "platform.xml"));
    EXPECT_TRUE(fs::exists(tree.Registry() / "HKEY_LOCAL_MACHINE.xml"));
    EXPECT_EQ(platform::config::InstallRoot(), root);
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(platform::config::InstallRoot().empty());
}

}  // namespace
