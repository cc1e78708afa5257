// The print command on a started extension: which requests reach the handler's queue with the
// record it prints from, and which are answered at once (32, 59, 65, 68).
#include "extension/commands/CQDCMDStatePrint.h"

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/CQDUtil.h"
#include "tests/extension/commands/StatesFixture.h"

namespace {

using quodeck::test::kStateAlice;
using quodeck::test::kStateBob;

constexpr const char* kPrintId = "2718281828";
constexpr const char* kPassword = "Open Sesame";
constexpr const char* kCookie = "a=1; sessionid=SeCrEt-session-77";

// The extra text comes last, so a caller can change the engine number or append further
// parameters. The default gives a complete query for kPrintId, whose id is the path segment right
// after /show/file/.
std::string PrintQuery(const std::string& extra = "Eng=0") {
  return "cmd=print&path=/X-Quodeck/cmd/show/file/" + std::string(kPrintId) + "/page.htm&" + extra;
}

class PrintStateTest : public quodeck::test::StatesFixture {
 protected:
  void SetUp() override { StartExtension(false); }

  // An empty password makes an open conversion, kPassword a protected one. The page path begins
  // with kPrintId, just as the path built by PrintQuery does.
  PeerInfo Record(bool isProtected) {
    return ConversionRecord("123", std::string(kPrintId) + "/page.htm", isProtected ? kPassword : "");
  }
  // The proof is hashed from the cookie, the document's password and the install secret together.
  // It therefore holds only for a request that carries exactly kCookie, which the protected test
  // puts into HTTP_COOKIE.
  std::string SessionKey() { return GetBase64SessionPasswordHash(ci_string(kCookie), kPassword, settings_->InstallSecret()); }
};

TEST_F(PrintStateTest, AListedPrintGoesToTheQueueWithTheRecordTheHandlerPrintsFrom) {
  // The folder AddConversion returns is kept because the queued record must name exactly this one
  // as its print path.
  const std::string folder = AddConversion(kPrintId, "print_I1", Record(false));
  List(kStateAlice, kPrintId);
  auto request = Request(kCommandPrint, kStateAlice, PrintQuery("Eng=2"));
  EXPECT_TRUE(Drive(*request));
  EXPECT_EQ(Answer(*request), 0);
  EXPECT_STREQ(request->record.szPrintPath, folder.c_str());
  EXPECT_STREQ(request->record.szCacheID, kPrintId);
  EXPECT_STREQ(request->record.szMsgIDHash, "123");
  EXPECT_EQ(request->record.nEngineID, 2);
  EXPECT_EQ(request->record.nSettingID, 2);
}

TEST_F(PrintStateTest, RequestsThatMayNotPrintAreAnsweredAndNeverQueued) {
  AddConversion(kPrintId, "open_I1", Record(false));
  List(kStateAlice, kPrintId);
  struct Case {
    const char* name;
    const char* user;
    std::string query;
    int error;
    // Stays true unless a row sets it; only the "no criterion" row passes false, so the other rows
    // cannot fail with 65 for want of a criterion.
    bool criterion = true;
  };
  // The conversion exists and is listed for Alice, so each refusal comes from the one thing its
  // row gets wrong. Parameters that are missing, empty or malformed give 32, a missing criterion
  // 65, and a conversion the user does not hold 59, whether it belongs to someone else or, like
  // 999, was never added.
  const Case cases[] = {
      {"no path", kStateAlice, "cmd=print&Eng=0", 32},
      {"an empty path", kStateAlice, "cmd=print&path=&Eng=0", 32},
      {"no engine", kStateAlice, "cmd=print&path=/X-Quodeck/cmd/show/file/" + std::string(kPrintId) + "/page.htm", 32},
      {"another parameter empty", kStateAlice, PrintQuery("Eng=0&bld="), 32},
      {"a path without the show-file part", kStateAlice, "cmd=print&path=/X-Quodeck/" + std::string(kPrintId) + "/p.htm&Eng=0",
       32},
      {"no criterion", kStateAlice, PrintQuery(), 65, false},
      {"another user's conversion", kStateBob, PrintQuery(), 59},
      {"a conversion nobody holds", kStateAlice, "cmd=print&path=/X-Quodeck/cmd/show/file/999/page.htm&Eng=0", 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request(kCommandPrint, c.user, c.query, c.criterion);
    // The pointer is set beforehand so that the null expected after a 59 proves it was cleared. On
    // a record that never had a cache, that check would pass without showing anything.
    request->record.base.pFileCache = &Extension().PageCache();
    EXPECT_FALSE(Drive(*request));
    EXPECT_EQ(Answer(*request), c.error);
    EXPECT_STREQ(request->record.szPrintPath, "");
    if (c.error == 59) {
      EXPECT_EQ(request->record.base.pFileCache, nullptr);
    }
  }
}

TEST_F(PrintStateTest, AProtectedDocumentPrintsOnlyWithTheSessionsProofWhateverEngineIsNamed) {
  const std::string folder = AddConversion(kPrintId, "protected_I1", Record(true));
  List(kStateAlice, kPrintId);
  struct Case {
    const char* name;
    std::string extra;
    bool passes;
  };
  // The rows without proof run through several engine numbers because none of them may open a way
  // around the password. With the right proof, engines 0 and 2 both pass.
  const Case cases[] = {
      {"no proof, engine 0", "Eng=0", false},
      {"no proof, engine 2", "Eng=2", false},
      {"no proof, engine 3", "Eng=3", false},
      {"no proof, engine 6", "Eng=6", false},
      {"a wrong proof", "Eng=2&szSdfhbsd=bm90LXRoZS1rZXk=", false},
      {"the proof, engine 2", "Eng=2&szSdfhbsd=" + SessionKey(), true},
      {"the proof, engine 0", "Eng=0&szSdfhbsd=" + SessionKey(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request(kCommandPrint, kStateAlice, PrintQuery(c.extra));
    // Every row sends the cookie, so the refused rows fail for the missing or wrong szSdfhbsd
    // value and not for a missing session.
    request->fake.variables["HTTP_COOKIE"] = kCookie;
    EXPECT_EQ(Drive(*request), c.passes);
    EXPECT_EQ(Answer(*request), c.passes ? 0 : 68);
    EXPECT_STREQ(request->record.szPrintPath, c.passes ? folder.c_str() : "");
  }
}

TEST_F(PrintStateTest, APrintPathOfMoreThan1023CharactersIsRefusedNeverCut) {
  namespace fs = std::filesystem;
  // The two lengths sit on either side of the limit: 1023 characters and the closing NUL fill 1024
  // bytes, while 1024 characters would need 1025.
  for (const std::size_t length : {std::size_t{1023}, std::size_t{1024}}) {
    SCOPED_TRACE(length);
    std::string folder = temp_ + "/msg/long" + std::to_string(length);
    while (folder.size() + 201 < length) folder += "/" + std::string(200, 'd');
    // The loop stops with 1 to 201 characters still to add, so this last piece, slash included,
    // reaches the length exactly and its name has at most 200 characters. With 150 left, it is a
    // slash and 149 letters. Short names matter because file systems commonly limit a single name
    // to 255 bytes.
    folder += "/" + std::string(length - folder.size() - 1, 'e');
    ASSERT_EQ(folder.size(), length);
    fs::create_directories(folder);
    PeerInfo peer = Record(false);
    peer.secureId = kPrintId;
    peer.folderPath = folder;
    const FILETIME expiry = UInt64ToFileTime(now_.load() + 30 * quodeck::test::kFileTimeMinute);
    // Both rounds add the same id with a different folder, so the cache is restarted ahead of each
    // AddFile, which must then answer S_OK.
    Extension().FolderCache().Stop();
    Extension().FolderCache().Start();
    ASSERT_EQ(Extension().FolderCache().AddFile(kPrintId, folder.c_str(), &expiry, &peer, nullptr), S_OK);
    List(kStateAlice, kPrintId);

    auto request = Request(kCommandPrint, kStateAlice, PrintQuery());
    // The comparison is strict because the array must also hold the closing NUL. A path that does
    // not fit is answered 59 and leaves the field empty, since a shortened path would name a
    // different folder.
    const bool fits = length < sizeof request->record.szPrintPath;
    EXPECT_EQ(Drive(*request), fits);
    EXPECT_EQ(Answer(*request), fits ? 0 : 59);
    EXPECT_STREQ(request->record.szPrintPath, fits ? folder.c_str() : "");
  }
}

}  // namespace
