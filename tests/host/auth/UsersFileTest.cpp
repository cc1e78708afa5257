// The users file: the lines it reads, the lines it skips (by number, never by text), the
// password check, the lines it writes and the SIDs it derives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/auth/BasicCredentials.h"
#include "host/auth/UsersFile.h"
#include "tests/support/files/TempDir.h"

namespace {

using host::auth::MakeUsersLine;
using host::auth::ParseUsersFile;
using host::auth::UsersFile;
using host::auth::UsersFileSid;

// Few iterations keep the tests fast; the file says how many a line took.
constexpr unsigned kFast = 1000;

TEST(UsersFileTest, ReadsWrittenLinesAndChecksPasswords) {
  const std::string alice = MakeUsersLine("alice", "wonder land", kFast);
  const std::string bob = MakeUsersLine("Bob", "", kFast);
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());
  const UsersFile file = ParseUsersFile("# users\n\n" + alice + "\r\n" + bob);
  EXPECT_TRUE(file.problems.empty()) << file.problems.front();
  ASSERT_EQ(file.users.size(), 2u);
  EXPECT_EQ(file.users[0].line, 3u);
  EXPECT_EQ(file.users[0].iterations, kFast);

  const host::auth::UserEntry* entry = file.Find("ALICE");  // names compare without case
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name, "alice");
  EXPECT_TRUE(VerifyPassword(*entry, "wonder land"));
  EXPECT_FALSE(VerifyPassword(*entry, "wonder lane"));
  EXPECT_FALSE(VerifyPassword(*entry, "Wonder land"));
  EXPECT_FALSE(VerifyPassword(*entry, ""));
  EXPECT_TRUE(VerifyPassword(*file.Find("bob"), ""));
  EXPECT_EQ(file.Find("carol"), nullptr);

  // A fresh salt each time: the same password never gives the same line.
  EXPECT_NE(MakeUsersLine("alice", "wonder land", kFast), alice);
  // A name that cannot be read back is not written.
  EXPECT_TRUE(MakeUsersLine("a:b", "x", kFast).empty());
  EXPECT_TRUE(MakeUsersLine("", "x", kFast).empty());
  EXPECT_TRUE(MakeUsersLine("a\\b", "x", kFast).empty());
}

TEST(UsersFileTest, SkipsMalformedLinesByNumber) {
  const std::string good = MakeUsersLine("alice", "pw", kFast);
  const std::string key = good.substr(good.rfind(':') + 1);
  const std::string salt = "AAAAAAAAAAA=";  // 8 bytes
  struct Case {
    std::string line;
    std::string problem;
  } cases[] = {
      {"alice", "not user:pbkdf2-sha256:iterations:salt:key"},
      {"alice:pbkdf2-sha256:1000:" + salt + ":" + key + ":extra", "not user:pbkdf2-sha256:iterations:salt:key"},
      {":pbkdf2-sha256:1000:" + salt + ":" + key, "the user name is empty"},
      {"al\x01ice:pbkdf2-sha256:1000:" + salt + ":" + key, "the user name holds a control character"},
      {"QUODECK\\alice:pbkdf2-sha256:1000:" + salt + ":" + key, "the user name holds a backslash"},
      {std::string(257, 'a') + ":pbkdf2-sha256:1000:" + salt + ":" + key, "the user name is longer than 256 bytes"},
      {"alice:pbkdf2-sha1:1000:" + salt + ":" + key, "the scheme is not pbkdf2-sha256"},
      {"alice:pbkdf2-sha256:0:" + salt + ":" + key, "the iteration count is not a number from 1 to 10000000"},
      {"alice:pbkdf2-sha256:10000001:" + salt + ":" + key, "the iteration count is not a number from 1 to 10000000"},
      {"alice:pbkdf2-sha256:+5:" + salt + ":" + key, "the iteration count is not a number from 1 to 10000000"},
      {"alice:pbkdf2-sha256:99999999999999999999:" + salt + ":" + key,
       "the iteration count is not a number from 1 to 10000000"},
      {"alice:pbkdf2-sha256:1000::" + key, "the salt is not 8 to 64 bytes of Base64"},
      {"alice:pbkdf2-sha256:1000:AAAA:" + key, "the salt is not 8 to 64 bytes of Base64"},
      {"alice:pbkdf2-sha256:1000:AAAA*AAAAAA=:" + key, "the salt is not 8 to 64 bytes of Base64"},
      {"alice:pbkdf2-sha256:1000:" + salt + ":" + key.substr(4), "the key is not 32 bytes of Base64"},
      {"alice:pbkdf2-sha256:1000:" + salt + ":", "the key is not 32 bytes of Base64"},
  };
  for (const auto& c : cases) {
    // The bad line sits between two good ones, which both stay.
    const UsersFile file =
        ParseUsersFile(MakeUsersLine("first", "a", kFast) + "\n" + c.line + "\n" + MakeUsersLine("last", "b", kFast));
    ASSERT_EQ(file.problems.size(), 1u) << c.line;
    EXPECT_EQ(file.problems[0], "line 2: " + c.problem) << c.line;
    EXPECT_EQ(file.problems[0].find(key), std::string::npos) << "a problem never shows the line";
    ASSERT_EQ(file.users.size(), 2u) << c.line;
    EXPECT_EQ(file.users[1].name, "last");
  }

  // A user named twice: the first line stands.
  const UsersFile twice = ParseUsersFile(good + "\n" + MakeUsersLine("ALICE", "other", kFast) + "\n");
  ASSERT_EQ(twice.problems.size(), 1u);
  EXPECT_EQ(twice.problems[0], "line 2: the user \"ALICE\" is already on line 1");
  ASSERT_EQ(twice.users.size(), 1u);
  EXPECT_TRUE(VerifyPassword(twice.users[0], "pw"));
}

// A login of an unknown name is checked against the decoy: it costs what the file's dearest
// user costs, whatever a line this system writes would cost, and no password passes it.
TEST(UsersFileTest, TheDecoyCostsWhatTheFilesDearestUserCosts) {
  struct Case {
    std::vector<unsigned> iterations;  // one user per entry
    unsigned decoy;
  };
  const Case cases[] = {
      {{kFast}, kFast},
      {{kFast, 3 * kFast, 2 * kFast}, 3 * kFast},
      {{1, 1}, 1},
      {{}, 0},  // no user: every name is unknown alike, nothing to derive
  };
  for (const Case& c : cases) {
    std::string text;
    for (std::size_t i = 0; i < c.iterations.size(); ++i)
      text += MakeUsersLine("user" + std::to_string(i), "", c.iterations[i]) + "\n";
    const UsersFile file = ParseUsersFile(text);
    ASSERT_EQ(file.users.size(), c.iterations.size());
    const host::auth::UserEntry decoy = file.Decoy();
    EXPECT_EQ(decoy.iterations, c.decoy) << text;
    for (const char* password : {"", "x"}) EXPECT_FALSE(VerifyPassword(decoy, password)) << text;
  }
}

TEST(UsersFileTest, SidsAreStableAndNameTheDomain) {
  const auto sid = UsersFileSid("QUODECK", "alice");
  EXPECT_EQ(sid.ToString().rfind("S-1-5-21-", 0), 0u);
  ASSERT_EQ(sid.subAuthorities.size(), 5u);
  EXPECT_GE(sid.subAuthorities[4], 1000u);
  EXPECT_LT(sid.subAuthorities[4], 1u << 30);
  EXPECT_EQ(UsersFileSid("quodeck", "ALICE"), sid) << "names and domains have no case";
  EXPECT_NE(UsersFileSid("QUODECK", "bob"), sid);
  const auto other = UsersFileSid("ELSEWHERE", "alice");
  EXPECT_NE(other, sid);
  EXPECT_EQ(other.subAuthorities[4], sid.subAuthorities[4]) << "the RID depends on the name only";
  // A fixed value: a SID that changed between versions would orphan every grant to it.
  // (The value by the rule of UsersFile.h, worked out apart from this code.)
  EXPECT_EQ(UsersFileSid("QUODECK", "quodeck").ToString(), "S-1-5-21-3782402680-849051206-1882722894-623259993");
}

}  // namespace

// The operator's command: a missing file is made private, a user's line is replaced without
// touching the others, and what cannot be stored or read safely is refused with the file intact.
TEST(UsersFileTest, SettingAPasswordReplacesOnlyThatUsersLine) {
  quodeck::test::TempDir dir("usersfile");
  const std::string path = (dir.path() / "users").string();
  std::string error;
  ASSERT_TRUE(host::auth::SetUsersFilePassword(path, "alice", "first", error, kFast)) << error;
  ASSERT_TRUE(host::auth::SetUsersFilePassword(path, "bob", "bobs", error, kFast)) << error;
  ASSERT_TRUE(host::auth::SetUsersFilePassword(path, "ALICE", "second", error, kFast)) << error;
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const UsersFile file = ParseUsersFile(quodeck::test::ReadFileText(path));
  ASSERT_EQ(file.users.size(), 2u);
  EXPECT_TRUE(file.problems.empty());
  ASSERT_NE(file.Find("alice"), nullptr);
  EXPECT_EQ(file.Find("alice")->name, "ALICE");
  EXPECT_TRUE(host::auth::VerifyPassword(*file.Find("alice"), "second"));
  EXPECT_FALSE(host::auth::VerifyPassword(*file.Find("alice"), "first"));
  EXPECT_TRUE(host::auth::VerifyPassword(*file.Find("bob"), "bobs"));

  const std::string before = quodeck::test::ReadFileText(path);
  struct Case {
    const char* user;
    const char* password;
  };
  for (const Case& c : {Case{"carol", ""}, Case{"bad:name", "x"}, Case{"", "x"}}) {
    EXPECT_FALSE(host::auth::SetUsersFilePassword(path, c.user, c.password, error, kFast)) << c.user;
  }
  EXPECT_EQ(quodeck::test::ReadFileText(path), before);

  std::filesystem::permissions(path, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  EXPECT_FALSE(host::auth::SetUsersFilePassword(path, "dave", "x", error, kFast));
  EXPECT_NE(error.find("not private"), std::string::npos) << error;
}
