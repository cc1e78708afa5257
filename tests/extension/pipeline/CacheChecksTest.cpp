// The view's checks against the real security cache and folder cache of a started extension:
// who may be sent to a cached conversion, what a hit does to the entry, and when a protected
// document asks for its password.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/CQDUtil.h"
#include "common/PageEscape.h"
#include "tests/extension/pipeline/RunningExtension.h"
#include "tests/extension/pipeline/ViewRequest.h"

namespace {

using quodeck::test::kFileTimeMinute;
using quodeck::test::ViewRequest;

constexpr const char* kAlice = "QUODECK\\alice";
constexpr const char* kBob = "QUODECK\\bob";
constexpr const char* kId = "3141592653";
constexpr const char* kPassword = "Open Sesame";
constexpr const char* kCookie = "a=1; sessionid=SeCrEt-session-77";

std::string HashOf(const char* user) { return ViewRequest::HashFolderOf(user); }

class CacheChecksTest : public quodeck::test::RunningExtension {
 protected:
  void SetUp() override { StartExtension(false); }

  // A protected record here carries only the password's proof: the checks must not need the
  // password itself.
  PeerInfo Record(bool isProtected) {
    PeerInfo peer = ConversionRecord("123", std::string(kId) + "/page.htm", isProtected ? kPassword : "");
    peer.password.clear();
    return peer;
  }
  void List(const char* user) { Extension().SecurityCache().AddSecureID(HashOf(user), user, kId); }
  bool Listed(const char* user) {
    LONG error = 0;
    return Extension().SecurityCache().CheckSecureID(HashOf(user), user, kId, error);
  }
  // The view's call: the result, and whether it answered.
  int Verify(ViewRequest& request, bool& answered) {
    request.info->m_strCacheID = kId;
    return Extension().VerifyCache(answered, *request.info);
  }
  std::string SessionKey(const std::string& password) {
    return GetBase64SessionPasswordHash(ci_string(kCookie), password, settings_->InstallSecret());
  }
};

TEST_F(CacheChecksTest, AListedUserIsSentToTheConvertedPagesAndTheHitKeepsTheEntry) {
  AddConversion(kId, "a_I1", Record(false));
  List(kAlice);
  Advance(5);
  ViewRequest request(settings_, kAlice, "cmd=viewattachment&fn=a.doc");
  bool answered = false;
  EXPECT_NE(Verify(request, answered), 0);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(request.SentRedirect());
  EXPECT_NE(request.Sent().find("HTTPS://mail.quodeck.test/X-Quodeck-General/cmd/show/file/3141592653/page.htm'"),
            std::string::npos);
  EXPECT_EQ(request.info->m_strMsgIDHash, "123");
  EXPECT_STREQ(request.record.szMsgIDHash, "123");
  EXPECT_EQ(request.info->m_strFileNameHash, "77");

  // Last access now, expiry now plus setting 9 (12 minutes in the fixture).
  std::uint64_t expiry = 0;
  PeerInfo record;
  ASSERT_TRUE(Entry(kId, expiry, record));
  EXPECT_EQ(expiry, kStart + 5 * kFileTimeMinute + 12 * kFileTimeMinute);
  EXPECT_EQ(FileTimeToUInt64(record.lastAccess), kStart + 5 * kFileTimeMinute);
}

TEST_F(CacheChecksTest, AListedIdWhoseFolderIsGoneLeavesBothCaches) {
  // At the entry's first visit, and at a later one (which holds no handle to it).
  for (const bool visitedBefore : {false, true}) {
    SCOPED_TRACE(visitedBefore ? "visited before" : "first visit");
    Extension().FolderCache().Stop();
    Extension().FolderCache().Start();
    const std::string folder = AddConversion(kId, visitedBefore ? "gone_I2" : "gone_I1", Record(false));
    List(kAlice);
    ViewRequest request(settings_, kAlice, "cmd=viewattachment&fn=a.doc");
    request.info->m_strCacheID = kId;
    if (visitedBefore) ASSERT_TRUE(Extension().CheckSecurityAndSharedCache(*request.info));
    std::filesystem::remove_all(folder);
    EXPECT_FALSE(Extension().CheckSecurityAndSharedCache(*request.info));
    EXPECT_EQ(request.info->m_nError, 59);
    EXPECT_FALSE(Listed(kAlice));
    std::uint64_t expiry = 0;
    PeerInfo record;
    EXPECT_FALSE(Entry(kId, expiry, record));
    EXPECT_TRUE(log_->Contains("CheckSharedCache path is not valid " + folder + ". Remove from Memory Cache"));
  }
}

TEST_F(CacheChecksTest, OnlyAListedUserOrOneWhoseOwnSourceCheckPassedIsAnsweredFromTheCache) {
  for (const bool isProtected : {false, true}) {
    SCOPED_TRACE(isProtected ? "protected" : "open");
    const std::string id = kId;
    Extension().FolderCache().Stop();
    Extension().FolderCache().Start();
    Extension().SecurityCache().Clear();
    AddConversion(id, isProtected ? "p_I1" : "o_I1", Record(isProtected));
    List(kAlice);

    // bob, unchecked: converted as a new document; nothing of alice's entry reaches him.
    ViewRequest bob(settings_, kBob, "cmd=viewattachment&fn=a.doc&TG034=1");
    bob.info->m_nEngineID = 2;
    Advance(1);
    bool answered = true;
    EXPECT_EQ(Verify(bob, answered), 1);
    EXPECT_FALSE(answered);
    EXPECT_TRUE(bob.fake.headers.empty());
    EXPECT_STREQ(bob.record.szPassword, "");
    EXPECT_TRUE(bob.info->m_strPagePath.empty());
    std::uint64_t expiry = 0;
    PeerInfo record;
    ASSERT_TRUE(Entry(id, expiry, record));
    EXPECT_EQ(FileTimeToUInt64(record.lastAccess), 0u) << "bob's request is no hit";
    EXPECT_FALSE(Listed(kBob));

    // Sharing alice's hash folder does not make bob alice.
    ViewRequest impostor(settings_, kBob, "cmd=viewattachment&fn=a.doc");
    impostor.info->m_strUserHash = HashOf(kAlice);
    EXPECT_EQ(Verify(impostor, answered), 1);
    EXPECT_FALSE(answered);
    EXPECT_TRUE(impostor.fake.headers.empty());

    // bob, whose own access to the source was just checked: answered like alice, and listed;
    // a protected document asks him for the password whatever his request carries.
    ViewRequest checked(settings_, kBob, "cmd=viewattachment&fn=a.doc&TG034=1");
    checked.info->m_nEngineID = 2;
    checked.info->m_bSourceCheckedAsUser = true;
    EXPECT_NE(Verify(checked, answered), 0);
    EXPECT_TRUE(answered);
    EXPECT_EQ(checked.SentPrompt(), isProtected);
    EXPECT_EQ(checked.SentRedirect(), !isProtected);
    EXPECT_EQ(Listed(kBob), !isProtected);

    // alice, listed: the no-password rules hold for her (engine 2 with TG034).
    ViewRequest alice(settings_, kAlice, "cmd=viewattachment&fn=a.doc&TG034=1");
    alice.info->m_nEngineID = 2;
    EXPECT_NE(Verify(alice, answered), 0);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(alice.SentRedirect());
  }
}

TEST_F(CacheChecksTest, AProtectedDocumentNeedsTheSessionKeyOfTheListedUser) {
  PeerInfo peer = Record(true);
  peer.password = kPassword;  // given before, in this run
  AddConversion(kId, "k_I1", peer);
  List(kAlice);
  const std::string key = SessionKey(kPassword);
  ASSERT_FALSE(key.empty());
  std::string otherCase = key;
  for (char& c : otherCase) c = static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c));

  struct Case {
    const char* name;
    std::string query;
    bool redirect;
  } cases[] = {
      {"matching key", "cmd=viewattachment&szSdfhbsd=" + EncodeQueryValue(key), true},
      {"no key", "cmd=viewattachment", false},
      {"wrong key", "cmd=viewattachment&szSdfhbsd=" + EncodeQueryValue(SessionKey("other")), false},
      {"key in other letter case", "cmd=viewattachment&szSdfhbsd=" + EncodeQueryValue(otherCase), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewRequest request(settings_, kAlice, c.query);
    request.fake.variables["HTTP_COOKIE"] = kCookie;
    request.info->m_nEngineID = 3;
    bool answered = false;
    EXPECT_NE(Verify(request, answered), 0);
    EXPECT_TRUE(answered);
    EXPECT_EQ(request.SentRedirect(), c.redirect);
    EXPECT_EQ(request.SentPrompt(), !c.redirect);
    // A prompted request is not given the kept password to convert with.
    EXPECT_STREQ(request.record.szPassword, c.redirect ? kPassword : "");
    if (c.redirect) {
      // The address carries the key of this session for the pages that follow.
      EXPECT_NE(request.Sent().find("?szSdfhbsd=" + EncodeQueryValue(key) + "'"), std::string::npos);
    }
  }
  EXPECT_FALSE(log_->Contains("SeCrEt"));
  EXPECT_FALSE(log_->Contains(kPassword));
  EXPECT_FALSE(log_->Contains(key));
}

TEST_F(CacheChecksTest, APostedPasswordPassesOnlyByItsKeyedProof) {
  AddConversion(kId, "post_I1", Record(true));
  List(kAlice);
  const std::string proof = DocumentPasswordProof(settings_->InstallSecret(), kPassword);
  struct Case {
    const char* name;
    std::string body;
    bool passes;
  } cases[] = {
      {"the proof itself", "txtPwd=" + EncodeQueryValue(proof), false},
      {"other letter case", "txtPwd=open+sesame", false},
      {"the product hash of it", "txtPwd=" + CQDUtil::Hash(kPassword), false},
      {"empty", "txtPwd=", false},
      {"the password, form-encoded", "txtPwd=Open+Sesame&btnOk=OK", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewRequest request(settings_, kAlice, "cmd=viewattachment&fn=a.doc");
    request.Post(c.body);
    bool answered = false;
    EXPECT_NE(Verify(request, answered), 0);
    EXPECT_TRUE(answered);
    EXPECT_EQ(request.SentRedirect(), c.passes);
    EXPECT_EQ(request.SentPrompt(), !c.passes);
    EXPECT_STREQ(request.record.szPassword, c.passes ? kPassword : "");
  }
  // The accepted password is kept with the conversion.
  std::uint64_t expiry = 0;
  PeerInfo record;
  ASSERT_TRUE(Entry(kId, expiry, record));
  EXPECT_EQ(record.password, kPassword);
  EXPECT_TRUE(log_->Contains("PutPasswordInCache set the password in Cache"));
  EXPECT_FALSE(log_->Contains(kPassword));
  EXPECT_FALSE(log_->Contains("Open+Sesame"));

  // A body whose length is not announced is not read: the prompt again.
  ViewRequest chunked(settings_, kAlice, "cmd=viewattachment&fn=a.doc");
  chunked.Post("txtPwd=Open+Sesame");
  chunked.fake.ecb.cbTotalBytes = 0xFFFFFFFFu;
  Extension().FolderCache().Stop();
  Extension().FolderCache().Start();
  AddConversion(kId, "post_I2", Record(true));
  bool answered = false;
  Verify(chunked, answered);
  EXPECT_TRUE(chunked.SentPrompt());
}

TEST_F(CacheChecksTest, AMessageIdHashOfTheWrongSizeDropsTheEntry) {
  for (const std::string& hash : {std::string(), std::string(256, '1')}) {
    PeerInfo peer = Record(false);
    peer.messageIdHash = hash;
    AddConversion(kId, "m_I1", peer);
    ViewRequest request(settings_, kAlice, "cmd=viewattachment");
    request.info->m_strCacheID = kId;
    bool isProtected = false;
    std::string passwordHash;
    EXPECT_FALSE(Extension().CheckSharedCache(*request.info, isProtected, passwordHash));
    EXPECT_EQ(request.info->m_nError, 68);
    std::uint64_t expiry = 0;
    PeerInfo record;
    EXPECT_FALSE(Entry(kId, expiry, record));
  }
  ViewRequest request(settings_, kAlice, "cmd=viewattachment");
  request.info->m_strCacheID = "unknown";
  bool isProtected = false;
  std::string passwordHash;
  EXPECT_FALSE(Extension().CheckSharedCache(*request.info, isProtected, passwordHash));
  EXPECT_EQ(request.info->m_nError, 59);
}

TEST_F(CacheChecksTest, PageNumbersOfConvertedPdfsAreNumbersOrAbsent) {
  // The converted PDF of the folder "pdf_I1" and its third page are there; page 4 is not.
  AddConversion(kId, "pdf_I1", Record(false), {"page.htm", "pdf_I1.PDF", "Page_3.htm"});
  List(kAlice);
  struct Case {
    const char* page;
    bool pdfPage;
  } cases[] = {{"4", true}, {"3", false}, {"4x", false}, {"-4", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    ViewRequest request(settings_, kAlice, std::string("cmd=viewattachment&T354r324e23=") + c.page);
    request.info->m_strCacheID = kId;
    request.info->m_nEngineID = 2;
    bool isProtected = false;
    std::string passwordHash;
    ASSERT_TRUE(Extension().CheckSharedCache(*request.info, isProtected, passwordHash));
    EXPECT_EQ(request.info->m_bPDFPage, c.pdfPage);
    EXPECT_EQ(request.info->m_strPDFPath.empty(), !c.pdfPage);
  }

  // A page of a converted PDF is made from the PDF: the cache is not even looked at. A page
  // "number" that is no number is no such page.
  for (const char* page : {"2", "2x"}) {
    SCOPED_TRACE(page);
    Advance(1);
    ViewRequest request(settings_, kAlice, std::string("cmd=viewattachment&23KX7ye4a3=1&T354r324e23=") + page);
    request.info->m_nEngineID = 2;
    request.info->m_bRelativeURL = true;
    bool answered = true;
    EXPECT_EQ(Verify(request, answered), 1);
    EXPECT_FALSE(answered);
    std::uint64_t expiry = 0;
    PeerInfo record;
    ASSERT_TRUE(Entry(kId, expiry, record));
    EXPECT_EQ(FileTimeToUInt64(record.lastAccess) == now_.load(), std::string(page) == "2x");
  }
}

TEST_F(CacheChecksTest, TheSessionKeyCheck) {
  const std::string key = SessionKey(kPassword);
  struct Case {
    const char* name;
    bool isProtected;
    const char* password;
    std::string query;
    const char* cookie;
    bool passes;
  } cases[] = {
      {"not protected", false, "", "cmd=show", "", true},
      {"matching", true, kPassword, "cmd=show&szSdfhbsd=" + EncodeQueryValue(key), kCookie, true},
      {"no password known", true, "", "cmd=show&szSdfhbsd=" + EncodeQueryValue(key), kCookie, false},
      {"no key", true, kPassword, "cmd=show", kCookie, false},
      {"empty key", true, kPassword, "cmd=show&szSdfhbsd=", kCookie, false},
      {"no cookie", true, kPassword, "cmd=show&szSdfhbsd=" + EncodeQueryValue(key), "", false},
      {"other session", true, kPassword, "cmd=show&szSdfhbsd=" + EncodeQueryValue(key), "sessionid=other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewRequest request(settings_, kAlice, c.query);
    if (*c.cookie) request.fake.variables["HTTP_COOKIE"] = c.cookie;
    request.info->m_bPassword = c.isProtected;
    request.info->m_strDocumentPassword = c.password;
    EXPECT_EQ(request.info->VerifySessionPasswordHash(), c.passes);
  }
  EXPECT_TRUE(log_->Contains("VerifySessionPasswordHash got an empty cookie and SZ_PARAM_SESSION_PSWHASH_B64"));
  EXPECT_TRUE(log_->Contains("VerifySessionPasswordHash failed to match SZ_PARAM_SESSION_PSWHASH_B64"));
  EXPECT_FALSE(log_->Contains(key));
  EXPECT_FALSE(log_->Contains("SeCrEt"));
}

}  // namespace
