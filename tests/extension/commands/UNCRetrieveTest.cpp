// The share engine against a share of the platform's share map on a temporary folder.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "extension/commands/CUNCRetrieve.h"
#include "platform/config/PlatformConfig.h"
#include "platform/win32/Errors.h"
#include "tests/extension/commands/RetrieveFixture.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace quodeck::extension;

// Runs CUNCRetrieve on a document path and checks three things: the result code, the sub-error
// beside it and the files left in the download folder. Each test calls StartWith first, which sets
// the engine's settings and maps \\store\docs to a temporary folder, then impersonates a user and
// calls Copy. Access depends on the user impersonated at the moment of the call, so the scope of
// each ImpersonateUser object is part of the test.
constexpr char kUncUserSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr char kOtherSid[] = "S-1-5-21-1004336348-1177238915-682003330-1002";

class UNCRetrieveTest : public quodeck::test::RetrieveFixture {
 protected:
  void SetUp() override {
    share_.Write("docs/a.b.doc", "share document");
    // With the first setting at 4, the limit is 4 * 1024 = 4096 bytes: this file reaches it and is
    // refused, while the 4095-byte one passes.
    share_.Write("docs/four.doc", std::string(4096, 'k'));
    share_.Write("docs/under.doc", std::string(4095, 'u'));
    share_.Write("outside/secret.doc", "secret");
    share_.MakeDir("docs/folder.doc");
    fs::create_symlink(share_ / "outside/secret.doc", share_ / "docs/out.doc");
  }
  void StartWith(int encrypt) {
    Start({4, encrypt, downloads_.str()});
    // Only the docs subfolder is the share's root, so "outside" is its sibling and exists on disk
    // without belonging to the share. The map must be written before Reload reads it.
    tree_.WriteFile("platform.xml", "<platform><shares><share name=\"\\\\store\\docs\" root=\"" + (share_ / "docs") +
                                        "\"><allow user=\"QUODECK\\jsmith\"/></share></shares></platform>");
    platform::config::Reload();
  }
  void TearDown() override {
    RetrieveFixture::TearDown();
    platform::config::Reload();
  }

  // CopyAttachment of `path` ("file:" is put before it); the result, with the local path.
  LONG Copy(const std::string& path, std::string& local, std::int32_t* size = nullptr) {
    CUNCRetrieve engine(&*settings_, Job(ShareDocument(path)));
    // Reset so that a sub-error left by an earlier copy cannot satisfy a check on this one.
    subError_ = -1;
    const LONG result = engine.CopyAttachment(local);
    if (size != nullptr) *size = engine.m_nDownloadedSize;
    return result;
  }

  quodeck::test::TempDir share_{"share"};
  quodeck::test::TempDir downloads_{"downloads"};
};

TEST_F(UNCRetrieveTest, CopiesTheUsersDocumentIntoTheDownloadFolder) {
  StartWith(0);
  quodeck::test::ImpersonateUser as("jsmith", kUncUserSid);
  std::string local;
  std::int32_t size = 0;
  ASSERT_EQ(Copy("\\\\store\\docs\\a.b.doc", local, &size), 0);
  EXPECT_EQ(fs::path(local).parent_path(), downloads_.path());
  EXPECT_EQ(fs::path(local).filename().string().rfind("123_2_4_1033_I", 0), 0u) << local;
  EXPECT_EQ(fs::path(local).extension(), ".doc");
  EXPECT_EQ(quodeck::test::ReadFileText(local), "share document");
  EXPECT_EQ(size, 14);
  EXPECT_EQ(subError_, 0);
  // Under the limit by one byte passes too.
  ASSERT_EQ(Copy("//store/docs/under.doc", local), 0);
  // Two files show that the second copy neither replaced the first nor took its name.
  EXPECT_EQ(FilesIn(downloads_.str()).size(), 2u);
}

TEST_F(UNCRetrieveTest, RefusesWhatLeavesTheShareOrIsNotOneFileAndLeavesNothing) {
  StartWith(0);
  quodeck::test::ImpersonateUser as("jsmith", kUncUserSid);
  struct Case {
    const char* path;
    LONG result;
    LONG subError;
  };
  // Only the size refusal gives 30, in both codes; the others give 31 with a Win32 error telling
  // the reason.
  const Case cases[] = {
      {"\\\\store\\docs\\four.doc", 30, 30},  // exactly at the limit
      {"\\\\store\\docs\\..\\outside\\secret.doc", 31, ERROR_INVALID_NAME},
      {"\\\\store\\docs\\out.doc", 31, ERROR_ACCESS_DENIED},  // a link out of the share
      {"\\\\store\\docs\\folder.doc", 31, ERROR_CANT_ACCESS_FILE},
      {"\\\\store\\docs\\*", 31, ERROR_INVALID_NAME},
      {"\\\\store\\docs\\missing.doc", 31, ERROR_FILE_NOT_FOUND},
      {"\\\\elsewhere\\docs\\a.b.doc", 31, ERROR_BAD_NETPATH},
  };
  for (const Case& c : cases) {
    // A refused copy must leave the caller's path as it was, so it starts with a recognisable
    // value.
    std::string local = "untouched";
    EXPECT_EQ(Copy(c.path, local), c.result) << c.path;
    EXPECT_EQ(subError_, c.subError) << c.path;
    EXPECT_EQ(local, "untouched");
  }
  EXPECT_TRUE(FilesIn(downloads_.str()).empty());
}

TEST_F(UNCRetrieveTest, AnUnlistedUserOrNoUserIsRefused) {
  StartWith(0);
  auto d = std::make_shared<UNCDownloadInfo>();
  d->downloadType = kDownloadShare;
  d->sUNCPath = "file:\\\\store\\docs\\a.b.doc";
  // One engine serves all three identities, which shows that CheckUserAccess does not keep its
  // first answer.
  CUNCRetrieve check(&*settings_, Job(d));
  EXPECT_FALSE(check.CheckUserAccess());
  {
    quodeck::test::ImpersonateUser owner("jsmith", kUncUserSid);
    EXPECT_TRUE(check.CheckUserAccess());
  }
  std::string local;
  // The owner's scope has ended, so no user is impersonated: the error is ERROR_NO_TOKEN, whereas
  // mdoe below has an identity but no allow entry.
  EXPECT_EQ(Copy("\\\\store\\docs\\a.b.doc", local), 31);
  EXPECT_EQ(subError_, static_cast<LONG>(ERROR_NO_TOKEN));
  quodeck::test::ImpersonateUser as("mdoe", kOtherSid);
  EXPECT_FALSE(check.CheckUserAccess());
  EXPECT_EQ(Copy("\\\\store\\docs\\a.b.doc", local), 31);
  EXPECT_EQ(subError_, static_cast<LONG>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(FilesIn(downloads_.str()).empty());
}

TEST_F(UNCRetrieveTest, TheCopyIsEncipheredWhenSetting62IsOn) {
  StartWith(1);
  quodeck::test::ImpersonateUser as("jsmith", kUncUserSid);
  std::string local;
  ASSERT_EQ(Copy("\\\\store\\docs\\a.b.doc", local), 0);
  const std::string stored = quodeck::test::ReadFileText(local);
  // Enciphering keeps the length at 14 bytes, so only the content can show that it took place.
  EXPECT_EQ(stored.size(), 14u);
  EXPECT_NE(stored, "share document");
}

}  // namespace
