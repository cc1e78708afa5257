#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/Log.h"
#include "directory/CExchangeAccess.h"
#include "directory/ConvertID.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/security/Token.h"
#include "platform/win32/Handle.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/ewsstub/EwsStub.h"
#include "tests/support/ewsstub/EwsThreadUser.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using quodeck::directory::CExchangeAccess;
using quodeck::directory::ExchangePropertyList;

// Custom properties: the property set as a settings file may write it (braces, upper case).
constexpr char kPropertySet[] = "{5A1F0C2A-3B4E-4F50-9A61-7C8D9E0FA1B2}";
constexpr char kPropertySetEws[] = "5a1f0c2a-3b4e-4f50-9a61-7c8d9e0fa1b2";

// An integer, a Boolean and a text property, all flagged, with the defaults as values.
ExchangePropertyList Declared() {
  return {{kPropertySet, 3, 1, "0", true}, {kPropertySet, 11, 2, "0", true}, {kPropertySet, 31, 3, "none", true}};
}
std::vector<std::string> ValuesOf(const ExchangePropertyList& list) {
  std::vector<std::string> values;
  for (const auto& p : list) values.push_back(p.Value);
  return values;
}

constexpr char kServicePassword[] = "Svc-Pa55word!";
constexpr char kOwnerPassword[] = "Jsm1th-Secret";
constexpr char kOwnerSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr char kOtherSid[] = "S-1-5-21-1004336348-1177238915-682003330-1002";
constexpr char kMailbox[] = "jsmith@quodeck.test";
constexpr char kOtherMailbox[] = "mdoe@quodeck.test";

using Impersonate = quodeck::test::EwsThreadUser;

class CExchangeAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.CaptureEvents();

    // The ids the viewer sends (OWA form), and the EWS ids they convert to.
    std::string owaItem = EncodeIdBase64({4, 0x10, 0x20, 0x30, 0x40, 5});
    std::string owaAtt = "BAAAAAAA";
    std::string owaBig = "BAEAAAAA";
    std::string owaHuge = "BAIAAAAA";
    std::string none;
    ASSERT_TRUE(ConvertID(owaItem, none, kMailbox, itemId_, 3));
    std::string item2 = owaItem;
    ASSERT_TRUE(ConvertID(item2, owaAtt, kMailbox, attId_, 3));
    item2 = owaItem;
    ASSERT_TRUE(ConvertID(item2, owaBig, kMailbox, bigId_, 3));
    item2 = owaItem;
    ASSERT_TRUE(ConvertID(item2, owaHuge, kMailbox, hugeId_, 3));

    quodeck::test::EwsMailbox owner;
    owner.ownerSid = kOwnerSid;
    owner.ownerAccount = "QUODECK\\jsmith";
    owner.ownerPassword = kOwnerPassword;
    owner.items.push_back({itemId_, "<CAF123@mail.quodeck.test>",
                           {{attId_, "Quarterly report.docx", "PK\x03\x04 report bytes"},
                            {bigId_, "big.bin", std::string(5000, 'x')},
                            {hugeId_, "huge.bin", std::string(300000, 'y')},
                            {"HOSTILE-1", "../../escape", "1"},
                            {"HOSTILE-2", "x.b/../../c", "2"},
                            {"HOSTILE-3", "y.sh;rm", "3"}}});
    quodeck::test::EwsMailbox other;
    other.ownerSid = kOtherSid;
    other.ownerAccount = "QUODECK\\mdoe";
    other.ownerPassword = "Md0e-Secret";
    other.items.push_back({"OTHER-ITEM", "", {}});
    owner.smtpAddress = kMailbox;
    other.smtpAddress = kOtherMailbox;
    other.delegateSids = {kOwnerSid};  // jsmith may open mdoe's mailbox, not the other way round
    stub_.AddMailbox(owner);
    stub_.AddMailbox(other);
    ASSERT_TRUE(stub_.Start());

    WritePasswordFile(0600);
    tree_.WritePlatformXml("<platform><ews><serviceAccount domain=\"QUODECK\" name=\"svc-ews\" "
                           "passwordFile=\"var/ews.password\"/><caFile>" +
                           stub_.CaFile().string() + "</caFile></ews></platform>");
  }

  void TearDown() override {
    stub_.Stop();
    // No password ever reaches a trace line or an event.
    for (const std::string& line : CapturedTexts()) {
      EXPECT_EQ(line.find(kServicePassword), std::string::npos) << line;
      EXPECT_EQ(line.find(kOwnerPassword), std::string::npos) << line;
    }
  }

  // Trace lines as "log:<text>" and events as "event<type>:<text>".
  std::vector<std::string> CapturedTexts() const {
    std::vector<std::string> texts;
    for (const std::string& line : capture_.Lines()) texts.push_back("log:" + line);
    for (const quodeck::test::CapturedEvent& e : capture_.Events())
      texts.push_back("event" + std::to_string(e.type) + ":" + e.text);
    return texts;
  }
  bool Captured(const std::string& text) const {
    for (const std::string& line : CapturedTexts()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  void WritePasswordFile(mode_t mode) {
    fs::path file = tree_.Root() / "var" / "ews.password";
    {
      std::ofstream out(file, std::ios::trunc);
      out << kServicePassword << "\n";
    }
    ::chmod(file.c_str(), mode);
  }

  HRESULT InitAsThreadUser(CExchangeAccess& access) {
    return access.Initialize(2, 2, stub_.Url(), kMailbox, nullptr, nullptr, nullptr);
  }

  // The error text of an initialisation that the configuration refuses.
  std::string ConfigurationRefusal() {
    CExchangeAccess access;
    EXPECT_EQ(InitAsThreadUser(access), E_FAIL);
    EXPECT_EQ(access.ReturnCode(), EWSACCESS_CONFIGURATION);
    std::string error;
    DWORD number = 0;
    access.GetErrorInfo(error, number);
    return error;
  }

  quodeck::test::LogCapture capture_;
  quodeck::test::ComponentTree tree_;
  quodeck::test::EwsStub stub_{"QUODECK\\svc-ews", kServicePassword, tree_.Root() / "stub"};
  std::string itemId_, attId_, bigId_, hugeId_;
};

TEST_F(CExchangeAccessTest, OwnerGetsMessageInfoAndAttachmentThroughImpersonation) {
  Impersonate as("jsmith", kOwnerSid);
  CExchangeAccess access;
  ASSERT_EQ(InitAsThreadUser(access), S_OK);
  std::string messageId, fileName;
  ASSERT_EQ(access.GetMessgageInfo(itemId_, attId_, messageId, fileName), S_OK);
  EXPECT_EQ(messageId, "<CAF123@mail.quodeck.test>");
  EXPECT_EQ(fileName, "Quarterly report.docx");

  const fs::path base = tree_.Root() / "var" / "123_2_4_1033_I1";
  LONG size = -1;
  std::string text;
  ASSERT_EQ(access.DownloadAttachment(attId_, base.string(), 2048 * 1024, &size, text), S_OK);
  EXPECT_EQ(size, 17);
  EXPECT_EQ(text, "Quarterly report.docx");
  EXPECT_EQ(quodeck::test::ReadFileText(base.string() + ".docx"), std::string("PK\x03\x04 report bytes"));
  EXPECT_TRUE(Captured("DownloadAttachment ID:" + attId_));

  // The service account authenticated and named the thread's user by SID.
  std::vector<quodeck::test::EwsRequestRecord> seen = stub_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.basicUser, "QUODECK\\svc-ews");
    EXPECT_EQ(r.impersonatedSid, kOwnerSid);
    EXPECT_EQ(r.serverVersion, "Exchange2010");
    EXPECT_EQ(r.responseCode, "NoError");
  }
  EXPECT_EQ(seen[0].operation, "GetItem");
  EXPECT_EQ(seen[1].operation, "GetAttachment");
}

TEST_F(CExchangeAccessTest, AnotherUserIsRefusedWithTheErrorText) {
  Impersonate as("mdoe", kOtherSid);
  CExchangeAccess access;
  ASSERT_EQ(InitAsThreadUser(access), S_OK);
  std::string messageId = "keep", fileName = "keep";
  EXPECT_EQ(access.GetMessgageInfo(itemId_, attId_, messageId, fileName), E_FAIL);
  EXPECT_EQ(messageId, "keep");
  EXPECT_EQ(fileName, "keep");
  EXPECT_TRUE(Captured("GetMessgageInfo returned ERROR NO: 8"));

  const fs::path base = tree_.Root() / "var" / "denied";
  LONG size = -1;
  std::string text;
  EXPECT_EQ(access.DownloadAttachment(attId_, base.string(), 0, &size, text), E_FAIL);
  EXPECT_FALSE(fs::exists(base.string() + ".docx"));
  std::string error = "Quodeck failed: ";
  DWORD number = 0;
  ASSERT_EQ(access.GetErrorInfo(error, number), S_OK);
  EXPECT_EQ(number, static_cast<DWORD>(EWSACCESS_EWS_ERROR));
  EXPECT_EQ(error.rfind("Quodeck failed: GetAttachment failed: ErrorAccessDenied", 0), 0u) << error;
}

TEST_F(CExchangeAccessTest, OversizeAttachmentIsRefusedButReportsItsSize) {
  Impersonate as("jsmith", kOwnerSid);
  CExchangeAccess access;
  ASSERT_EQ(InitAsThreadUser(access), S_OK);
  const fs::path base = tree_.Root() / "var" / "big";
  LONG size = 0;
  std::string text;
  // Exactly at the maximum is accepted; one byte less refuses it.
  EXPECT_EQ(access.DownloadAttachment(bigId_, base.string(), 5000, &size, text), S_OK);
  EXPECT_EQ(size, 5000);
  fs::remove(base.string() + ".bin");
  EXPECT_EQ(access.DownloadAttachment(bigId_, base.string(), 4999, &size, text), E_FAIL);
  EXPECT_EQ(size, 5000);
  EXPECT_FALSE(fs::exists(base.string() + ".bin"));
  std::string error;
  DWORD number = 0;
  access.GetErrorInfo(error, number);
  EXPECT_EQ(number, static_cast<DWORD>(EWSACCESS_TOO_LARGE));

  // A transfer far beyond the maximum is cut while it is received.
  EXPECT_EQ(access.DownloadAttachment(hugeId_, base.string(), 1000, &size, text), E_FAIL);
  EXPECT_GT(size, 1000);
  EXPECT_FALSE(fs::exists(base.string() + ".bin"));
  for (const fs::directory_entry& e : fs::directory_iterator(tree_.Root() / "var"))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

TEST_F(CExchangeAccessTest, ExplicitCredentialsOnConnectionZero) {
  CExchangeAccess access;
  ASSERT_EQ(access.Initialize(1, 0, stub_.Url(), kMailbox, "jsmith", kOwnerPassword, "QUODECK"), S_OK);
  std::string messageId, fileName;
  ASSERT_EQ(access.GetMessgageInfo(itemId_, "", messageId, fileName), S_OK);
  EXPECT_EQ(messageId, "<CAF123@mail.quodeck.test>");
  EXPECT_EQ(fileName, "");
  std::vector<quodeck::test::EwsRequestRecord> seen = stub_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].basicUser, "QUODECK\\jsmith");
  EXPECT_EQ(seen[0].impersonatedSid, "");
  EXPECT_EQ(seen[0].serverVersion, "Exchange2007_SP1");

  // A wrong password is answered 401, which becomes the error text.
  CExchangeAccess wrong;
  ASSERT_EQ(wrong.Initialize(2, 0, stub_.Url(), kMailbox, "jsmith", "not-it", "QUODECK"), S_OK);
  EXPECT_EQ(wrong.GetMessgageInfo(itemId_, "", messageId, fileName), E_FAIL);
  std::string error;
  DWORD number = 0;
  ASSERT_EQ(wrong.GetErrorInfo(error, number), S_OK);
  EXPECT_EQ(number, static_cast<DWORD>(EWSACCESS_HTTP_STATUS));
  EXPECT_NE(error.find("HTTP status 401"), std::string::npos) << error;

  // Missing explicit credentials are refused at initialisation.
  CExchangeAccess missing;
  EXPECT_EQ(missing.Initialize(2, 0, stub_.Url(), kMailbox, "jsmith", nullptr, "QUODECK"), E_FAIL);
  EXPECT_EQ(missing.ReturnCode(), EWSACCESS_BAD_ARGUMENT);
}

TEST_F(CExchangeAccessTest, InitializeRefusals) {
  struct Case {
    const char* what;
    std::string url;
    LONG rc;
  };
  // Not impersonating: connection 2 has no user to present.
  {
    CExchangeAccess access;
    EXPECT_EQ(InitAsThreadUser(access), E_FAIL);
    EXPECT_EQ(access.ReturnCode(), EWSACCESS_NO_THREAD_USER);
    EXPECT_TRUE(Captured("event1:Initialize ExchangeAccess Initialize returned a failure code " + stub_.Url() + " RC: 4"));
  }
  Impersonate as("jsmith", kOwnerSid);
  {
    CExchangeAccess access;
    EXPECT_EQ(access.Initialize(2, 2, "http://127.0.0.1:1/EWS/Exchange.asmx", kMailbox, nullptr, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(access.ReturnCode(), EWSACCESS_BAD_URL);
    EXPECT_EQ(access.Initialize(2, 1, stub_.Url(), kMailbox, nullptr, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(access.ReturnCode(), EWSACCESS_BAD_ARGUMENT);
  }
  // A password file others may read is refused.
  WritePasswordFile(0640);
  const std::string error = ConfigurationRefusal();
  EXPECT_NE(error.find("mode 0600"), std::string::npos) << error;
  WritePasswordFile(0600);
  // No <ews> element.
  tree_.WritePlatformXml("<platform/>");
  {
    CExchangeAccess access;
    EXPECT_EQ(InitAsThreadUser(access), E_FAIL);
    EXPECT_EQ(access.ReturnCode(), EWSACCESS_CONFIGURATION);
  }
  // A certificate nobody told the client to trust fails the TLS check.
  tree_.WritePlatformXml("<platform><ews><serviceAccount domain=\"QUODECK\" name=\"svc-ews\" "
                         "passwordFile=\"var/ews.password\"/></ews></platform>");
  {
    CExchangeAccess access;
    ASSERT_EQ(InitAsThreadUser(access), S_OK);
    std::string messageId, fileName;
    EXPECT_EQ(access.GetMessgageInfo(itemId_, "", messageId, fileName), E_FAIL);
    std::string error;
    DWORD number = 0;
    access.GetErrorInfo(error, number);
    EXPECT_EQ(number, static_cast<DWORD>(EWSACCESS_TRANSPORT));
    EXPECT_TRUE(stub_.Requests().empty());
  }
}

TEST_F(CExchangeAccessTest, APasswordFilePlantedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  ASSERT_EQ(::chown((tree_.Root() / "var" / "ews.password").c_str(), 65534, 65534), 0);  // nobody
  Impersonate as("jsmith", kOwnerSid);
  const std::string error = ConfigurationRefusal();
  EXPECT_NE(error.find("is not private"), std::string::npos) << error;
  EXPECT_EQ(error.find(kServicePassword), std::string::npos);
}

TEST_F(CExchangeAccessTest, WithoutAComponent) {
  CExchangeAccess access;
  std::string text = "previous";
  DWORD number = 77;
  EXPECT_EQ(access.GetErrorInfo(text, number), S_OK);
  EXPECT_EQ(text, "Null pointer found for ZbExchangeAccess  ");
  EXPECT_EQ(number, 77u);
  std::string a, b;
  LONG size = 0;
  EXPECT_EQ(access.GetMessgageInfo("x", "y", a, b), E_POINTER);
  EXPECT_EQ(access.DownloadAttachment("x", "/tmp/x", 1, &size, a), E_POINTER);
  quodeck::directory::ExchangePropertyList properties{{kPropertySet, 31, 1, "v", true}};
  EXPECT_EQ(access.GetCustomProperties(properties), E_POINTER);
  EXPECT_EQ(access.SetCustomProperties(properties), E_POINTER);
  EXPECT_TRUE(Captured("GetCustomProperties called but has a NULL POINTER to EWS"));
  EXPECT_TRUE(Captured("SetCustomProperties called but has a NULL POINTER to EWS"));

  // A class that cannot be created: its HRESULT comes back unchanged, with no trace or event.
  ASSERT_EQ(platform::registry::UnregisterClassId(CLSID_ZbExchangeAccess), 0u);
  capture_.Clear();
  EXPECT_EQ(access.Initialize(2, 0, stub_.Url(), kMailbox, "jsmith", kOwnerPassword, "QUODECK"), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(access.GetMessgageInfo("x", "y", a, b), E_POINTER);
  EXPECT_TRUE(CapturedTexts().empty());
}

// The server's file name never chooses where the file goes: only a plain extension is taken.
TEST_F(CExchangeAccessTest, AttachmentNameOnlyGivesAPlainExtension) {
  Impersonate as("jsmith", kOwnerSid);
  CExchangeAccess access;
  ASSERT_EQ(InitAsThreadUser(access), S_OK);
  const fs::path folder = tree_.Root() / "var" / "dl";
  fs::create_directories(folder);
  int n = 0;
  for (const char* id : {"HOSTILE-1", "HOSTILE-2", "HOSTILE-3"}) {
    const fs::path base = folder / ("f" + std::to_string(++n));
    LONG size = 0;
    std::string text;
    ASSERT_EQ(access.DownloadAttachment(id, base.string(), 0, &size, text), S_OK) << id;
    EXPECT_EQ(quodeck::test::ReadFileText(base), std::to_string(n)) << id;
  }
  std::size_t files = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(tree_.Root())) {
    if (e.is_regular_file() && e.path().parent_path() == folder) ++files;
    EXPECT_NE(e.path().filename(), "escape");
  }
  EXPECT_EQ(files, 3u);
}

TEST_F(CExchangeAccessTest, MissingFileNameLeavesTheCallersText) {
  Impersonate as("jsmith", kOwnerSid);
  CExchangeAccess access;
  ASSERT_EQ(InitAsThreadUser(access), S_OK);
  std::string messageId, fileName = "from the browser.pdf";
  ASSERT_EQ(access.GetMessgageInfo(itemId_, "NOT-AN-ATTACHMENT-OF-IT", messageId, fileName), S_OK);
  EXPECT_EQ(fileName, "from the browser.pdf");
}

// Custom properties live on the root folder of the user's own mailbox; one never written
// reads as absent and keeps the caller's value.
TEST_F(CExchangeAccessTest, CustomPropertiesOnTheOwnRootFolder) {
  Impersonate as("jsmith", kOwnerSid);
  CExchangeAccess access;
  ASSERT_EQ(access.Initialize(2, stub_.Url(), nullptr), S_OK);

  ExchangePropertyList read = Declared();
  read.push_back({kPropertySet, 31, 4, "not asked", false});
  ASSERT_EQ(access.GetCustomProperties(read), S_OK);
  EXPECT_EQ(ValuesOf(read), (std::vector<std::string>{"0", "0", "none"}));  // the unflagged record is dropped

  ExchangePropertyList write = Declared();
  write[0].Value = "-42";
  write[1].Value = "1";
  write[2].Value = "x </a> & <b>\xC3\xAB";
  write.push_back({kPropertySet, 31, 4, "not written", false});
  ASSERT_EQ(access.SetCustomProperties(write), S_OK);
  EXPECT_EQ(stub_.FolderProperty(kOwnerSid, kPropertySetEws, 1, "Integer"), "-42");
  EXPECT_EQ(stub_.FolderProperty(kOwnerSid, kPropertySetEws, 2, "Boolean"), "true");
  EXPECT_EQ(stub_.FolderProperty(kOwnerSid, kPropertySetEws, 4, "String"), std::nullopt);

  // Naming the own mailbox is the same folder.
  CExchangeAccess named;
  ASSERT_EQ(named.Initialize(2, stub_.Url(), kMailbox), S_OK);
  read = Declared();
  ASSERT_EQ(named.GetCustomProperties(read), S_OK);
  EXPECT_EQ(ValuesOf(read), (std::vector<std::string>{"-42", "true", "x </a> & <b>\xC3\xAB"}));

  // Nothing flagged: no request at all.
  const std::size_t requests = stub_.Requests().size();
  write = Declared();
  for (auto& p : write) p.Updated = false;
  EXPECT_EQ(access.SetCustomProperties(write), S_FALSE);
  EXPECT_EQ(stub_.Requests().size(), requests);
  EXPECT_TRUE(Captured("SetCustomProperties got a vector with all properties set to bUpdated = FALSE"));
  for (const auto& r : stub_.Requests()) {
    EXPECT_EQ(r.impersonatedSid, kOwnerSid);
    EXPECT_EQ(r.responseCode, "NoError");
  }
}

// Another user's mailbox: only where Exchange grants access.
TEST_F(CExchangeAccessTest, CustomPropertiesOfAnotherMailbox) {
  {
    Impersonate as("jsmith", kOwnerSid);
    CExchangeAccess granted;
    ASSERT_EQ(granted.Initialize(2, stub_.Url(), kOtherMailbox), S_OK);
    ExchangePropertyList write = Declared();
    write[2].Value = "set by a delegate";
    ASSERT_EQ(granted.SetCustomProperties(write), S_OK);
    EXPECT_EQ(stub_.FolderProperty(kOtherSid, kPropertySetEws, 3, "String"), "set by a delegate");
    EXPECT_EQ(stub_.FolderProperty(kOwnerSid, kPropertySetEws, 3, "String"), std::nullopt);
  }
  Impersonate as("mdoe", kOtherSid);
  for (const char* mailbox : {kMailbox, "nobody@quodeck.test"}) {
    CExchangeAccess refused;
    ASSERT_EQ(refused.Initialize(2, stub_.Url(), mailbox), S_OK);
    ExchangePropertyList read = Declared();
    EXPECT_EQ(refused.GetCustomProperties(read), E_FAIL) << mailbox;
    EXPECT_EQ(ValuesOf(read), (std::vector<std::string>{"0", "0", "none"}));
    EXPECT_EQ(refused.SetCustomProperties(Declared()), E_FAIL) << mailbox;
    std::string error;
    DWORD number = 0;
    refused.GetErrorInfo(error, number);
    EXPECT_EQ(number, static_cast<DWORD>(EWSACCESS_EWS_ERROR));
    EXPECT_NE(error.find(std::string(mailbox) == kMailbox ? "ErrorAccessDenied" : "ErrorNonExistentMailbox"),
              std::string::npos)
        << error;
  }
  EXPECT_TRUE(Captured("GetCustomProperties failed GetFolder failed: ErrorAccessDenied"));
  EXPECT_TRUE(Captured("SetCustomProperties failed UpdateFolder failed: ErrorNonExistentMailbox"));
  // The user's own folder is untouched.
  EXPECT_EQ(stub_.FolderProperty(kOwnerSid, kPropertySetEws, 3, "String"), std::nullopt);
}

// A property the component cannot name or a value its type cannot hold fails the whole call:
// a read changes no value, a write writes nothing.
TEST_F(CExchangeAccessTest, CustomPropertiesWithBadRecords) {
  Impersonate as("jsmith", kOwnerSid);
  CExchangeAccess access;
  ASSERT_EQ(access.Initialize(2, stub_.Url(), nullptr), S_OK);
  ExchangePropertyList seed = Declared();
  seed[2].Value = "stored";
  ASSERT_EQ(access.SetCustomProperties(seed), S_OK);

  struct Case {
    const char* name;
    quodeck::directory::ExchangeProperty bad;
  };
  const Case cases[] = {
      {"type 5", {kPropertySet, 5, 9, "1", true}},
      {"no GUID", {"not-a-guid", 31, 9, "x", true}},
      {"GUID too long", {std::string(kPropertySet) + "0", 31, 9, "x", true}},
  };
  for (const Case& c : cases) {
    ExchangePropertyList read = Declared();
    read.push_back(c.bad);
    EXPECT_EQ(access.GetCustomProperties(read), E_FAIL) << c.name;
    EXPECT_EQ(read[2].Value, "none") << c.name;
    EXPECT_EQ(access.SetCustomProperties(read), E_FAIL) << c.name;
  }
  EXPECT_TRUE(Captured("GetCustomProperties encountered some errors GetCustomProperties: property 3"));
  // Values the type cannot hold.
  for (auto [type, value] : {std::pair{3, "seven"}, std::pair{3, "4294967296"}, std::pair{3, ""}, std::pair{11, "yes"}}) {
    ExchangePropertyList write{{kPropertySet, type, 7, value, true}};
    EXPECT_EQ(access.SetCustomProperties(write), E_FAIL) << type << " " << value;
  }
  EXPECT_TRUE(Captured("SetCustomProperties failed SetCustomProperties: property 0 has a value its type"));
  EXPECT_EQ(stub_.FolderProperty(kOwnerSid, kPropertySetEws, 7, "Integer"), std::nullopt);
  EXPECT_EQ(stub_.FolderProperty(kOwnerSid, kPropertySetEws, 3, "String"), "stored");
}

}  // namespace
