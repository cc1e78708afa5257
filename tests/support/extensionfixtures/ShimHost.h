// An extension object made in the test's own process and served by isapi-host over loopback
// HTTP through the extension shim (tests/support/extensionshim), so that a test both drives it
// as a browser does (every answer and completion counted by the host, the host's manual clock)
// and reaches the object itself (its queues, its map of commands, a failed start step).
//
// The tree: the settings fixture (criterion 1 links settings set 2, whose engine 4 takes "txt"),
// page numbers on, the sample directory served by slapd, the share "\\store\docs" (open to alice
// only) over the folder share_, optionally the EWS stub with alice's mailbox (one item with the
// attachment kExchangeName) and the HTTP origin (origin_), and the test handler library beside
// the script a view names (the extension runs it unless the test gives a dispatch of its own). Every request logs on as
// alice, or as bob when its Basic user name is "bob" (Headers()).
#pragma once

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abi/ICacheComponent.h"
#include "abi/IExchangeAccess.h"
#include "abi/IHTTPCommunication.h"
#include "common/EventWriter.h"
#include "common/LogControl.h"
#include "common/TextHelpers.h"
#include "directory/ConvertID.h"
#include "extension/pipeline/CQuodeckExtension.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "host/auth/BasicLogin.h"
#include "platform/config/PlatformConfig.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/security/Sid.h"
#include "platform/security/Token.h"
#include "platform/win32/Handle.h"
#include "platform/win32/Process.h"
#include "tests/extension/QueryValue.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/ewsstub/EwsStub.h"
#include "tests/support/extensionshim/ExtensionShim.h"
#include "tests/support/host/HostFixture.h"
#include "tests/support/host/HttpProbe.h"
#include "tests/support/httporigin/HttpOrigin.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/slapd/SampleDirectory.h"
#include "tests/support/slapd/SlapdServer.h"
#include "tests/support/swsettings/SettingsTree.h"
#include "tests/support/swsettings/SingletonTree.h"
#include "tests/support/testhandler/TestHandlerControl.h"

namespace quodeck::test {

inline constexpr const char* kShareName = "\\\\store\\docs";

// The view of a share document as the viewer asks for it ("file:" before the share path); a
// ".log" document as a rich conversion (the slow queue).
inline std::string ShareView(const std::string& name) {
  return "/X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=unc&fn=" + B64(name) + "&URL=" +
         B64("file:" + std::string(kShareName) + "\\" + name) + (name.ends_with(".log") ? "&1tig62=2" : "");
}
// The view of a web document `name` at `url`.
inline std::string WebView(const std::string& name, const std::string& url) {
  return "/X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=wss&fn=" + B64(name) + "&URL=" + B64(url);
}
// The headers a browser of `user` ("alice", "bob") sends with a view.
inline std::vector<std::string> Headers(const std::string& user = "alice") {
  return {"User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0", "ZB_CRITERIA: 1",
          "Authorization: Basic " + B64(user + ":x")};
}

// The sources of a ShimHostTest tree besides the share.
struct ShimSources {
  bool exchange = false;  // the EWS stub with alice's mailbox
  bool web = false;       // the HTTP origin (origin_, http on 127.0.0.1)
};

// alice's or bob's token by the Basic user name; no credentials: alice.
class SampleUserLogin final : public ::host::auth::BasicLogin {
 public:
  SampleUserLogin() {
    alice_ = Make(sample::kAlice);
    bob_ = Make(sample::kBob);
  }
  ~SampleUserLogin() override {
    CloseHandle(alice_);
    CloseHandle(bob_);
  }
  ::host::auth::LoginResult Authenticate(const ::host::config::AuthRule*, const std::string* authorization) override {
    std::string user;
    if (authorization != nullptr && authorization->rfind("Basic ", 0) == 0) {
      user = authorization->substr(6);
      Decode64(user);
      user = user.substr(0, user.find(':'));
    }
    const bool bob = user == sample::kBob.sam;
    ::host::auth::LoginResult result;
    result.kind = ::host::auth::LoginResult::Kind::Accepted;
    result.token = bob ? bob_ : alice_;
    result.logonUser = std::string(sample::kDomain) + "\\" + (bob ? sample::kBob.sam : sample::kAlice.sam);
    result.authType = "Basic";
    return result;
  }

 private:
  static HANDLE Make(const sample::User& user) {
    platform::security::TokenInfo info;
    info.user = user.sam;
    info.domain = sample::kDomain;
    EXPECT_TRUE(platform::security::Sid::Parse(user.sid, info.userSid));
    return platform::security::CreateToken(info);
  }
  HANDLE alice_ = nullptr;
  HANDLE bob_ = nullptr;
};

class ShimHostTest : public ::testing::Test {
 protected:
  static constexpr const char* kShare = kShareName;
  static constexpr const char* kExchangeAttachment = "BAAAAAAA";  // OWA attachment id
  static constexpr const char* kExchangeName = "Report.txt";

  // The tree with `generalItems` ("<ITEM ID=... />") after the fixture's general settings (a
  // later item wins over an earlier one of the same id), with the `sources` started.
  void SetUpTree(const std::string& generalItems, ShimSources sources = {}) {
    ASSERT_TRUE(slapd_.Start()) << slapd_.Error();
    // The share's server and the origin are sources this OWA server allows (the attribute's
    // values are replaced whole).
    const std::string vd = std::string("CN=") + sample::kLastOwaVd + "," + sample::HttpContainerDn(sample::kOwaServer);
    std::string allow = "dn: " + vd + "\nchangetype: modify\nreplace: msExchOWARemoteDocumentsAllowedServers\n";
    for (const std::string server : {"store", "127.0.0.1"}) {
      allow +=
          "msExchOWARemoteDocumentsAllowedServers: S:" + std::to_string(server.size()) + ":" + server + ":" + vd + "\n";
    }
    ASSERT_TRUE(slapd_.AddLdif(allow + "-\n\n")) << slapd_.Error();
    share_ = tree_.Root() / "share-docs";
    std::filesystem::create_directories(share_);
    std::string platform =
        "<platform><kerberos realm='QUODECK.TEST' domain='QUODECK'/><computer hostName='MAIL01' "
        "fullName='mail01.quodeck.test'/><shares><share name='" +
        std::string(kShare) + "' root='" + share_.string() + "'><allow user='QUODECK\\alice'/></share></shares>";
    std::string items = "<ITEM ID=\"59\" DESCR=\"page numbers\" VALUE=\"1\"/>" + generalItems;
    if (sources.exchange) {
      ASSERT_NO_FATAL_FAILURE(StartExchange());
      platform += "<ews><serviceAccount domain='QUODECK' name='svc-ews' passwordFile='var/ews.password'/><caFile>" +
                  ews_->CaFile().string() + "</caFile></ews>";
      items += "<ITEM ID=\"38\" DESCR=\"EWS URL\" VALUE=\"" + ews_->Url() + "\"/>";
      tree_.WriteFile("var/ews.password", std::string(kEwsPassword) + "\n", 0600);
      platform::registry::RegisterClassId(CLSID_ZbExchangeAccess, ExchangeComponentPath(), "QdCreateInstance");
    }
    if (sources.web) {
      origin_ = std::make_unique<HttpOrigin>(tree_.Root() / "origin");
      ASSERT_TRUE(origin_->Start());
      platform += "<httpDownload><caFile>" + origin_->CaFile().string() +
                  "</caFile><connectTimeout>5</connectTimeout><timeout>60</timeout></httpDownload>";
      platform::registry::RegisterClassId(CLSID_HTTPCommunication, HTTPDownloadComponentPath(), "QdCreateInstance");
    }
    tree_.WriteFile("platform.xml", platform + "</platform>");
    ASSERT_TRUE(slapd_.WriteDirectoryConfig(tree_.Root())) << slapd_.Error();
    platform::config::Reload();
    platform::registry::RegisterClassId(CLSID_ZBCache, CacheComponentPath(), "QdCreateInstance");
    std::string text = SettingsTree::FixtureText("SWSettings.xml");
    const std::string end = "</GENERALSETTINGS>";
    text.insert(text.find(end), items);
    WriteSingletonTree(tree_, text);
    // The folder the host maps the extension's URLs to: the script a view names, and the test
    // handler library it names, live there.
    scripts_ = tree_.QuodeckBin();
    PlaceTestHandler(scripts_);
    handler_.emplace(scripts_);
  }

  // The EWS stub with alice's mailbox: one item (exchangeItem_, as OWA names it) holding the
  // attachment kExchangeName.
  void StartExchange() {
    ews_ = std::make_unique<EwsStub>("QUODECK\\svc-ews", kEwsPassword, tree_.Root() / "ews");
    exchangeItem_ = EncodeIdBase64({4, 0x10, 0x20, 0x30, 0x40, 5});
    std::string item = exchangeItem_, none, itemId, attachmentId;
    std::string attachment = kExchangeAttachment;
    // The ids name the mailbox as the extension does: its GUID, lower case, without braces.
    std::string guid = sample::kAlice.MailboxGuid().substr(1, 36);
    for (char& c : guid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(ConvertID(item, none, guid, itemId, 3));
    item = exchangeItem_;
    ASSERT_TRUE(ConvertID(item, attachment, guid, attachmentId, 3));
    EwsMailbox mailbox;
    mailbox.ownerSid = sample::kAlice.sid;
    mailbox.ownerAccount = "QUODECK\\alice";
    mailbox.ownerPassword = "unused";
    mailbox.items.push_back(
        {itemId, "<restart-1@mail.quodeck.test>", {{attachmentId, kExchangeName, "exchange document\n"}}});
    ews_->AddMailbox(mailbox);
    ASSERT_TRUE(ews_->Start());
  }

  // A new extension object (the counters of this test process), `prepare`d before the host
  // starts it, served on a new host.
  void StartServing(const std::function<void(extension::CQuodeckExtension&)>& prepare = {}) {
    extension_.emplace("Quodeck_Performance_shim_" + std::to_string(GetCurrentProcessId()));
    if (prepare) prepare(*extension_);
    ASSERT_TRUE(ExtensionShim::Attach(*extension_));
    ::host::isapi::HostModules modules;
    modules.makeLogin = [](std::shared_ptr<const ::host::config::HostConfig>, std::string&) {
      return std::unique_ptr<::host::auth::BasicLogin>(new SampleUserLogin());
    };
    host_.emplace();
    std::string error;
    // Every browser of a load test comes from the one loopback address: it may hold every place.
    ASSERT_TRUE(host_->Start("<extensions><extension folder='/X-Quodeck' path='" + ExtensionShim::Library().string() +
                                 "' root='" + scripts_.string() +
                                 "'/></extensions><limits workerThreads='16' maxConnectionsPerAddress='1024'/>"
                                 "<testing clock='manual'/>",
                             error, std::move(modules)))
        << error;
    // The start leaves the read of the OWA configuration to a thread of its own: it has ended
    // before the first view.
    if (extension_->Settings() != nullptr) {
      ASSERT_TRUE(extension_->Settings()->NudgeOWAReaderAndWait(std::chrono::seconds(60)));
    }
  }

  // Stops the host (its TerminateExtension stops the object); the object stays for the checks.
  void StopServing() {
    if (host_) host_->Stop();
    ExtensionShim::Detach();
  }

  void TearDown() override {
    if (handler_) handler_->Release();  // a held request must not hold the host's stop up
    StopServing();
    host_.reset();
    extension_.reset();
    ReleaseGeneralSettings();
    if (ews_) ews_->Stop();
    if (origin_) origin_->Stop();
    slapd_.Stop();
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    SetModulePathResolver(nullptr);
    quodeck::InstallEventWriter(nullptr);
  }

  // Writes a document of the share; its share path.
  std::string AddDocument(const std::string& name, const std::string& content = "document text") {
    std::ofstream(share_ / name) << content;
    return std::string(kShare) + "\\" + name;
  }

  // The view of alice's Exchange attachment.
  std::string ExchangeView() const {
    std::string item;
    for (const char c : exchangeItem_) {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        item += c;
      } else {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
        item += escaped;
      }
    }
    return "/X-Quodeck/Quodeck.srf?cmd=viewattachment&tt=att&mid=" + item + "&aid=" + kExchangeAttachment +
           "&fn=" + B64(kExchangeName);
  }
  // Moves the host's process clock `ms` ahead.
  void AdvanceClock(long long ms) {
    host::CurlClient client;
    EXPECT_EQ(client.Get(host_->Port(), "/__isapi-host/clock?advance=" + std::to_string(ms)).status, 200);
  }

  extension::CQuodeckExtension& Extension() { return *extension_; }
  std::uint16_t Port() const { return host_->Port(); }

  InstallTree tree_;
  SlapdServer slapd_;
  platform::eventlog::ScopedRecordingSink events_;
  std::filesystem::path share_;
  std::filesystem::path scripts_;
  std::optional<extension::CQuodeckExtension> extension_;
  std::optional<host::HostFixture> host_;
  std::optional<TestHandlerControl> handler_;
  std::unique_ptr<EwsStub> ews_;
  std::unique_ptr<HttpOrigin> origin_;
  std::string exchangeItem_;

 private:
  static constexpr const char* kEwsPassword = "Svc-Ews-Pa55";
};

}  // namespace quodeck::test
