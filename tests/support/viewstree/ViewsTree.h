// The e2e fixture of view requests: the built QuodeckISAPI.so on a fixture install tree, served by
// isapi-host (in this process, the manual testing clock on) with the test handler library beside
// it, and every source a view fetches from, each started on loopback:
//   - slapd with the sample directory (tests/support/slapd): alice, bob and dave log in with
//     Basic credentials checked against it (their passwords kAlicePassword, kBobPassword,
//     kDavePassword); dave reads in alice's language, bob in another;
//   - the EWS stub (tests/support/ewsstub): alice's mailbox with one item and attachments;
//   - the HTTP origin (tests/support/httporigin): the web documents;
//   - a local share "\\store\docs" (platform.xml <shares>) open to alice only (ViewsTreeOptions);
//   - with ViewsTreeOptions::sampleShare, the default tree's sample share "\\quodeck\samples"
//     holding a copy of its documents as the build installed them (<build>/install/samples: the
//     text, HTML and picture of deploy/default/samples and the office documents and PDF the
//     build made from deploy/samples), open to the same users;
//   - 127.0.0.2 as the one trusted front end (it may speak for another user);
//   - the site root's pages below "/owa" behind the same Basic login as the extension's folder;
//   - below kTokenlessFolder, logins without the user's token (the web server gives none);
//   - the host's rules of the installed tree: the show-file path and "zbmo/*.html" rewritten to
//     the extension, kFolder + "/images/" the module folder's "vdir/images/"
//     (<root>/Quodeck/vdir/images, the client files as installed).
// With ViewsTreeOptions::handler kProduct the built handler library Quodeck.so and its engines
// take the test handler's place (Handler() then steers nothing); with realEngines as well, the
// general and PDF engines the build installed convert as engines 0 and 2, as in the default tree.
// Start() builds and starts it all, once per test binary; Stop() takes it down in the host's
// order. Tests reach the host with Get(), the handler through Handler().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ewsstub/EwsStub.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/host/HostFixture.h"
#include "tests/support/host/HttpProbe.h"
#include "tests/support/httporigin/HttpOrigin.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/slapd/SlapdServer.h"
#include "tests/support/testhandler/TestHandlerControl.h"

namespace quodeck::test::e2e {

inline constexpr const char* kAlicePassword = "Alice-View-1";
inline constexpr const char* kBobPassword = "Bob-View-2";
inline constexpr const char* kDavePassword = "Dave-View-3";
inline constexpr const char* kShare = "\\\\store\\docs";
inline constexpr const char* kSampleShare = "\\\\quodeck\\samples";  // ViewsTreeOptions::sampleShare
inline constexpr const char* kFolder = "/X-Quodeck";  // the extension's virtual folder
// Below this folder of the extension the host logs users on but hands the extension no token.
inline constexpr const char* kTokenlessFolder = "/X-Quodeck/notoken";
// alice's mailbox: one item (ExchangeItem(), OWA form) with three attachments of this content.
inline constexpr const char* kExchangeAttachment = "BAAAAAAA";  // OWA attachment id
inline constexpr const char* kExchangeName = "Report.txt";
inline constexpr const char* kExchangeSecondAttachment = "BAEAAAAA";
inline constexpr const char* kExchangeSecondName = "Later.txt";
inline constexpr const char* kExchangeThirdAttachment = "BAIAAAAA";
inline constexpr const char* kExchangeThirdName = "Forwarded.txt";
inline constexpr const char* kExchangeContent = "exchange document\n";

// The product's conversion engines in the tree of the real handler (ViewsTreeOptions::handler):
// in settings set 2, which the criterion "ZB_CRITERIA: 1" selects,
//   engine 0  the text engine (components/engines/text): kTextExtensions
//   engine 3  the scripted engine (tests/support/scriptedengine), loaded in-process from its
//             build path (steer it with quodeck::test::ScriptedEngine): kScriptedExtension
//   engine 6  the text engine as the fallback engine
// and the set's virtual folder is kFolder's.
inline constexpr const char* kTextExtensions = "txt;htm;html;png;jpg;jpeg;gif;";
inline constexpr const char* kScriptedExtension = "qdp";
// With ViewsTreeOptions::realEngines, in the same set:
//   engine 0  the general engine (QuodeckGeneral.so of <build>/install/Quodeck/Engine, its office
//             helper beside it; its user profiles under the tree's var/engines/office):
//             kGeneralExtensions
//   engine 2  the PDF engine (QuodeckPdf.so there, its PDF helper beside it): "pdf"
// registered by these class ids, the ones the default tree's registry names.
inline constexpr const char* kGeneralEngineClassId = "{8E3B6D14-0F52-4C97-A1E8-3D5C7B92F046}";
inline constexpr const char* kGeneralEngineLibrary = "QuodeckGeneral.so";
inline constexpr const char* kPdfEngineClassId = "{8E2B6C41-7F3D-4A95-B1C8-2D64E90A5F37}";
inline constexpr const char* kPdfEngineLibrary = "QuodeckPdf.so";
inline constexpr const char* kGeneralExtensions =
    "doc;docx;docm;dot;dotx;rtf;odt;xls;xlsx;xlsm;ods;csv;ppt;pptx;odp;txt;htm;html;png;jpg;jpeg;gif;";
// The helper programs the real engines start, by file name.
inline constexpr const char* kOfficeHelperName = "quodeck-office-helper";
inline constexpr const char* kPdfHelperName = "quodeck-pdf-helper";

// What a test may change about the tree before it starts.
struct ViewsTreeOptions {
  // More <ITEM> elements of the general settings (queue sizes, pools, expiries, limits).
  std::string generalItems;
  enum class Handler {
    kTest,     // the test handler library (TestHandlerControl.h) converts
    kProduct,  // the built handler library Quodeck.so with the engines above
  };
  Handler handler = Handler::kTest;
  // The users the share "\\store\docs" (and the sample share) lets read ("DOMAIN\user").
  std::vector<std::string> shareUsers = {"QUODECK\\alice"};
  // Maps kSampleShare to a copy of the default tree's samples.
  bool sampleShare = false;
  // Links criterion -1 (a request no filter marked) to settings set 2 as well, as a tree that
  // loads no filter needs for requests a browser sends by itself.
  bool linkUnmarked = false;
  // The link criteria file's text (Common Files/Settings/LinkCriteriaSettings.xml) when not
  // empty; it wins over linkUnmarked.
  std::string linkCriteria;
  // ISAPI filters the host loads before the extension (absolute paths, in load order), through
  // the host's own filter loader; Filters() then reaches the loaded chain.
  std::vector<std::filesystem::path> filters;
  // More <extension> elements: other modules in folders of their own (below "/owa" or kFolder
  // they get the same Basic login).
  std::string moreExtensions;
  // Setting 62 (encipher converted files) on for the scripted engine (engine 3) of set 2:
  // kProduct only; the text engine's folders stay plain.
  bool encipherScripted = false;
  // kProduct only: the general and PDF engines convert as engines 0 and 2 (above).
  bool realEngines = false;
  // Not -1: a copy of settings set 2 (as this tree writes it) with this ID whose banned list
  // holds the spreadsheets ("xlsx", "xls") besides set 2's own, so that a criterion linked to
  // it gets error 67 for a workbook where set 2 converts it.
  int spreadsheetBanSet = -1;
  // The loopback address the host listens on and the tree's clients call: "127.0.0.1", the
  // address the filter treats as a loopback call (answered with a redirect to the computer
  // name), or another one (LOCAL_ADDR then names no loopback call).
  std::string serverAddress = "127.0.0.1";
  // How long Get and Post wait for an answer. A view is answered once its conversion ends, and
  // a real engine's first conversion starts its office helper (LibreOffice's first start is
  // slow on a loaded machine): trees with realEngines want minutes.
  std::chrono::seconds requestTimeout{20};
  // When not empty, the Basic logins below kFolder, kTokenlessFolder and "/owa" are checked
  // against this users file (host/auth/UsersFile.h) instead of the directory, as the default
  // tree's are: its users get the SIDs the host derives for them, and the directory knows only
  // those a test adds to it (Directory()) with that SID.
  std::filesystem::path usersFile;
  // The host starts while slapd is down (the extension's start finds no directory), and it is
  // still down when Start returns: Directory().BringBack() starts it again on the same port
  // with the same data. Logins checked against the directory fail meanwhile (see usersFile).
  bool directoryDownAtStart = false;
  // The host starts while slapd is stopped with SIGSTOP (SlapdServer::Pause): it takes
  // connections and answers nothing, as a directory that hangs; it stays so when Start returns
  // (Directory().Resume() lets it answer). Needs a usersFile: a login checked against the
  // directory would wait for it.
  bool directoryPausedAtStart = false;
  // Not 0: the network and operation time limit of every directory call (platform.xml's
  // timeoutSeconds) instead of SlapdServer's 10 s.
  int directoryTimeoutSeconds = 0;
};

// General settings items (for ViewsTreeOptions::generalItems) that make every view's road easy
// to fill: one thread per pool, one place per queue, and `expirySeconds` of expiry watched in the
// retrieve queue and in the conversion queues.
std::string OnePlacePerQueueItems(int expirySeconds);

// `text` %XX-escaped for a query value (letters, digits, "-", "_" and "." as they are).
std::string EscapeQueryValue(const std::string& text);
// A query value that is Base64 of `text`, as the viewer's script sends it.
std::string Base64QueryValue(const std::string& text);

class ViewsTree {
 public:
  ViewsTree();
  ~ViewsTree();
  ViewsTree(const ViewsTree&) = delete;
  ViewsTree& operator=(const ViewsTree&) = delete;

  // Lays the tree out and starts slapd, the stub, the origin and the host, and waits until the
  // extension has read the OWA configuration (see WaitForOwaConfiguration). False with the
  // reason in Error().
  bool Start(const ViewsTreeOptions& options = {});
  void Stop();
  const std::string& Error() const { return error_; }
  // alice's item, as OWA names it (the view's mid).
  const std::string& ExchangeItem() const { return exchangeItem_; }

  // GET `path` (below the host root, query included) as `user` ("alice", "bob"; empty: no
  // credentials) with a browser's User-Agent and `headers`.
  host::CurlAnswer Get(const std::string& path, const std::string& user,
                       const std::vector<std::string>& headers = {});
  // The same over `client`, whose connection stays open for the next request, as a browser
  // keeps it (the client is set to this tree's address and request timeout first).
  host::CurlAnswer GetOn(host::CurlClient& client, const std::string& path, const std::string& user,
                         const std::vector<std::string>& headers = {});
  // The same from the local address `from` ("127.0.0.2" is the tree's one trusted front end).
  host::CurlAnswer GetFrom(const std::string& from, const std::string& path, const std::string& user,
                           const std::vector<std::string>& headers = {});
  // POST `body` (a form: "application/x-www-form-urlencoded") to `path` as `user`, the same way.
  host::CurlAnswer Post(const std::string& path, const std::string& user, const std::string& body,
                        const std::vector<std::string>& headers = {});
  // The extension's counters as a counter reader gets them (the library's counter exports):
  // "category <id> <name>", "instance <n> <name>", "counter <name> = <value>" lines; empty when
  // the block cannot be read.
  std::string CounterDump();
  // The value of `counter` of the instance `instance` ("Retrieve", "Fast", "Slow", "General") in
  // `dump`; -1 when it is not shown.
  static long long CounterValue(const std::string& dump, const std::string& instance, const std::string& counter);
  // The host's /__isapi-host/ testing endpoints.
  bool AdvanceClock(std::int64_t milliseconds);
  std::string HostStats();
  // The host's count of answers sent (this host's requests only); -1 when the stats say none.
  long long HostAnswers();
  // Every request answered so far has completed: the extension frees a request (and its entry
  // in the map of commands) and writes its last lines before it tells the host that it is done.
  bool AnswersCompleted();
  // Every request so far was answered once and completed once (the host's stats say).
  ::testing::AssertionResult EachRequestAnsweredOnce();
  // Undoes what the extension installed in the process (log mode and sink, event writer), once
  // the tree is gone.
  static void ForgetProcessLogging();

  InstallTree& Tree() { return tree_; }
  TestHandlerControl& Handler() { return *handler_; }
  EwsStub& Ews() { return *ews_; }
  HttpOrigin& Origin() { return *origin_; }
  const std::filesystem::path& ShareRoot() const { return shareRoot_.path(); }
  const std::filesystem::path& SampleShareRoot() const { return sampleRoot_.path(); }
  // The host's site root (static pages), empty at start.
  std::filesystem::path SiteRoot() { return host_.Dir().path() / "www"; }
  std::uint16_t Port() const { return host_.Port(); }
  const std::string& ServerAddress() const { return serverAddress_; }
  const std::filesystem::path& Library() const { return library_; }
  host::HostFixture& Host() { return host_; }
  SlapdServer& Directory() { return slapd_; }
  // The filters of ViewsTreeOptions::filters as the host loaded them (null without filters);
  // the host owns the chain.
  ::host::isapi::FilterChain* Filters() const { return filters_; }

 private:
  bool Fail(const std::string& reason);
  bool WritePlatformXml(const ViewsTreeOptions& options);
  bool WriteSettings(const ViewsTreeOptions& options);
  // The product handler's engines in settings set 2 of `text`.
  bool AddProductEngines(std::string& text, const ViewsTreeOptions& options);
  bool PlaceProductHandler(const ViewsTreeOptions& options);
  bool AddMailbox();
  // Waits until the extension, which reads this server's OWA configuration on a thread of its
  // own once it has started, has read it: a probe view of a server the configuration blocks (as
  // alice) answers 71 then, 64 before. Start does, unless the directory is down or hangs at the
  // start or the logins come from a users file (such a test waits itself when it must).
  bool WaitForOwaConfiguration();

  std::string error_;
  std::string exchangeItem_;
  std::filesystem::path library_;
  InstallTree tree_;
  TempDir servers_{"e2e-servers"};
  TempDir shareRoot_{"e2e-share"};
  TempDir sampleRoot_{"e2e-samples"};
  SlapdServer slapd_;
  std::unique_ptr<EwsStub> ews_;
  std::unique_ptr<HttpOrigin> origin_;
  std::optional<TestHandlerControl> handler_;
  host::HostFixture host_;
  std::chrono::seconds requestTimeout_{20};
  ::host::isapi::FilterChain* filters_ = nullptr;
  std::string serverAddress_ = "127.0.0.1";
  bool started_ = false;
};

}  // namespace quodeck::test::e2e
