/*
 * Lays out a temporary folder tree with a platform.xml and checks who may reach which file through
 * the shares it configures. The fixture writes the tree, then points the platform config at it and
 * reloads, so the shares under test come from that file. Tests of the map hand a token to Resolve
 * or Allows, whereas the access check and the copy take none and go by the token the calling
 * thread impersonates. Error codes tell malformed paths, denied users and unusable files apart,
 * and outputs are checked for staying untouched on failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/config/PlatformConfig.h"
#include "platform/security/Token.h"
#include "platform/shares/ShareMap.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using platform::shares::CheckUserShareAccess;
using platform::shares::CopyShareFile;
using platform::shares::ShareMap;

// Of these three only kGroupSid is listed in platform.xml, on the hr share. A user with kUserSid
// or kOtherSid is therefore admitted there by name or by group, not by the user's own SID.
constexpr char kUserSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr char kGroupSid[] = "S-1-5-21-1004336348-1177238915-682003330-513";
constexpr char kOtherSid[] = "S-1-5-21-1004336348-1177238915-682003330-1002";

// An empty `group` leaves the group list empty instead of adding a SID parsed from nothing.
platform::security::TokenInfo User(const std::string& name, const std::string& sid,
                                   const std::string& group = std::string()) {
  platform::security::TokenInfo info;
  info.user = name;
  info.domain = "QUODECK";
  platform::security::Sid::Parse(sid, info.userSid);
  if (!group.empty()) {
    platform::security::Sid g;
    platform::security::Sid::Parse(group, g);
    info.groups.push_back(g);
  }
  return info;
}

// The calling thread impersonates a user for the scope.
class Impersonate {
 public:
  // EXPECT is used because ASSERT returns from the enclosing function, which a constructor cannot
  // do.
  explicit Impersonate(const platform::security::TokenInfo& info) : token_(platform::security::CreateToken(info)) {
    EXPECT_TRUE(SetThreadToken(nullptr, token_));
  }
  // The thread drops the token before its handle is closed. Code after the scope runs without a
  // token again.
  ~Impersonate() {
    RevertToSelf();
    CloseHandle(token_);
  }

 private:
  HANDLE token_;
};

// A share tree: <root>/docs is the open share \\store\docs, <root>/hr the share \\store\hr
// that only jsmith and the group may read; <root>/outside lies beyond both.
class ShareMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDir("docs/sub/folder");
    dir_.Write("docs/a.b.doc", "hello share");
    dir_.Write("docs/sub/deep.txt", "deep");
    // Exactly 4096 bytes: the copy test sets its limits at this size and one above it.
    dir_.Write("docs/big.bin", std::string(4096, 'x'));
    dir_.Write("hr/pay.xls", "pay");
    dir_.Write("outside/secret.txt", "secret");
    // The two links differ in their target: this one leaves the share root and must be refused,
    // the next stays inside and must be followed.
    fs::create_symlink(dir_ / "outside/secret.txt", dir_ / "docs/link-out.txt");
    fs::create_symlink(dir_ / "docs/sub/deep.txt", dir_ / "docs/link-in.txt");
    ::mkfifo((dir_ / "docs/fifo").c_str(), 0600);
    // Two of the four entries survive: the third repeats the first's name in other letter case,
    // and the fourth has a relative root. The surviving docs entry has no allow list, which makes
    // it open to any user with a token.
    dir_.Write("tree/platform.xml",
               "<platform><shares>"
               "<share name=\"\\\\STORE\\Docs\" root=\"" + (dir_ / "docs") + "\"/>"
               "<share name=\"\\\\store\\hr\" root=\"" + (dir_ / "hr") + "\">"
               "<allow user=\"quodeck\\JSMITH\"/><allow sid=\"" + kGroupSid + "\"/></share>"
               "<share name=\"\\\\store\\docs\" root=\"" + (dir_ / "outside") + "\"/>"
               "<share name=\"\\\\store\\rel\" root=\"relative/path\"/>"
               "</shares></platform>");
    // The root is set before the reload, so that the reload picks up the platform.xml just
    // written.
    platform::config::SetInstallRoot(dir_.path() / "tree");
    platform::config::Reload();
  }
  void TearDown() override {
    // The config outlives the fixture, so it is pointed away from this tree for the tests that
    // follow.
    platform::config::SetInstallRoot(fs::path());
    platform::config::Reload();
  }

  quodeck::test::TempDir dir_{"shares"};
};

TEST_F(ShareMapTest, ReadsSharesKeepingTheFirstOfTwoAndSkippingARelativeRoot) {
  const ShareMap map = ShareMap::FromConfig();
  ASSERT_EQ(map.Shares().size(), 2u);
  // The root shows which of the two docs entries won: the later one points at `outside`.
  EXPECT_EQ(map.Shares()[0].root, dir_.path() / "docs");
  EXPECT_TRUE(map.Shares()[0].Open());
  EXPECT_FALSE(map.Shares()[1].Open());
  EXPECT_TRUE(ShareMap::FromText("<platform><shares><oops").Shares().empty());
}

TEST_F(ShareMapTest, ResolvesOnlyPlainPathsInsideTheRoot) {
  const ShareMap map = ShareMap::FromConfig();
  // This user is on no allow list, but docs is open, so each refusal in the table stems from the
  // path and not from the user.
  const auto token = std::make_shared<platform::security::Token>(User("mdoe", kOtherSid));
  struct Case {
    const char* path;
    DWORD error;
    const char* local;  // relative to the temp folder when found
  };
  // Dot segments are refused even where they would stay inside, as in sub\..\a.b.doc, so the name
  // is judged before the disk is. A share without a file part is an invalid name, while an unknown
  // or skipped share is a bad net path. The folder and the fifo exist but are not regular files; a
  // plain blocking open of the fifo would wait for a writer and hang the test.
  const Case cases[] = {
      {"\\\\store\\docs\\a.b.doc", ERROR_SUCCESS, "docs/a.b.doc"},
      {"//STORE/DOCS/sub/deep.txt", ERROR_SUCCESS, "docs/sub/deep.txt"},
      {"\\\\store\\docs\\link-in.txt", ERROR_SUCCESS, "docs/sub/deep.txt"},
      {"\\\\store\\docs\\sub\\..\\a.b.doc", ERROR_INVALID_NAME, nullptr},
      {"\\\\store\\docs\\..\\outside\\secret.txt", ERROR_INVALID_NAME, nullptr},
      {"\\\\store\\docs\\.\\a.b.doc", ERROR_INVALID_NAME, nullptr},
      {"\\\\store\\docs\\*", ERROR_INVALID_NAME, nullptr},
      {"\\\\store\\docs\\a?b.doc", ERROR_INVALID_NAME, nullptr},
      {"\\\\store\\docs\\a\x01.doc", ERROR_INVALID_NAME, nullptr},
      {"\\\\store\\docs\\\\a.b.doc", ERROR_INVALID_NAME, nullptr},
      {"\\\\store\\docs", ERROR_INVALID_NAME, nullptr},
      {"\\\\store\\docs\\", ERROR_INVALID_NAME, nullptr},
      {"\\\\store\\docs\\link-out.txt", ERROR_ACCESS_DENIED, nullptr},
      {"\\\\store\\docs\\sub", ERROR_CANT_ACCESS_FILE, nullptr},
      {"\\\\store\\docs\\fifo", ERROR_CANT_ACCESS_FILE, nullptr},
      {"\\\\store\\docs\\missing.doc", ERROR_FILE_NOT_FOUND, nullptr},
      {"\\\\store\\other\\a.b.doc", ERROR_BAD_NETPATH, nullptr},
      {"\\\\store\\rel\\a.b.doc", ERROR_BAD_NETPATH, nullptr},
      {"C:\\docs\\a.b.doc", ERROR_BAD_NETPATH, nullptr},
      {"\\\\\\docs\\a.b.doc", ERROR_BAD_NETPATH, nullptr},
  };
  for (const Case& c : cases) {
    // The marker shows that a refused path leaves the output as it was.
    std::string local = "untouched";
    EXPECT_EQ(map.Resolve(c.path, token.get(), local), c.error) << c.path;
    if (c.local != nullptr) {
      // Both sides are compared in canonical form, so link-in.txt must give its target
      // docs/sub/deep.txt and not the link's own path.
      EXPECT_EQ(fs::path(local), fs::canonical(dir_.path() / c.local)) << c.path;
    } else {
      EXPECT_EQ(local, "untouched") << c.path;
    }
  }
}

TEST_F(ShareMapTest, ARestrictedShareAdmitsOnlyItsUsersAndGroups) {
  const ShareMap map = ShareMap::FromConfig();
  const platform::shares::Share& hr = map.Shares()[1];
  // Admitted by name: QUODECK and jsmith match the entry quodeck\JSMITH in other letter case, and
  // no group is given.
  const platform::security::Token named(User("jsmith", kUserSid));
  const platform::security::Token member(User("ajones", kOtherSid, kGroupSid));
  const platform::security::Token other(User("mdoe", kOtherSid));
  EXPECT_TRUE(ShareMap::Allows(hr, &named));
  EXPECT_TRUE(ShareMap::Allows(hr, &member));
  EXPECT_FALSE(ShareMap::Allows(hr, &other));
  // A null token is a valid argument and is refused on a restricted share.
  EXPECT_FALSE(ShareMap::Allows(hr, nullptr));
  std::string local;
  EXPECT_EQ(map.Resolve("\\\\store\\hr\\pay.xls", &other, local), ERROR_ACCESS_DENIED);
  EXPECT_EQ(map.Resolve("\\\\store\\hr\\pay.xls", &member, local), ERROR_SUCCESS);
}

TEST_F(ShareMapTest, TheUserAccessCheckUsesTheThreadTokenOnly) {
  // Even the open share needs a token on the thread.
  EXPECT_EQ(CheckUserShareAccess("\\\\store\\docs\\a.b.doc"), ERROR_NO_TOKEN);
  {
    Impersonate as(User("mdoe", kOtherSid));
    EXPECT_EQ(CheckUserShareAccess("\\\\store\\docs\\a.b.doc"), ERROR_SUCCESS);
    EXPECT_EQ(CheckUserShareAccess("\\\\store\\hr\\pay.xls"), ERROR_ACCESS_DENIED);
  }
  // The first impersonation ended with its block, so this one starts from a thread without a
  // token.
  Impersonate as(User("jsmith", kUserSid));
  EXPECT_EQ(CheckUserShareAccess("\\\\store\\hr\\pay.xls"), ERROR_SUCCESS);
}

TEST_F(ShareMapTest, CopyHoldsTheLimitAndLeavesNoFileOnFailure) {
  Impersonate as(User("mdoe", kOtherSid));
  const std::string out = dir_.MakeDir("out");
  struct Case {
    const char* path;
    std::int64_t limit;
    DWORD error;
  };
  // The limit is exclusive: 4096 bytes pass under 4097 and fail at 4096. Zero means no limit.
  const Case cases[] = {
      {"\\\\store\\docs\\big.bin", 4097, ERROR_SUCCESS},
      {"\\\\store\\docs\\big.bin", 0, ERROR_SUCCESS},
      {"\\\\store\\docs\\big.bin", 4096, ERROR_FILE_TOO_LARGE},  // at the limit
      {"\\\\store\\docs\\link-out.txt", 0, ERROR_ACCESS_DENIED},
      {"\\\\store\\hr\\pay.xls", 0, ERROR_ACCESS_DENIED},
      {"\\\\store\\docs\\sub", 0, ERROR_CANT_ACCESS_FILE},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new name for each case, or a file from an earlier one would turn the result into
    // ERROR_FILE_EXISTS.
    const std::string destination = out + "/copy" + std::to_string(n++);
    std::int64_t size = -1;
    EXPECT_EQ(CopyShareFile(c.path, destination, c.limit, size), c.error) << c.path << " " << c.limit;
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(quodeck::test::ReadFileText(destination), std::string(4096, 'x'));
      EXPECT_EQ(size, 4096);
      struct stat st {};
      ASSERT_EQ(::stat(destination.c_str(), &st), 0);
      // The mask drops the file type bits; the copy is readable and writable by its owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_FALSE(fs::exists(destination)) << c.path;
    }
  }
  // A file already at the destination is kept.
  const std::string taken = dir_.Write("out/taken", "mine");
  std::int64_t size = 0;
  EXPECT_EQ(CopyShareFile("\\\\store\\docs\\a.b.doc", taken, 0, size), ERROR_FILE_EXISTS);
  EXPECT_EQ(quodeck::test::ReadFileText(taken), "mine");
}

TEST_F(ShareMapTest, CopyRefusesAThreadWithoutAToken) {
  std::int64_t size = 0;
  EXPECT_EQ(CopyShareFile("\\\\store\\docs\\a.b.doc", dir_ / "out-none", 0, size), ERROR_NO_TOKEN);
  EXPECT_FALSE(fs::exists(dir_ / "out-none"));
}

}  // namespace
