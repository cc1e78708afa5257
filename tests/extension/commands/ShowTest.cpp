// The show command through the intake's driver against a started extension's real security
// cache and folder cache: who is served which file of a converted folder, with which bytes,
// status line and headers, and what a hostile path gets (never a byte from outside the user's
// converted folder).
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "abi/ConversionMarks.h"
#include "common/CByteBuffer.h"
#include "common/CCryptRandom.h"
#include "common/CQDUtil.h"
#include "common/PageEscape.h"
#include "extension/commands/ShowFile.h"
#include "platform/registry/Store.h"
#include "tests/extension/pipeline/RunningExtension.h"
#include "tests/extension/pipeline/ViewRequest.h"

namespace {

// The no-cache lines exactly as they go out (210 bytes).
constexpr std::string_view kNoCacheBlock =
    "Pragma: no-cache\r\nCache-control: no-cache\r\nCache-control: must-revalidate\r\nCache-control: max-age=0\r\n"
    "Cache-control: no-store\r\nCache-control: private\r\nCache-control: proxy-revalidate\r\n"
    "Cache-control: s-maxage=0\r\n";

namespace fs = std::filesystem;
using quodeck::test::ViewRequest;

constexpr const char* kAlice = "QUODECK\\alice";
constexpr const char* kBob = "QUODECK\\bob";
constexpr const char* kId = "3141592653";
constexpr const char* kKey = "f7e2c9a4b1d8e3f6";
constexpr const char* kPassword = "Open Sesame";
constexpr const char* kCookie = "a=1; sessionid=SeCrEt-session-77";
constexpr const char* kPage = "<html><body>Alice's page</body></html>";
constexpr const char* kSecret = "SECRET-OF-SOMEONE-ELSE";
constexpr LONG kCommandShowFile = 5;

// What a show request got: an error page of the driver (its number), the bytes written raw, or
// nothing.
struct Outcome {
  int error = 0;        // the error number of an error page the driver or the state sent
  std::string written;  // what went out through WriteClient
};

std::string Bytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class ShowTest : public quodeck::test::RunningExtension {
 protected:
  void SetUp() override {
    using platform::registry::Hive;
    ASSERT_EQ(platform::registry::SetString(Hive::LocalMachine, "Software\\Zorbane\\Quodeck", "FileEncryptionKey",
                                            InstalledKey()),
              0u);
    for (const auto& [extension, type] : std::vector<std::pair<std::string, std::string>>{
             {".htm", "text/html"}, {".html", "text/html"}, {".css", "text/css"}, {".gif", "image/gif"},
             {".png", "image/png"}, {".txt", "text/plain"}, {".mp3", "audio/mpeg"}, {".pdf", "application/pdf"},
             {".doc", "application/msword"}, {".svg", "image/svg+xml"}}) {
      ASSERT_EQ(platform::registry::SetString(Hive::ClassesRoot, extension, "Content Type", type), 0u);
    }
    ASSERT_EQ(platform::registry::SetString(Hive::ClassesRoot, ".emptytype", "Content Type", ""), 0u);
    StartExtension(false);
    if (HasFatalFailure()) return;
    folder_ = AddConversion(kId, "a_I1", Record(false), {});
    Write(folder_ + "/page.htm", kPage);
    Write(folder_ + "/img.gif", Bytes(300));
    Write(folder_ + "/show.css", "body { color: black; }\n");
    Write(folder_ + "/song.mp3", Bytes(100));
    Write(folder_ + "/pic.png", Bytes(80));
    Write(folder_ + "/doc.pdf", "%PDF");
    Write(folder_ + "/doc.doc", "DOC");
    Write(folder_ + "/page.html", "<p>as stored</p>");
    Write(folder_ + "/x.emptytype", "x");
    List(kAlice, kId);
  }

  // The file-encryption key of the install tree.
  virtual std::string InstalledKey() const { return kKey; }

  // A conversion "e_I4" listed for alice whose page and picture are enciphered with kKey.
  std::string AddEncipheredConversion(const std::string& id, const std::string& picture) {
    const std::string folder = AddConversion(id, "e_I4", Record(false), {});
    Write(folder + "/page.htm", kPage);
    Write(folder + "/big.png", picture);
    Write(folder + "/empty.css", "");
    for (const char* file : {"page.htm", "big.png"}) {
      CCryptRandom cipher;
      EXPECT_EQ(cipher.ImportFileKey(kKey), 0u);
      EXPECT_EQ(cipher.EncryptFile(folder + "/" + file), S_OK);
    }
    Write(folder + "/" + kEncipheredMarkName, "");
    List(kAlice, id);
    return folder;
  }

  PeerInfo Record(bool isProtected) {
    return ConversionRecord("msg", std::string(kId) + "/a_I1/page.htm", isProtected ? kPassword : "");
  }
  void List(const char* user, const std::string& id) {
    Extension().SecurityCache().AddSecureID(ViewRequest::HashFolderOf(user), user, id);
  }

  // Drives a show request of `user` with `query` through the intake's driver.
  Outcome Show(const char* user, const std::string& query,
               const std::function<void(ViewRequest&)>& prepare = nullptr) {
    ViewRequest request(settings_, user, query);
    request.record.nCommand = kCommandShowFile;
    request.info->m_pExtension = &Extension();
    request.fake.variables["ALL_RAW"] = "ZB_CRITERIA: 1\r\n";
    request.fake.variables["SERVER_PROTOCOL"] = "HTTP/1.1";
    request.fake.variables["AUTH_USER"] = user;
    request.fake.variables["REMOTE_ADDR"] = "192.0.2.7";
    if (prepare) prepare(request);
    quodeck::extension::RequestDataPtr job;
    bool hit = false;
    EXPECT_FALSE(request.info->ProcessCommandState(job, hit)) << "a show is answered on its own thread";
    EXPECT_EQ(job, nullptr);
    Outcome outcome;
    outcome.written = request.fake.written;
    EXPECT_LE(request.fake.headers.size(), 1u);
    if (!request.fake.headers.empty()) {
      EXPECT_TRUE(outcome.written.empty()) << "answered twice";
      static const std::regex line(R"(\((\d+) ?- 0x[0-9a-f]+\))");
      std::smatch found;
      EXPECT_TRUE(std::regex_search(request.fake.headers[0].text, found, line)) << request.fake.headers[0].text;
      outcome.error = found.empty() ? -1 : std::stoi(found[1].str());
      outcome.written = request.fake.headers[0].text;
    }
    return outcome;
  }

  // The exact response of a served file.
  static std::string Served(const std::string& type, const std::string& body, bool noCache = true,
                            const std::string& protocol = "HTTP/1.1") {
    std::string response = protocol + " 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n";
    if (noCache) response.append(kNoCacheBlock);
    return response + "\r\n" + body;
  }

  // The error page of the show (437 access denied, 151 otherwise).
  static bool IsErrorPage(const Outcome& outcome, const std::string& text) {
    return outcome.error == 0 && outcome.written.rfind("HTTP/1.1 200 OK\r\nContent-Length: ", 0) == 0 &&
           outcome.written.find("X-ZBProduct: QD_ISAPI\r\n") != std::string::npos &&
           outcome.written.find(text) != std::string::npos;
  }

  std::string Text(std::uint32_t id) {
    std::u16string text;
    EXPECT_TRUE(settings_->LoadString(id, text, 4105));
    CByteBuffer buffer;
    buffer.AppendHTMLUTF8(text.c_str());
    return std::string(reinterpret_cast<const char*>(buffer.Data()), static_cast<std::size_t>(buffer.Length()));
  }

  std::string folder_;
};

TEST_F(ShowTest, AliceGetsHerPagePictureAndStyleSheetWithTheExactHead) {
  struct Case {
    const char* file;
    const char* type;
  };
  for (const Case& c : {Case{"page.htm", "text/html"}, Case{"img.gif", "image/gif"}, Case{"show.css", "text/css"},
                        Case{"pic.png", "image/png"}, Case{"page.html", "text/html"}}) {
    SCOPED_TRACE(c.file);
    std::ifstream in(folder_ + "/" + c.file, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Show(kAlice, std::string("cmd=show&cp2lta3=") + kId + "/a_I1/" + c.file).written, Served(c.type, body));
  }
  // The media key and a query after the name are not part of the file's name.
  EXPECT_EQ(Show(kAlice, std::string("cmd=show&cp2lta3=") + kId + "/a_I1/page.htm%3Fx=1").written,
            Served("text/html", kPage));
  EXPECT_EQ(Show(kAlice, std::string("cmd=show&cp2lta3=") + kId + "/a_I1/img.gif%3FMMKey=7").written,
            Served("image/gif", Bytes(300)));
  // Without a protocol from the server: HTTP/1.0.
  EXPECT_EQ(Show(kAlice, std::string("cmd=show&cp2lta3=") + kId + "/a_I1/page.htm",
                 [](ViewRequest& r) { r.fake.variables.erase("SERVER_PROTOCOL"); })
                .written,
            Served("text/html", kPage, true, "HTTP/1.0"));
}

TEST_F(ShowTest, OnlyTheUserTheSecurityCacheListsIsServed) {
  const std::string query = std::string("cmd=show&cp2lta3=") + kId + "/a_I1/page.htm";
  Outcome bob = Show(kBob, query);
  EXPECT_EQ(bob.error, 59);
  EXPECT_EQ(bob.written.find("Alice"), std::string::npos);
  // Sharing alice's hash folder does not make bob alice.
  bob = Show(kBob, query, [](ViewRequest& r) { r.info->m_strUserHash = ViewRequest::HashFolderOf(kAlice); });
  EXPECT_EQ(bob.error, 59);
  // A show without a cache id, or without a criterion the links map.
  EXPECT_EQ(Show(kAlice, "cmd=show&cp2lta3=page.htm").error, 32);
  EXPECT_EQ(Show(kAlice, "cmd=show&cp2lta3=/a_I1/page.htm").error, 32);
  EXPECT_EQ(Show(kAlice, query, [](ViewRequest& r) { r.fake.variables["ALL_RAW"] = "ZB_CRITERIA: 9\r\n"; }).error, 65);
  // A listed id whose folder is gone: 59, and the id leaves alice's list.
  fs::remove_all(folder_);
  EXPECT_EQ(Show(kAlice, query).error, 59);
}

TEST_F(ShowTest, TheFolderCheckTellsAMissingFileFromAMissingFolder) {
  const std::string prefix = std::string("cmd=show&cp2lta3=") + kId + "/a_I1/";
  // A file the folder does not hold, and a page that is a folder: the folder is there, so its
  // entry stays and the next show of a page is served.
  fs::create_directory(folder_ + "/sub.htm");
  const std::pair<const char*, std::uint32_t> cases[] = {{"missing.htm", 151}, {"sub.htm", 437}};
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsErrorPage(Show(kAlice, prefix + name), Text(text)));
    EXPECT_EQ(Show(kAlice, prefix + "page.htm").written, Served("text/html", kPage));
  }
  // A folder swapped for a file: still something there, as for a missing file.
  const std::string aside = folder_ + ".aside";
  fs::rename(folder_, aside);
  Write(folder_, "not a folder");
  EXPECT_TRUE(IsErrorPage(Show(kAlice, prefix + "page.htm"), Text(151)));
  fs::remove(folder_);
  fs::rename(aside, folder_);
  EXPECT_EQ(Show(kAlice, prefix + "page.htm").written, Served("text/html", kPage));
  // The folder gone: 59 however the page is named, and the id leaves alice's list.
  fs::remove_all(folder_);
  EXPECT_EQ(Show(kAlice, prefix + "page.htm").error, 59);
  fs::create_directories(folder_);
  Write(folder_ + "/page.htm", kPage);
  EXPECT_EQ(Show(kAlice, prefix + "page.htm").error, 59);
}

TEST_F(ShowTest, TheMimeTypeDecidesWhatMayBeShown) {
  struct Case {
    const char* file;
    const char* media;  // CMC245, or null
    bool served;
  };
  const Case cases[] = {
      {"doc.pdf", nullptr, false},  {"doc.doc", nullptr, false},    {"pic.png", nullptr, true},
      {"song.mp3", nullptr, false}, {"song.mp3", "1", true},        {"pic.png", "1", false},
      {"page.htm", "1", false},     {"song.mp3", "0", false},       {"x.emptytype", nullptr, false},
      {"page.unknown", nullptr, false}, {"page.", nullptr, false},  {"page", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " CMC245=" + (c.media ? c.media : "-"));
    std::string query = std::string("cmd=show&cp2lta3=") + kId + "/a_I1/" + c.file;
    if (c.media != nullptr) query += std::string("&CMC245=") + c.media;
    const Outcome outcome = Show(kAlice, query);
    EXPECT_EQ(outcome.error, c.served ? 0 : 32);
    if (c.served && c.media != nullptr) {
      EXPECT_EQ(outcome.written, Served("audio/mpeg", Bytes(100), false)) << "media go without the no-cache block";
    }
  }
}

TEST_F(ShowTest, AHostilePathGetsNoByteFromOutsideTheUsersConvertedFolder) {
  // Beside alice's folder: another conversion of the same message, and a file of the hash folder.
  const std::string other = AddConversion("2718281828", "b_I2", Record(false), {});
  Write(other + "/secret.htm", kSecret);
  Write(temp_ + "/msg/secret.htm", kSecret);
  Write(temp_ + "/outside.htm", kSecret);
  fs::create_symlink(other + "/secret.htm", folder_ + "/link.htm");
  fs::create_directory_symlink(other, folder_ + "/sub");
  fs::create_symlink("page.htm", folder_ + "/inner.htm");  // a link that stays inside is served
  const std::string id = kId;
  enum Expect { kBadRequest, kDenied, kServed };
  struct Case {
    std::string path;  // cp2lta3 as the query carries it
    Expect expect;
  };
  const Case cases[] = {
      {id + "/../b_I2/secret.htm", kBadRequest},
      {id + "/a_I1/../b_I2/secret.htm", kBadRequest},
      {id + "/a_I1/%2e%2e/%2e%2e/secret.htm", kBadRequest},
      {id + "/a_I1/%252e%252e/b_I2/secret.htm", kDenied},
      {id + "/a_I1/%252e%252e/%252e%252e/outside.htm", kDenied},
      {id + "/a_I1/..\\b_I2\\secret.htm", kBadRequest},
      {id + "/a_I1/%252e%252e%255cb_I2%255csecret.htm", kDenied},
      {id + "/a_I1/page.htm%00.gif", kDenied},
      {id + "/a_I1/page%2500.htm", kDenied},
      {id + "/a_I1/COM1", kBadRequest},
      {id + "/a_I1/NUL.htm", kBadRequest},
      {id + "//" + temp_ + "/outside.htm", kDenied},
      {id + "/%252F" + temp_.substr(1) + "/outside.htm", kDenied},
      {id + "/a_I1/link.htm", kDenied},
      {id + "/a_I1/sub/secret.htm", kDenied},
      {id + "/b_I2/secret.htm", kDenied},
      {id + "/secret.htm", kDenied},
      {id + "/a_I1/" + kEncipheredMarkName, kBadRequest},
      {id + "/a_I1", kBadRequest},
      {"2718281828/b_I2/secret.htm", kBadRequest},
      {id + "/a_I1/inner.htm", kServed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome outcome = Show(kAlice, "cmd=show&cp2lta3=" + c.path);
    EXPECT_EQ(outcome.written.find(kSecret), std::string::npos);
    switch (c.expect) {
      case kBadRequest:
        // 32 from the checks, or 59 for a cache id alice is not listed for.
        EXPECT_TRUE(outcome.error == 32 || outcome.error == 59) << outcome.error;
        break;
      case kDenied:
        EXPECT_TRUE(IsErrorPage(outcome, Text(437))) << outcome.written;
        break;
      case kServed:
        EXPECT_EQ(outcome.written, Served("text/html", kPage));
        break;
    }
  }
}

TEST_F(ShowTest, AProtectedDocumentsPrintPageNeedsTheSessionPasswordKey) {
  const std::string id = "1618033988";
  const std::string folder = AddConversion(id, "p_I3", Record(true), {});
  Write(folder + "/Print_Page.htm", kPage);
  Write(folder + "/Page_1.htm", kPage);
  List(kAlice, id);
  const std::string key = GetBase64SessionPasswordHash(ci_string(kCookie), kPassword, settings_->InstallSecret());
  const std::string wrong = GetBase64SessionPasswordHash(ci_string(kCookie), "guess", settings_->InstallSecret());
  struct Case {
    std::string file;
    std::string extra;
    bool served;
  };
  const Case cases[] = {
      {"Print_Page.htm", "", false},
      {"Print_Page.htm", "&szSdfhbsd=" + EncodeQueryValue(wrong), false},
      {"Print_Page.htm", "&szSdfhbsd=", false},
      {"Print%255FPage.htm", "", false},  // decoded once more before it is opened
      {"print_page.htm", "", false},
      {"Print_Page.htm", "&szSdfhbsd=" + EncodeQueryValue(key), true},
      {"Page_1.htm", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + c.extra);
    const Outcome outcome = Show(kAlice, "cmd=show&cp2lta3=" + id + "/p_I3/" + c.file + c.extra,
                                 [](ViewRequest& r) { r.fake.variables["HTTP_COOKIE"] = kCookie; });
    if (c.served) {
      EXPECT_EQ(outcome.written, Served("text/html", kPage));
    } else {
      EXPECT_TRUE(outcome.error == 68 || outcome.error == 32) << outcome.error;
      EXPECT_EQ(outcome.written.find("Alice's page"), std::string::npos);
    }
  }
  EXPECT_EQ(Show(kAlice, "cmd=show&cp2lta3=" + id + "/p_I3/Print_Page.htm").error, 68);
}

TEST_F(ShowTest, AFolderItsConversionEncipheredIsServedPlain) {
  const std::string id = "1414213562";
  const std::string picture = Bytes(200000);  // streamed in several chunks, one key stream
  AddEncipheredConversion(id, picture);
  EXPECT_EQ(Show(kAlice, "cmd=show&cp2lta3=" + id + "/e_I4/page.htm").written, Served("text/html", kPage));
  EXPECT_EQ(Show(kAlice, "cmd=show&cp2lta3=" + id + "/e_I4/big.png").written, Served("image/png", picture));
  EXPECT_EQ(Show(kAlice, "cmd=show&cp2lta3=" + id + "/e_I4/empty.css").written, Served("text/css", ""));
  // Alice's plain folder beside it goes out as stored.
  EXPECT_EQ(Show(kAlice, std::string("cmd=show&cp2lta3=") + kId + "/a_I1/img.gif").written,
            Served("image/gif", Bytes(300)));
}

TEST_F(ShowTest, AFileThatCannotBeServedAnswersTheErrorPageAndAnEventWithoutTheKey) {
  const std::string query = std::string("cmd=show&cp2lta3=") + kId + "/a_I1/missing.htm";
  events_->Clear();
  const Outcome outcome = Show(kAlice, query, [](ViewRequest& r) {
    r.fake.variables["HTTP_REFERER"] = "https://mail.quodeck.test/owa/?a=1&szSdfhbsd=TOPSECRETKEY&b=2";
  });
  EXPECT_TRUE(IsErrorPage(outcome, Text(151))) << outcome.written;
  const std::string length = std::to_string(outcome.written.size() - outcome.written.find("<HTML>"));
  EXPECT_NE(outcome.written.find("Content-Length: " + length + "\r\n"), std::string::npos);
  bool reported = false;
  for (const auto& record : events_->Records()) {
    for (const std::string& text : record.strings) {
      EXPECT_EQ(text.find("TOPSECRETKEY"), std::string::npos);
      if (text.find("Quodeck failed to load file ") == std::string::npos) continue;
      reported = true;
      EXPECT_NE(text.find("missing.htm"), std::string::npos);
      EXPECT_NE(text.find(" for user QUODECK\\alice from 192.0.2.7 Referer https://mail.quodeck.test/owa/?a=1"),
                std::string::npos)
          << text;
    }
  }
  EXPECT_TRUE(reported);

  EXPECT_EQ(outcome.written.find("<BDO"), std::string::npos);

  // A Hebrew or Arabic reader gets the text inside a right-to-left element; access denied is 437.
  for (const char* language : {"he", "AR", "en"}) {
    ViewRequest request(settings_, kAlice, "cmd=show");
    request.info->m_strLanguage = language;
    std::string page;
    EXPECT_TRUE(quodeck::extension::BuildErrorMessage(*request.info, 5, page));
    const bool rightToLeft = std::string(language) != "en";
    EXPECT_EQ(page.find("<BDO DIR = \"RTL\">" + Text(437) + "</BDO>") != std::string::npos, rightToLeft) << language;
    EXPECT_NE(page.find(Text(437)), std::string::npos);
  }
}

// An install tree whose file-encryption key is not 16 characters: enciphered folders cannot be
// deciphered, and nothing of their stored bytes goes out.
class ShowWithoutKeyTest : public ShowTest {
 protected:
  std::string InstalledKey() const override { return "too-short"; }
};

TEST_F(ShowWithoutKeyTest, AnEncipheredFolderAnswersTheErrorPageAndAnEvent) {
  const std::string id = "1414213562";
  AddEncipheredConversion(id, Bytes(5000));
  for (const char* file : {"page.htm", "big.png"}) {
    SCOPED_TRACE(file);
    events_->Clear();
    const Outcome outcome = Show(kAlice, "cmd=show&cp2lta3=" + id + "/e_I4/" + file);
    EXPECT_TRUE(IsErrorPage(outcome, Text(151))) << outcome.written;
    bool reported = false;
    for (const auto& record : events_->Records()) {
      for (const std::string& text : record.strings) reported |= text.find("Decrypt buffer from file failed ") == 0;
    }
    EXPECT_TRUE(reported);
  }
  // A plain folder is served as ever.
  EXPECT_EQ(Show(kAlice, std::string("cmd=show&cp2lta3=") + kId + "/a_I1/page.htm").written, Served("text/html", kPage));
}

TEST_F(ShowTest, AFolderSwappedForALinkBetweenTwoShowsIsServedFirstAndRefusedThen) {
  // Another conversion of the same message holds a folder of the same name with a secret.
  const std::string other = AddConversion("2718281828", "b_I2", Record(false), {});
  fs::create_directories(other + "/pics");
  Write(other + "/pics/photo.png", kSecret);
  const std::string query = std::string("cmd=show&cp2lta3=") + kId + "/a_I1/pics/photo.png";
  for (const std::string& target : {other + "/pics", std::string("../b_I2/pics")}) {
    SCOPED_TRACE(target);
    fs::create_directories(folder_ + "/pics");
    Write(folder_ + "/pics/photo.png", Bytes(64));
    EXPECT_EQ(Show(kAlice, query).written, Served("image/png", Bytes(64)));
    fs::remove_all(folder_ + "/pics");
    fs::create_directory_symlink(target, folder_ + "/pics");
    const Outcome second = Show(kAlice, query);
    EXPECT_EQ(second.written.find(kSecret), std::string::npos);
    EXPECT_TRUE(IsErrorPage(second, Text(437))) << second.written;
    fs::remove(folder_ + "/pics");
  }
}



// A page shown again with the same inputs is answered from memory, only for a user the access
// check lets through, and only while the page stays the version it was made from; a page just
// written and an enciphered page are never remembered.
class ShowAnswerMemoryTest : public ShowTest {
 protected:
  // Sets the file's times well in the past, as for a page converted a while ago.
  static void Settle(const std::string& path, long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  void SetUp() override {
    ShowTest::SetUp();
    quodeck::extension::ShowAnswers().Clear();
  }
  void TearDown() override {
    quodeck::extension::ShowAnswers().Clear();
    ShowTest::TearDown();
  }
};

TEST_F(ShowAnswerMemoryTest, ARepeatedShowIsAnsweredFromMemoryWhileThePageStaysTheSame) {
  const std::string page = folder_ + "/page.htm";
  const std::string query = std::string("cmd=show&cp2lta3=") + kId + "/a_I1/page.htm";
  auto& answers = quodeck::extension::ShowAnswers();

  // Just written: served, not remembered.
  EXPECT_EQ(Show(kAlice, query).written, Served("text/html", kPage));
  EXPECT_EQ(answers.HeldBytes(), 0u);

  Settle(page, 1000000);
  EXPECT_EQ(Show(kAlice, query).written, Served("text/html", kPage));
  const std::size_t held = answers.HeldBytes();
  EXPECT_GT(held, 0u);
  EXPECT_EQ(Show(kAlice, query).written, Served("text/html", kPage));
  EXPECT_EQ(answers.HeldBytes(), held) << "the second show found the first one's answer";
  // Another protocol is another answer.
  EXPECT_EQ(Show(kAlice, query, [](ViewRequest& r) { r.fake.variables["SERVER_PROTOCOL"] = "HTTP/1.0"; }).written,
            Served("text/html", kPage, true, "HTTP/1.0"));

  // The access check still runs first: bob gets nothing of alice's remembered page.
  const Outcome bob = Show(kBob, query);
  EXPECT_EQ(bob.error, 59);
  EXPECT_EQ(bob.written.find("Alice"), std::string::npos);

  // The same size rewritten, then replaced by a rename: each version is served as it is.
  const std::string rewritten = "<html><body>Alice's PAGE</body></html>";
  ASSERT_EQ(rewritten.size(), std::string(kPage).size());
  Write(page, rewritten);
  Settle(page, 1000000);
  EXPECT_EQ(Show(kAlice, query).written, Served("text/html", rewritten));
  Write(folder_ + "/next.htm", kPage);
  Settle(folder_ + "/next.htm", 1000000);
  std::filesystem::rename(folder_ + "/next.htm", page);
  EXPECT_EQ(Show(kAlice, query).written, Served("text/html", kPage));
  // Gone: the error page, whatever was remembered.
  std::filesystem::remove(page);
  EXPECT_TRUE(IsErrorPage(Show(kAlice, query), Text(151)));
}

// A remembered page whose name becomes a link, to the very file it was or to a secret beside the
// folder, is not answered from memory: the link is refused as it is without a remembered answer.
TEST_F(ShowAnswerMemoryTest, ARememberedPageSwappedForALinkIsRefused) {
  const std::string page = folder_ + "/page.htm";
  const std::string query = std::string("cmd=show&cp2lta3=") + kId + "/a_I1/page.htm";
  const std::string parent = std::filesystem::path(folder_).parent_path().string();
  Write(parent + "/secret.htm", kSecret);
  for (const std::string& target : {parent + "/moved.htm", parent + "/secret.htm"}) {
    SCOPED_TRACE(target);
    Write(page, kPage);
    EXPECT_EQ(Show(kAlice, query).written, Served("text/html", kPage));  // stamps it (once a minute)
    Settle(page, 1000000);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Show(kAlice, query).written, Served("text/html", kPage));
    ASSERT_GT(quodeck::extension::ShowAnswers().HeldBytes(), 0u);
    std::filesystem::rename(page, parent + "/moved.htm");
    std::filesystem::create_symlink(target, page);
    const Outcome swapped = Show(kAlice, query);
    EXPECT_EQ(swapped.written.find(kSecret), std::string::npos);
    EXPECT_EQ(swapped.written.find("Alice"), std::string::npos) << "served from memory through the link";
    EXPECT_TRUE(IsErrorPage(swapped, Text(437))) << swapped.written;
    std::filesystem::remove(page);
  }
}

TEST_F(ShowAnswerMemoryTest, AnEncipheredPageIsNeverRemembered) {
  const std::string id = "1414213562";
  const std::string folder = AddEncipheredConversion(id, Bytes(100));
  Settle(folder + "/page.htm", 1000000);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Show(kAlice, "cmd=show&cp2lta3=" + id + "/e_I4/page.htm").written, Served("text/html", kPage));
  }
  EXPECT_EQ(quodeck::extension::ShowAnswers().HeldBytes(), 0u);
}

}  // namespace
