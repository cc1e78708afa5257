/*
 * Exercises LoadOrCreateInstallSecret, which keeps one secret file under a var folder, hands the
 * same bytes to later and concurrent callers, and refuses a file whose mode, size, kind or owner
 * is wrong. The fixture only names var and the file in it; the folder appears when the call or a
 * test creates it. Tests for a bad state plant that state first, then check the result, the output
 * string and what stays on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "extension/settings/InstallSecret.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace fs = std::filesystem;

class InstallSecretTest : public ::testing::Test {
 protected:
  fs::path File() const { return var_ / kInstallSecretFileName; }
  quodeck::test::TempDir dir_{"secret"};
  // Must stay below dir_: members are initialised in declaration order, and this one reads
  // dir_.path().
  const fs::path var_ = dir_.path() / "var";
};

TEST_F(InstallSecretTest, CreatedOnceOwnerOnlyThenRead) {
  std::string first, second;
  ASSERT_TRUE(LoadOrCreateInstallSecret(var_, first));
  EXPECT_EQ(first.size(), kInstallSecretSize);
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  // An unchanged write time shows that the second call read the file; equal bytes alone would also
  // pass if the file had been rewritten.
  auto written = fs::last_write_time(File());
  ASSERT_TRUE(LoadOrCreateInstallSecret(var_, second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(fs::last_write_time(File()), written);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(var_), fs::directory_iterator()), 1);
}

TEST_F(InstallSecretTest, ConcurrentStartsShareOneSecret) {
  std::vector<std::string> secrets(8);
  std::vector<std::thread> threads;
  // Every thread writes to its own element, and the vector has its full size beforehand, so the
  // captured addresses stay valid until the joins.
  for (auto& s : secrets) threads.emplace_back([&, target = &s] { EXPECT_TRUE(LoadOrCreateInstallSecret(var_, *target)); });
  for (auto& t : threads) t.join();
  for (const auto& s : secrets) EXPECT_EQ(s, secrets[0]);
  EXPECT_EQ(secrets[0].size(), kInstallSecretSize);
}

TEST_F(InstallSecretTest, UnsafeOrDamagedFilesAreRefusedAndKept) {
  fs::create_directories(var_);
  struct Case {
    const char* what;
    std::string content;
    fs::perms perms;
  } cases[] = {
      {"readable by others", std::string(32, 'a'), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read},
      {"too short", std::string(5, 'a'), fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(File());
    std::ofstream(File(), std::ios::binary) << c.content;
    fs::permissions(File(), c.perms);
    // The non-empty start value lets the check below show that a refusal clears the output string.
    std::string secret = "x";
    EXPECT_FALSE(LoadOrCreateInstallSecret(var_, secret));
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(fs::file_size(File()), c.content.size());
  }
  // A link in place of the file is not followed.
  fs::remove(File());
  fs::path elsewhere = var_.parent_path() / "elsewhere";
  std::ofstream(elsewhere, std::ios::binary) << std::string(32, 'b');
  // The target itself has mode 0600, so its permissions are not what gets the link refused.
  fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(elsewhere, File());
  std::string secret;
  EXPECT_FALSE(LoadOrCreateInstallSecret(var_, secret));
  EXPECT_TRUE(fs::is_symlink(File()));
}

TEST_F(InstallSecretTest, AVarOpenToOthersIsNarrowedAndLogged) {
  fs::create_directories(var_);
  // This is mode 0775, set explicitly so that the umask of the test run has no influence.
  fs::permissions(var_, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec);
  quodeck::test::LogCapture capture;
  std::string secret;
  ASSERT_TRUE(LoadOrCreateInstallSecret(var_, secret));
  EXPECT_EQ(fs::status(var_).permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_TRUE(capture.Contains("narrowed to mode 0700"));
  // A fresh var is private from the start: nothing to narrow, nothing logged.
  fs::remove_all(var_);
  // Without this, the message from the first half would still match "narrowed".
  capture.Clear();
  ASSERT_TRUE(LoadOrCreateInstallSecret(var_, secret));
  EXPECT_EQ(fs::status(var_).permissions() & fs::perms::mask, fs::perms::owner_all);
  EXPECT_FALSE(capture.Contains("narrowed"));
}

TEST_F(InstallSecretTest, ASecretPlantedByAnotherUserIsRefusedAndReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  fs::create_directories(var_);
  std::ofstream(File(), std::ios::binary) << std::string(32, 'p');
  fs::permissions(File(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(::chown(File().c_str(), 65534, 65534), 0);  // nobody
  quodeck::test::LogCapture capture;
  std::string secret = "x";
  EXPECT_FALSE(LoadOrCreateInstallSecret(var_, secret));
  EXPECT_TRUE(secret.empty());
  EXPECT_TRUE(capture.Contains("is not private"));
  // The report must name the problem without copying the file's content into the log.
  EXPECT_FALSE(capture.Contains(std::string(32, 'p')));
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);  // kept for a person to look at, never replaced
}

}  // namespace
