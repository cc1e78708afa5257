// What every retrieve engine shares: the engine for a download type, the cache id and its
// rights-protected-message rule, the folder names, the document-path split of the share and web
// engines, the size limit and the encryption of a download.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/CCryptRandom.h"
#include "common/CQDUtil.h"
#include "extension/commands/CEWSRetrieve.h"
#include "extension/commands/CUNCRetrieve.h"
#include "extension/commands/CWSSRetrieve.h"
#include "extension/commands/RetrieveFactory.h"
#include "platform/win32/Errors.h"
#include "tests/extension/commands/RetrieveFixture.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace quodeck::extension;

std::shared_ptr<UNCDownloadInfo> Share(const std::string& path) {
  auto d = std::make_shared<UNCDownloadInfo>();
  d->downloadType = kDownloadShare;
  d->sUNCPath = path;
  d->fileExtension = "doc";
  return d;
}

std::shared_ptr<WSSDownloadInfo> Web(const std::string& url) {
  auto d = std::make_shared<WSSDownloadInfo>();
  d->downloadType = kDownloadWeb;
  d->sWSSPath = url;
  return d;
}

class RetrieveTest : public quodeck::test::RetrieveFixture {
 protected:
  void SetUp() override { Start({}); }

  struct CacheId {
    LONG result = -1;
    std::string id, msgHash, nameHash;
    bool protectedMessage = false;
  };
  CacheId CacheIdOf(const std::string& sharePath, std::int32_t amount = -1, const std::u16string& browser = u"") {
    CacheId out;
    auto engine = CreateEngRetrieve(&*settings_, Job(Share(sharePath)));
    EXPECT_NE(engine, nullptr);
    if (!engine) return out;
    out.result = engine->GetCacheID(out.id, out.msgHash, out.nameHash, 2, 1, 1033, amount, browser);
    out.protectedMessage = engine->m_bProtectedMessage;
    return out;
  }
};

TEST_F(RetrieveTest, TheDownloadTypeChoosesTheEngine) {
  auto exchange = std::make_shared<EWSDownloadInformation>();
  exchange->downloadType = kDownloadExchange;
  EXPECT_NE(dynamic_cast<CEWSRetrieve*>(CreateEngRetrieve(&*settings_, Job(exchange)).get()), nullptr);
  EXPECT_NE(dynamic_cast<CUNCRetrieve*>(CreateEngRetrieve(&*settings_, Job(Share("file:\\\\s\\d\\a.doc"))).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<CWSSRetrieve*>(CreateEngRetrieve(&*settings_, Job(Web("http://w/a.doc"))).get()), nullptr);

  auto none = std::make_shared<DownloadInformation>();
  EXPECT_EQ(CreateEngRetrieve(&*settings_, Job(none)), nullptr);
  EXPECT_TRUE(log_->Contains("CreateEngRetrieve can not found Retriving Engine 3"));
  EXPECT_EQ(CreateEngRetrieve(&*settings_, Job(nullptr)), nullptr);
  EXPECT_TRUE(log_->Contains("CreateEngRetrieve got a NULL DownloadInfo"));
}

TEST_F(RetrieveTest, AProtectedMessageTakesTheBrowsersFileNameIntoItsCacheId) {
  const CacheId plain = CacheIdOf("file:\\\\store\\docs\\Budget.xlsx");
  ASSERT_EQ(plain.result, 0);
  EXPECT_FALSE(plain.protectedMessage);

  const CacheId upper = CacheIdOf("file:\\\\store\\docs\\MESSAGE.RPMSG", -1, u"Budget.xlsx");
  ASSERT_EQ(upper.result, 0);
  EXPECT_TRUE(upper.protectedMessage);
  EXPECT_EQ(upper.id, plain.id);
  EXPECT_EQ(upper.nameHash, plain.nameHash);
  EXPECT_EQ(upper.msgHash, plain.msgHash);
  EXPECT_TRUE(log_->Contains("GetCacheID got a message.rpmsg attachment, replaced with FN from browser Budget.xlsx"));

  const CacheId zipped = CacheIdOf("file:\\\\store\\docs\\message.rpmsg.zip", -1, u"Budget.xlsx");
  ASSERT_EQ(zipped.result, 0);
  EXPECT_FALSE(zipped.protectedMessage);
  EXPECT_EQ(zipped.nameHash, CQDUtil::Hash("message.rpmsg.zip"));
  EXPECT_NE(zipped.id, plain.id);
}

TEST_F(RetrieveTest, APartialAmountOfZeroIsPartOfTheCacheIdAndTheFolderName) {
  const CacheId whole = CacheIdOf("file:\\\\store\\docs\\a.doc", -1);
  const CacheId zero = CacheIdOf("file:\\\\store\\docs\\a.doc", 0);
  const CacheId again = CacheIdOf("file:\\\\store\\docs\\a.doc", -1);
  EXPECT_NE(whole.id, zero.id);
  EXPECT_EQ(whole.id, again.id);
  const std::string text = zero.msgHash + "_" + zero.nameHash + "_2_4_1033";
  EXPECT_TRUE(log_->Contains("GetCacheID Secure Cache From: " + text + " FN: a.doc"));
  EXPECT_TRUE(log_->Contains("GetCacheID Secure Cache From: " + text + "_TC0 FN: a.doc"));

  struct Case {
    std::int32_t amount;
    WORD lcid;
    const char* prefix;
  };
  const Case cases[] = {{5, 1033, "123_2_4_1033_5_I"}, {0, 1036, "123_2_4_1036_0_I"}, {-1, 0, "123_2_4_0_I"}};
  settings_->SetCounter(16);
  std::int64_t counter = 16;
  for (const Case& c : cases) {
    RetrieveJob job = Job(Share("file:\\\\store\\docs\\a.doc"));
    job.partialAmount = c.amount;
    job.lcid = c.lcid;
    CUNCRetrieve engine(&*settings_, job);
    std::string name;
    engine.BuildFolderName(name);
    EXPECT_EQ(name, c.prefix + std::to_string(++counter));
  }
}

// The file name of a web document is its address's last part, query or ";" parameters and all:
// the cache id's log line names it with their secrets masked, and its hash is still the name's.
TEST_F(RetrieveTest, TheCacheIdsLogLineMasksTheSecretsOfTheFileName) {
  struct Case {
    const char* address;
    const char* logged;  // the FN part of the line
  };
  const Case cases[] = {
      {"http://w/d/w.txt?UrlCanary=SeCrEt1&password=SeCrEt2", " FN: w.txt?UrlCanary=*****&password=***** MSGID: "},
      {"http://w/d/w.txt;szSdfhbsd=SeCrEt3", " FN: w.txt;szSdfhbsd=***** MSGID: "},
      {"http://w/d/w.txt?a=%26txtPwd%3DSeCrEt4", " FN: w.txt?a=***** MSGID: "},
      {"http://w/d/w.txt?v=2", " FN: w.txt?v=2 MSGID: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto engine = CreateEngRetrieve(&*settings_, Job(Web(c.address)));
    ASSERT_NE(engine, nullptr);
    std::string id, m, n;
    ASSERT_EQ(engine->GetCacheID(id, m, n, 2, 1, 1033, -1, u""), 0);
    const std::string name = std::string(c.address).substr(std::string("http://w/d/").size());
    EXPECT_EQ(n, CQDUtil::Hash(name.c_str()));
    EXPECT_TRUE(log_->Contains("GetCacheID Secure Cache From: " + m + "_" + n + "_2_4_1033" + c.logged));
  }
  EXPECT_FALSE(log_->Contains("SeCrEt"));
}

TEST_F(RetrieveTest, TwoRetrievesOfOneDocumentShareTheCacheIdNotTheFolder) {
  CUNCRetrieve first(&*settings_, Job(Share("file:\\\\store\\docs\\a.doc")));
  CUNCRetrieve second(&*settings_, Job(Share("file:\\\\store\\docs\\a.doc")));
  std::string id1, id2, m, n, folder1, folder2;
  ASSERT_EQ(first.GetCacheID(id1, m, n, 2, 2, 1033, -1, u""), 0);
  ASSERT_EQ(second.GetCacheID(id2, m, n, 2, 2, 1033, -1, u""), 0);
  EXPECT_EQ(id1, id2);
  first.BuildFolderName(folder1);
  second.BuildFolderName(folder2);
  EXPECT_NE(folder1, folder2);
}

TEST_F(RetrieveTest, TheShareAndWebEnginesSplitTheDocumentPath) {
  struct Case {
    std::shared_ptr<DownloadInformation> download;
    LONG result;
    const char* folder;  // hashed into the message id
    const char* file;
    const char* logged;
  };
  const Case cases[] = {
      {Share("file:\\\\store\\docs\\a.b.doc"), 0, "\\\\store\\docs", "a.b.doc", nullptr},
      {Share("file://store/docs/sub\\a.doc"), 0, "//store/docs", "sub\\a.doc", nullptr},
      {Share("file:a.doc"), E_INVALIDARG, nullptr, nullptr, "UNCRetrieve Get message ID invalid folder structure"},
      {Share("file:"), E_INVALIDARG, nullptr, nullptr, "UNCDownloadInfo UNC path is NULL after file:"},
      {Share("fil"), E_INVALIDARG, nullptr, nullptr, "UNCDownloadInfo UNC path is NULL after file:"},
      {Share(""), E_INVALIDARG, nullptr, nullptr, "UNCDownloadInfo UNC path is NULL"},
      {Web("http://web01/sites/a.b.doc"), 0, "http://web01/sites", "a.b.doc", nullptr},
      {Web("http://web01/sites/readme"), E_INVALIDARG, nullptr, nullptr, "WSSRetrieve Get message ID invalid"},  // no "."
      {Web("web01.doc"), E_INVALIDARG, nullptr, nullptr, "WSSRetrieve Get message ID invalid folder structure"},
      {Web("a.b/c.d"), 0, "a.b", "c.d", nullptr},
      {Web(""), E_INVALIDARG, nullptr, nullptr, "WSSDownloadInfo UNC path is NULL"},
  };
  for (const Case& c : cases) {
    auto engine = CreateEngRetrieve(&*settings_, Job(c.download));
    ASSERT_NE(engine, nullptr);
    std::string messageId = "untouched", fileName = "untouched";
    EXPECT_EQ(engine->GetMsgID(messageId, fileName), c.result);
    if (c.result == 0) {
      EXPECT_EQ(messageId, CQDUtil::Hash(c.folder));
      EXPECT_EQ(fileName, c.file);
    } else {
      EXPECT_EQ(messageId, "untouched");
      EXPECT_TRUE(log_->Contains(c.logged)) << c.logged;
    }
  }
}

TEST_F(RetrieveTest, AFailedIdLeavesTheOutputsAsTheyWere) {
  auto engine = CreateEngRetrieve(&*settings_, Job(Share("file:nofolder")));
  std::string id = "a", m = "b", n = "c";
  EXPECT_EQ(engine->GetCacheID(id, m, n, 2, 2, 1033, -1, u"x.doc"), E_INVALIDARG);
  EXPECT_EQ(id + m + n, "abc");
}

class RetrieveLimitTest : public quodeck::test::RetrieveFixture {};

TEST_F(RetrieveLimitTest, AFileAtTheLimitIsDeletedAndGives30) {
  Start({4, 0, std::nullopt});
  quodeck::test::TempDir dir("limit");
  CUNCRetrieve engine(&*settings_, Job(Share("file:\\\\s\\d\\a.doc")));
  struct Case {
    std::int64_t size;
    LONG error;
  };
  for (const Case& c : {Case{4095, 0}, Case{4096, 30}, Case{9000, 30}}) {
    const std::string file = dir.Write("f", "x");
    LONG error = 0;
    EXPECT_TRUE(engine.CheckFileSizeLimit(c.size, file, error));
    EXPECT_EQ(error, c.error) << c.size;
    EXPECT_EQ(fs::exists(file), c.error == 0) << c.size;
  }
}

TEST_F(RetrieveLimitTest, ANegativeLimitCountsAsItsSizeAndAMissingOneAsNone) {
  Start({-1, 0, std::nullopt});
  quodeck::test::TempDir dir("limit");
  CUNCRetrieve limited(&*settings_, Job(Share("file:\\\\s\\d\\a.doc")));
  LONG error = 0;
  EXPECT_TRUE(limited.CheckFileSizeLimit(1024, dir.Write("f", "x"), error));
  EXPECT_EQ(error, 30);
  settings_.reset();
  Start({std::nullopt, 0, std::nullopt});
  CUNCRetrieve open(&*settings_, Job(Share("file:\\\\s\\d\\a.doc")));
  error = 0;
  EXPECT_FALSE(open.CheckFileSizeLimit(1 << 30, dir.Write("g", "x"), error));
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(fs::exists(dir / "g"));
}

TEST_F(RetrieveLimitTest, EncryptionFollowsSetting62AndTheConfiguredKey) {
  Start({std::nullopt, 1, std::nullopt});
  quodeck::test::TempDir dir("encrypt");
  const std::string file = dir.Write("doc", "plain text of the document");
  CUNCRetrieve engine(&*settings_, Job(Share("file:\\\\s\\d\\a.doc")));
  ASSERT_EQ(engine.EncryptCopy(file), S_OK);
  const std::string stored = quodeck::test::ReadFileText(file);
  ASSERT_NE(stored, "plain text of the document");
  CCryptRandom crypt;
  ASSERT_EQ(crypt.ImportFileKey("f7e2c9a4b1d8e3f6"), 0u);
  std::string back(stored.size(), '\0');
  DWORD length = static_cast<DWORD>(stored.size());
  ASSERT_EQ(crypt.Decrypt(back.data(), stored.data(), length), 0u);
  EXPECT_EQ(back, "plain text of the document");

  settings_.reset();
  Start({std::nullopt, 0, std::nullopt});
  const std::string other = dir.Write("other", "left alone");
  CUNCRetrieve off(&*settings_, Job(Share("file:\\\\s\\d\\a.doc")));
  EXPECT_EQ(off.EncryptCopy(other), S_OK);
  EXPECT_EQ(quodeck::test::ReadFileText(other), "left alone");
}

TEST_F(RetrieveLimitTest, DownloadsGoToSetting16ElseTheInstallTreesTemp) {
  quodeck::test::TempDir dir("downloads");
  Start({std::nullopt, 0, dir / "made/here"});
  CUNCRetrieve engine(&*settings_, Job(Share("file:\\\\s\\d\\a.doc")));
  std::string folder;
  ASSERT_TRUE(engine.GetDownloadFolder(folder));
  EXPECT_EQ(folder, dir / "made/here");
  EXPECT_TRUE(fs::is_directory(folder));

  for (const char* unusable : {"relative/folder", "C:\\Temp", "/proc/qd-cannot-be-made"}) {
    settings_.reset();
    Start({std::nullopt, 0, std::string(unusable)});
    CUNCRetrieve fallback(&*settings_, Job(Share("file:\\\\s\\d\\a.doc")));
    ASSERT_TRUE(fallback.GetDownloadFolder(folder));
    EXPECT_EQ(folder, (tree_.Root() / "var" / "Temp").string()) << unusable;
  }
}

}  // namespace
