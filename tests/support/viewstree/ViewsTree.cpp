/*
 * Stands up a whole view-request environment inside the test process, sends HTTP requests to it
 * and takes it down again. Start works in dependency order: directory and source servers first,
 * then the settings, registry values and platform.xml that carry their addresses and certificate
 * paths, and the host last, once the tree it reads is complete. Requests then run from a curl
 * client to the host, into the extension and on to those servers, while stats, clock and counters
 * are read beside them. The request helpers share the address and timeout that Start stores, so
 * they need a Start that got that far.
 */
#include "tests/support/viewstree/ViewsTree.h"

#include <dlfcn.h>

#include <pugixml.hpp>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

#include "abi/IExchangeAccess.h"
#include "abi/IHTTPCommunication.h"
#include "abi/PerfMonExports.h"
#include "common/EventWriter.h"
#include "common/LogControl.h"
#include "directory/ConvertID.h"
#include "host/auth/BasicLogin.h"
#include "host/auth/BasicCredentials.h"
#include "platform/config/PlatformConfig.h"
#include "common/TrustedFrontEnds.h"
#include "components/engines/text/TextEngine.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Store.h"
#include "tests/support/extensionfixtures/LibraryTree.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/scriptedengine/ScriptedEngine.h"
#include "tests/support/slapd/SampleDirectory.h"
#include "tests/support/swsettings/SettingsBuilder.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace quodeck::test::e2e {

namespace fs = std::filesystem;

namespace {

// The stub checks this account and password, and the extension's side gets them separately: the
// password through var/ews.password, the account as a domain and a name in WritePlatformXml. A
// change here has to be made there too.
constexpr const char* kEwsServiceAccount = "QUODECK\\svc-ews";
constexpr const char* kEwsServicePassword = "Svc-Ews-Pa55";
constexpr const char* kFileEncryptionKey = "e2e-file-key-16c";
constexpr const char* kAgent = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0";

// A user name not listed here still gets credentials, but with a password that matches none of the
// three users, so a request as such a user carries a login the directory refuses.
std::string PasswordOf(const std::string& user) {
  if (user == "alice") return kAlicePassword;
  if (user == "bob") return kBobPassword;
  if (user == "dave") return kDavePassword;
  return "wrong";
}

// A browser's User-Agent, `user`'s Basic credentials (none when empty), then `headers`.
std::vector<std::string> BrowserHeaders(const std::string& user, const std::vector<std::string>& headers) {
  std::vector<std::string> all = {kAgent};
  if (!user.empty()) {
    // The header carries the Base64 of "user:password". An empty user skips it altogether, so the
    // host sees a request without credentials rather than one with blank ones.
    all.push_back("Authorization: Basic " + ::host::auth::EncodeBase64(user + ":" + PasswordOf(user)));
  }
  all.insert(all.end(), headers.begin(), headers.end());
  return all;
}

// The directory logins of the host, except below kTokenlessFolder, where a good login comes
// without the user's token: a web server that gives the extension none.
class TokenlessBelowFolder final : public ::host::auth::BasicLogin {
 public:
  // Takes over the wrapped login, which must not be null: both methods below call it without a
  // check.
  explicit TokenlessBelowFolder(std::unique_ptr<::host::auth::BasicLogin> inner) : inner_(std::move(inner)) {}
  ::host::auth::LoginResult Authenticate(const ::host::config::AuthRule* rule,
                                         const std::string* authorization) override {
    ::host::auth::LoginResult result = inner_->Authenticate(rule, authorization);
    // The comparison is with the prefix of the rule that matched, not with the request's path. It
    // works because Start writes a separate authentication rule for kTokenlessFolder. Only the
    // token is dropped; the rest of the login's result stays as it was.
    if (rule != nullptr && rule->prefix == kTokenlessFolder) result.token = nullptr;
    return result;
  }
  // Forwarded, so that a cached login is answered on the request's thread as the host's own
  // login answers it, not through the login pool.
  std::optional<::host::auth::LoginResult> TryQuick(const ::host::config::AuthRule* rule,
                                                     const std::string* authorization) override {
    // An empty result means that the login has no quick answer; it is passed on unchanged. A quick
    // answer needs the same token removal as Authenticate, or a cached login would bring the token
    // back.
    std::optional<::host::auth::LoginResult> result = inner_->TryQuick(rule, authorization);
    if (result && rule != nullptr && rule->prefix == kTokenlessFolder) result->token = nullptr;
    return result;
  }

 private:
  std::unique_ptr<::host::auth::BasicLogin> inner_;
};

}  // namespace

ViewsTree::ViewsTree() = default;

// Stop returns at once unless the host was started and is still up, so destroying a tree after an
// explicit Stop does not take it down twice.
ViewsTree::~ViewsTree() { Stop(); }

// Returns false so that a failing step can store its reason and leave in one statement; the last
// reason stored is the one Error() gives.
bool ViewsTree::Fail(const std::string& reason) {
  error_ = reason;
  return false;
}

bool ViewsTree::Start(const ViewsTreeOptions& options) {
  if (!slapd_.Start()) return Fail("slapd: " + slapd_.Error());
  // The sample users get their passwords here by LDIF modify records; the Basic logins checked
  // against the directory depend on them. The empty line at the end of each record closes it.
  for (const auto& [user, password] : {std::pair{&sample::kAlice, kAlicePassword}, std::pair{&sample::kBob, kBobPassword},
                                   std::pair{&sample::kDave, kDavePassword}}) {
    if (!slapd_.AddLdif("dn: " + user->Dn() + "\nchangetype: modify\nreplace: userPassword\nuserPassword: " + password +
                        "\n\n")) {
      return Fail("slapd: " + slapd_.Error());
    }
  }
  // The web origin and the share's server are sources this OWA server allows.
  const std::string vd = std::string("CN=") + sample::kLastOwaVd + "," + sample::HttpContainerDn(sample::kOwaServer);
  // The attribute has no equality rule: its values are replaced whole, the sample's two kept.
  std::string allow = "dn: " + vd + "\nchangetype: modify\nreplace: msExchOWARemoteDocumentsAllowedServers\n";
  // Each value has the form S:length:string:DN, where the length counts the string alone. For
  // example, "store" has 5 characters and becomes "S:5:store:" followed by the DN of the virtual
  // directory.
  for (const std::string server : {"docs.quodeck.test", "share.quodeck.test", "127.0.0.1", "store", "quodeck"}) {
    allow += "msExchOWARemoteDocumentsAllowedServers: S:" + std::to_string(server.size()) + ":" + server + ":" + vd + "\n";
  }
  // The "-" line ends the list of replaced values and the empty line ends the record.
  if (!slapd_.AddLdif(allow + "-\n\n")) return Fail("slapd: " + slapd_.Error());
  if (!slapd_.WriteDirectoryConfig(tree_.Root())) return Fail("slapd: " + slapd_.Error());

  // The stub must exist before AddMailbox fills it, and WriteSettings and WritePlatformXml later
  // ask it for its URL and its CA file.
  ews_ = std::make_unique<EwsStub>(kEwsServiceAccount, kEwsServicePassword, servers_.path() / "ews");
  if (!AddMailbox()) return false;
  if (!ews_->Start()) return Fail("the EWS stub does not start");
  origin_ = std::make_unique<HttpOrigin>(servers_.path() / "origin");
  if (!origin_->Start()) return Fail("the HTTP origin does not start");

  // Set before the host starts, because WaitForOwaConfiguration already sends its probes with this
  // timeout.
  requestTimeout_ = options.requestTimeout;
  // The path is kept because CounterDump later looks up the loaded library by it.
  library_ = PlaceLibrary(tree_);
  const fs::path& library = library_;
  if (!WriteSettings(options)) return false;
  platform::registry::RegisterClassId(CLSID_ZbExchangeAccess, ExchangeComponentPath(), "QdCreateInstance");
  platform::registry::RegisterClassId(CLSID_HTTPCommunication, HTTPDownloadComponentPath(), "QdCreateInstance");
  if (options.handler == ViewsTreeOptions::Handler::kProduct) {
    if (!PlaceProductHandler(options)) return false;
  } else {
    PlaceTestHandler(tree_.QuodeckBin());
  }
  // Created in both handler modes, since Stop calls Release on it whichever handler converts.
  handler_.emplace(tree_.QuodeckBin());
  // The path must stay the one that WritePlatformXml names as passwordFile.
  tree_.WriteFile("var/ews.password", std::string(kEwsServicePassword) + "\n", 0600);
  // The registry folder points at the tree for the two writes below only. It is cleared before
  // their results are checked, so the failing return leaves no folder set either.
  platform::registry::SetRegistryFolder(tree_.Root() / "registry");
  const DWORD trusted = platform::registry::SetString(platform::registry::Hive::LocalMachine, kTrustedFrontEndsKey,
                                                     kTrustedFrontEndsValue, "127.0.0.2");
  // The key of enciphered converted files, which the handler and the show share.
  const DWORD key = platform::registry::SetString(platform::registry::Hive::LocalMachine, "SOFTWARE\\Zorbane\\Quodeck",
                                                 "FileEncryptionKey", kFileEncryptionKey);
  platform::registry::SetRegistryFolder({});
  if (trusted != 0 || key != 0) return Fail("the trusted front end or the file key cannot be written");
  if (!WritePlatformXml(options)) return false;

  ::host::isapi::HostModules modules;
  // The host's own login does the checking and the wrapper only edits its result. When the login
  // cannot be made, null goes back with the reason already in error.
  modules.makeLogin = [](std::shared_ptr<const ::host::config::HostConfig> config,
                         std::string& error) -> std::unique_ptr<::host::auth::BasicLogin> {
    std::unique_ptr<::host::auth::BasicLogin> login = ::host::auth::MakeBasicLogin(std::move(config), error);
    if (!login) return nullptr;
    return std::make_unique<TokenlessBelowFolder>(std::move(login));
  };
  if (!options.filters.empty()) {
    // The host takes ownership of the chain on return, so only a plain pointer is kept for
    // Filters(). It is valid until the host stops, which is why Stop clears it.
    modules.loadFilters = [this](const std::vector<fs::path>& libraries,
                                 std::string& error) -> std::unique_ptr<::host::isapi::FilterChain> {
      std::unique_ptr<::host::isapi::FilterChain> chain = ::host::isapi::LoadFilterChain(libraries, error);
      filters_ = chain.get();
      return chain;
    };
  }
  std::string filterElements;
  for (const fs::path& filter : options.filters) filterElements += "<filter path='" + filter.string() + "'/>";
  if (!filterElements.empty()) filterElements = "<filters>" + filterElements + "</filters>";
  std::string error;
  // The viewer's client files and the host's rewrite rules, as the default tree installs them.
  // The module folder the extension derives is the product folder (the library's two levels up).
  const fs::path images = tree_.Root() / "Quodeck" / "vdir" / "images";
  std::error_code copied;
  fs::create_directories(images, copied);
  fs::copy(InstallTree::BuildInstallDir() / "Quodeck" / "vdir" / "images", images,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing, copied);
  if (copied) return Fail("the viewer's client files cannot be placed: " + copied.message());
  pugi::xml_document installed;
  // The result of loading needs no check of its own: a file that is missing or does not parse far
  // enough yields no rewrites element, nothing is printed, and the test for an empty string below
  // reports it.
  installed.load_file((InstallTree::BuildInstallDir() / "isapi-host.xml").c_str());
  std::ostringstream rewrites;
  installed.document_element().child("rewrites").print(rewrites, "", pugi::format_raw);
  if (rewrites.str().empty()) return Fail("the installed host configuration has no rewrite rules");
  // The same login attributes serve all three authentication rules below, so a users file replaces
  // the directory for each of them at once.
  const std::string login = options.usersFile.empty()
                                ? std::string("scheme='basicDirectory' realm='Quodeck'")
                                : "scheme='basicUsers' usersFile='" + options.usersFile.string() + "' realm='Quodeck'";
  // kTokenlessFolder lies below kFolder and has the same login, yet needs a rule of its own:
  // TokenlessBelowFolder recognises it by the rule's prefix. The manual clock at the end is what
  // AdvanceClock moves.
  const std::string elements = filterElements + "<extensions><extension folder='" + std::string(kFolder) +
                               "' path='" + library.string() + "'/>" + options.moreExtensions + "</extensions>" +
                               "<staticFolders><folder url='" + kFolder + "/images' path='" + images.string() +
                               "'/></staticFolders>" + rewrites.str() +
                               "<authentication><path prefix='" + kFolder + "' " + login +
                               "/><path prefix='" + kTokenlessFolder + "' " + login +
                               "/><path prefix='/owa' " + login + "/></authentication>"
                               "<testing clock='manual'/>";
  // Listener and clients take the address from one place; GetOn, Post and the testing endpoints
  // call the address stored here.
  serverAddress_ = options.serverAddress;
  host_.SetListenAddress(serverAddress_);
  bool hostStarted = false;
  // The branches below differ only in the state slapd is in when the host starts. Until this point
  // slapd had to answer, because the LDIF changes above go through it, so it is taken down or
  // paused no earlier.
  const auto startHost = [&] { hostStarted = host_.Start(elements, error, modules); };
  if (options.directoryDownAtStart) {
    if (!slapd_.TakeDown()) return Fail("slapd: " + slapd_.Error());
    startHost();
  } else if (options.directoryPausedAtStart) {
    // Refused up front, because a login checked against a paused directory would wait for it. If
    // both directory options are set, the branch above wins and slapd is down, not paused.
    if (options.usersFile.empty()) return Fail("a tree whose directory hangs at start needs a users file");
    if (!slapd_.Pause()) return Fail("slapd: " + slapd_.Error());
    startHost();
  } else {
    startHost();
  }
  if (!hostStarted) return Fail("isapi-host: " + error);
  // Set before the wait below: if the configuration is never read, Start fails but the host is
  // running, and Stop must still take it down.
  started_ = true;
  if (!options.directoryDownAtStart && !options.directoryPausedAtStart && options.usersFile.empty()) {
    return WaitForOwaConfiguration();
  }
  return true;
}

// Polls with real view requests, so host, login, filters and settings have to work already. The
// error numbers can be read from the page only because WriteSettings turns page numbers on with
// item 59.
bool ViewsTree::WaitForOwaConfiguration() {
  // A web view of a server the configuration blocks: 64 while it is unread, 71 once it is.
  const std::string probe = std::string(kFolder) + "/Quodeck.srf?cmd=viewattachment&tt=wss&fn=" +
                            Base64QueryValue("probe.txt") + "&URL=" +
                            Base64QueryValue("http://blocked.quodeck.test/probe.txt");
  // The read takes a few searches of a directory that answers; the bound only ends a start that
  // fails.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Each round has three outcomes: 71 ends the wait, 64 means try again, and anything else fails
  // at once with the status, the curl error and the first 300 characters of the page, instead of
  // using up the time limit.
  for (;;) {
    const host::CurlAnswer answer = Get(probe, "alice", {"ZB_CRITERIA: 1"});
    if (answer.status == 200 && answer.body.find("(71 - 0x") != std::string::npos) return true;
    if (answer.status != 200 || answer.body.find("(64 - 0x") == std::string::npos) {
      return Fail("the extension's OWA configuration cannot be probed: " + std::to_string(answer.status) + " " +
                  answer.error + " " + answer.body.substr(0, 300));
    }
    // The limit is checked between probes, so at least one probe is made, and a slow last one can
    // run past the 90 seconds by up to its own request timeout.
    if (std::chrono::steady_clock::now() > end) return Fail("the extension never read the OWA configuration");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Gives the stub its ids in EWS form, while exchangeItem_ keeps the OWA form that tests put into a
// request. Both come from the same bytes, so a view of the OWA id finds the stub's item after the
// extension's conversion.
bool ViewsTree::AddMailbox() {
  exchangeItem_ = EncodeIdBase64({4, 0x10, 0x20, 0x30, 0x40, 5});
  std::string item = exchangeItem_, none, itemId;
  // The extension names a mailbox in EWS ids by its mailbox GUID: lower case, no braces.
  std::string mailboxId = sample::kAlice.MailboxGuid().substr(1, 36);
  // The cast to unsigned char is needed because tolower is undefined for negative character
  // values.
  for (char& c : mailboxId) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!ConvertID(item, none, mailboxId, itemId, 3)) return Fail("the item id does not convert");
  EwsItem message{itemId, "<e2e-1@mail.quodeck.test>", {}};
  for (const auto& [owaId, name] : {std::pair{kExchangeAttachment, kExchangeName},
                                    std::pair{kExchangeSecondAttachment, kExchangeSecondName},
                                    std::pair{kExchangeThirdAttachment, kExchangeThirdName}}) {
    // The item id is set anew for each attachment, so nothing an earlier conversion did to the
    // string carries over.
    item = exchangeItem_;
    std::string attachment = owaId, attachmentId;
    if (!ConvertID(item, attachment, mailboxId, attachmentId, 3)) return Fail("an attachment id does not convert");
    message.attachments.push_back({attachmentId, name, kExchangeContent});
  }
  EwsMailbox mailbox;
  mailbox.ownerSid = sample::kAlice.sid;
  mailbox.ownerAccount = "QUODECK\\alice";
  mailbox.ownerPassword = kAlicePassword;
  // This stores a copy of the message, so its attachments have to be complete by now.
  mailbox.items.push_back(message);
  ews_->AddMailbox(mailbox);
  return true;
}

// Edits the settings fixture as text, in an order that matters: general items first, then the
// product engines in set 2, then the optional copy of set 2. Every edit moves what follows it, so
// each step searches for its positions again.
bool ViewsTree::WriteSettings(const ViewsTreeOptions& options) {
  std::string text = SettingsTree::FixtureText("SWSettings.xml");
  // Page numbers on: every answer page names its error as "(<n> - 0x<sub>)". The Exchange
  // documents come from the stub.
  const std::string items = "<ITEM ID=\"59\" DESCR=\"page numbers\" VALUE=\"1\"/>"
                            "<ITEM ID=\"38\" DESCR=\"EWS URL\" VALUE=\"" + ews_->Url() + "\"/>" +
                            options.generalItems;
  const std::size_t begin = text.find("<GENERALSETTINGS>");
  const std::size_t end = text.find("</GENERALSETTINGS>");
  if (begin == std::string::npos || end == std::string::npos) return Fail("the settings fixture has no general settings");
  // The fixture's own items of the ids set here go, so no reader's choice among duplicates matters.
  std::string general = text.substr(begin, end - begin);
  static const std::regex kId("ID=\"([0-9]+)\"");
  // Takes each id out of the new items and deletes the fixture's item of that id. For ID="59", the
  // element from <ITEM ID="59" to its closing "/>" goes. Items are not compared with each other,
  // so generalItems should not repeat an id.
  for (std::sregex_iterator id(items.begin(), items.end(), kId), none; id != none; ++id) {
    const std::regex item("<ITEM ID=\"" + (*id)[1].str() + "\"[^>]*/>");
    general = std::regex_replace(general, item, "");
  }
  // The end position is the start of the closing tag, so the new items land just before it and the
  // tag itself stays.
  text.replace(begin, end - begin, general + items);
  if (options.handler == ViewsTreeOptions::Handler::kProduct && !AddProductEngines(text, options)) return false;
  // Runs after AddProductEngines, so that the copy has the same engines and virtual folder as set
  // 2 and differs only in its ID and its banned list.
  if (options.spreadsheetBanSet != -1) {
    const std::size_t set = text.find("<SETTING ID=\"2\"");
    // A failed search is carried along as npos, so the single check below covers both a missing
    // set and a missing end tag.
    const std::size_t end = set == std::string::npos ? set : text.find("</SETTING>", set);
    if (end == std::string::npos) return Fail("the settings fixture has no set 2");
    // The 10 is the length of "</SETTING>", which the copy must include.
    std::string copy = text.substr(set, end + 10 - set);
    // The 15 characters replaced are <SETTING ID="2" with both quotes; an option value of 7 puts
    // <SETTING ID="7" in their place.
    copy.replace(0, 15, "<SETTING ID=\"" + std::to_string(options.spreadsheetBanSet) + "\"");
    static const std::regex kBanned("<ITEM ID=\"42\"[^>]*/>");
    // The copied banned list goes first, so the one inserted below is the only item 42 in the
    // copy.
    copy = std::regex_replace(copy, kBanned, "");
    const std::size_t items = copy.find("<ITEMS>");
    if (items == std::string::npos) return Fail("the settings fixture's set 2 has no items");
    // The 7 is the length of "<ITEMS>", so the new item becomes the first one inside the list.
    copy.insert(items + 7, "<ITEM ID=\"42\" DESCR=\"banned\" VALUE=\"exe;bat;xlsx;xls\"/>");
    text.insert(end + 10, copy);
  }
  tree_.WriteFile("Quodeck/Settings/SWSettings.xml", text);
  // With neither option set, nothing is written and the tree keeps the link criteria it already
  // has.
  if (!options.linkCriteria.empty()) {
    tree_.WriteFile("Common Files/Settings/LinkCriteriaSettings.xml", options.linkCriteria);
  } else if (options.linkUnmarked) {
    tree_.WriteFile("Common Files/Settings/LinkCriteriaSettings.xml",
                    SettingsBuilder().Link(1, 2).Link(-1, 2).LinksText());
  }
  return true;
}

// Changes the text in place: the engines of set 2 are replaced whole, then the folder name that
// follows the set's start. On failure the text may be half changed, which does no harm because
// WriteSettings returns before writing it.
bool ViewsTree::AddProductEngines(std::string& text, const ViewsTreeOptions& options) {
  // Settings set 2's first element: its engines give way to the product's, its virtual folder
  // is the extension's.
  const std::size_t set = text.find("<SETTING ID=\"2\"");
  const std::size_t setEnd = set == std::string::npos ? set : text.find("</SETTING>", set);
  const std::size_t begin = set == std::string::npos ? set : text.find("<ENGINES>", set);
  const std::size_t end = begin == std::string::npos ? begin : text.find("</ENGINES>", begin);
  // A set 2 without engines would make the search run on into a later set; comparing with the end
  // of set 2 catches that, so no other set's engines are overwritten.
  if (end == std::string::npos || end > setEnd) return Fail("the settings fixture has no engines in set 2");
  // Leaves out the extensions measure when the list is empty, as for engine 6, and writes the
  // encipher measure only when it is asked for.
  auto engine = [](int id, const std::string& clsid, const std::string& extensions, bool encipher) {
    std::string xml = "<ENGINE ID=\"" + std::to_string(id) + "\" DESCR=\"engine " + std::to_string(id) +
                      "\"><GENERAL><MEASURE ID=\"31\" DESCR=\"class id\" VALUE=\"" + clsid + "\"/>";
    if (!extensions.empty()) xml += "<MEASURE ID=\"33\" DESCR=\"extensions\" VALUE=\"" + extensions + "\"/>";
    if (encipher) xml += "<MEASURE ID=\"62\" DESCR=\"encipher converted files\" VALUE=\"1\"/>";
    return xml + "</GENERAL></ENGINE>";
  };
  const std::string first = options.realEngines
                                ? engine(0, kGeneralEngineClassId, kGeneralExtensions, false) +
                                      engine(2, kPdfEngineClassId, "pdf;", false)
                                : engine(0, textengine::kTextEngineClassId, kTextExtensions, false);
  const std::string engines = first +
                              engine(3, kScriptedEngineClassId, std::string(kScriptedExtension) + ";",
                                     options.encipherScripted) +
                              engine(6, textengine::kTextEngineClassId, "", false);
  // The 9 is the length of "<ENGINES>": both tags stay and only what lies between them is
  // replaced.
  text.replace(begin + 9, end - begin - 9, engines);
  const std::string folder = "<ITEM ID=\"7\" DESCR=\"virtual folder\" VALUE=\"X-Second\"/>";
  // The start of set 2 is still valid here, because the replacement above lies behind it. The item
  // must match the fixture character for character.
  const std::size_t item = text.find(folder, set);
  if (item == std::string::npos) return Fail("the settings fixture's set 2 names no virtual folder");
  // The setting holds the folder without its leading slash, so "/X-Quodeck" is written as
  // "X-Quodeck".
  text.replace(item, folder.size(),
               "<ITEM ID=\"7\" DESCR=\"virtual folder\" VALUE=\"" + std::string(kFolder).substr(1) + "\"/>");
  return true;
}

bool ViewsTree::PlaceProductHandler(const ViewsTreeOptions& options) {
  // The handler library as built, its stencil as installed; the engines as the class-id registry
  // names them: the text engine where the build put it, the scripted engine at its build path,
  // so that the test's in-process ScriptedEngine steers the very object the handler loads. The
  // real engines stay where the build put them, beside the helper programs they start.
  const fs::path built = InstallTree::BuildInstallDir() / "Quodeck" / "bin" / "x64" / "Quodeck.so";
  const fs::path engine = InstallTree::BuildInstallDir() / "Quodeck" / "Engine" / textengine::kTextEngineLibrary;
  std::error_code ec;
  fs::copy_file(built, tree_.QuodeckBin() / "Quodeck.so", fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail("the handler library cannot be placed: " + ec.message());
  tree_.WriteFile("Quodeck/bin/x64/Quodeck.srf",
                  ReadFileText(std::string(QD_SOURCE_DIR) + "/deploy/default/Quodeck/bin/x64/Quodeck.srf"));
  // The registrations run left to right, and the scripted engine is not registered when the text
  // engine fails; either failure gives the same reason.
  if (platform::registry::RegisterClassId(textengine::kTextEngineClassId, engine.string(), "QdCreateInstance") != 0 ||
      RegisterScriptedEngine() != 0) {
    return Fail("the engines cannot be registered");
  }
  if (options.realEngines) {
    const fs::path folder = InstallTree::BuildInstallDir() / "Quodeck" / "Engine";
    for (const auto& [clsid, library] : {std::pair{kGeneralEngineClassId, kGeneralEngineLibrary},
                                         std::pair{kPdfEngineClassId, kPdfEngineLibrary}}) {
      // Checked before registering, so that an engine that was not built is named here instead of
      // turning up later as a failed conversion.
      if (!fs::is_regular_file(folder / library, ec)) return Fail("the build made no " + (folder / library).string());
      if (platform::registry::RegisterClassId(clsid, (folder / library).string(), "QdCreateInstance") != 0) {
        return Fail(std::string("the engine ") + library + " cannot be registered");
      }
    }
  }
  return true;
}

// Adds the elements to the tree's platform.xml as text just before its closing tag. The stub and
// the origin must exist by now, because their CA files are named here for the EWS and download
// connections.
bool ViewsTree::WritePlatformXml(const ViewsTreeOptions& options) {
  const fs::path file = tree_.Root() / "platform.xml";
  std::string xml = ReadFileText(file);
  const std::size_t end = xml.rfind("</platform>");
  if (end == std::string::npos) return Fail("platform.xml has no <platform> element");
  std::string allowed;
  // One list of allowed users serves both shares, so the sample share is open to exactly the users
  // of the first one.
  for (const std::string& user : options.shareUsers) allowed += "<allow user=\"" + user + "\"/>";
  std::string more =
      "<kerberos realm=\"QUODECK.TEST\" domain=\"QUODECK\"/>"
      "<computer hostName=\"MAIL01\" fullName=\"mail01.quodeck.test\"/>"
      "<ews><serviceAccount domain=\"QUODECK\" name=\"svc-ews\" passwordFile=\"var/ews.password\"/><caFile>" +
      ews_->CaFile().string() + "</caFile></ews>" + "<httpDownload><caFile>" + origin_->CaFile().string() +
      "</caFile><connectTimeout>5</connectTimeout><timeout>20</timeout></httpDownload>" +
      "<shares><share name=\"" + std::string(kShare) + "\" root=\"" + shareRoot_.path().string() + "\">" + allowed +
      "</share>";
  if (options.sampleShare) {
    std::error_code ec;
    // The share serves a copy, so what a test changes below SampleShareRoot leaves the installed
    // samples as they are.
    fs::copy(InstallTree::BuildInstallDir() / "samples", sampleRoot_.path(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail("the samples cannot be copied: " + ec.message());
    more += "<share name=\"" + std::string(kSampleShare) + "\" root=\"" + sampleRoot_.path().string() + "\">" +
            allowed + "</share>";
  }
  more += "</shares>";
  xml.insert(end, more);
  if (options.directoryTimeoutSeconds > 0) {
    const std::string limit = "timeoutSeconds=\"";
    // Replaces only the first such attribute's value, from behind the opening quote to the next
    // quote. With an option of 2, timeoutSeconds="10" becomes timeoutSeconds="2".
    const std::size_t at = xml.find(limit);
    if (at == std::string::npos) return Fail("platform.xml has no directory time limit to change");
    const std::size_t valueEnd = xml.find('"', at + limit.size());
    xml.replace(at + limit.size(), valueEnd - at - limit.size(), std::to_string(options.directoryTimeoutSeconds));
  }
  tree_.WriteFile("platform.xml", xml);
  // The file changed behind the configuration code in this process, so it is told to read it again
  // before the host starts.
  platform::config::Reload();
  return true;
}

void ViewsTree::Stop() {
  if (!started_) return;
  started_ = false;
  if (handler_) handler_->Release();  // a held request must not hold the host's stop up
  // The host stops before the servers below, because requests still running in the extension may
  // be fetching from them or asking the directory.
  host_.Stop();
  filters_ = nullptr;
  if (origin_) origin_->Stop();
  if (ews_) ews_->Stop();
  slapd_.Stop();
}

host::CurlAnswer ViewsTree::Get(const std::string& path, const std::string& user,
                                const std::vector<std::string>& headers) {
  return GetFrom({}, path, user, headers);
}

// The other GET helpers end up here. Address and timeout are set on every call, so a client that a
// test made itself needs no preparation.
host::CurlAnswer ViewsTree::GetOn(host::CurlClient& client, const std::string& path, const std::string& user,
                                  const std::vector<std::string>& headers) {
  client.SetServer(serverAddress_);
  client.SetTimeout(requestTimeout_.count());
  return client.GetWith(host_.Port(), path, BrowserHeaders(user, headers));
}

host::CurlAnswer ViewsTree::GetFrom(const std::string& from, const std::string& path, const std::string& user,
                                    const std::vector<std::string>& headers) {
  // A new client for each call means a new connection; a test that needs one kept open passes its
  // own client to GetOn.
  host::CurlClient client;
  if (!from.empty()) client.BindTo(from);
  return GetOn(client, path, user, headers);
}

host::CurlAnswer ViewsTree::Post(const std::string& path, const std::string& user, const std::string& body,
                                 const std::vector<std::string>& headers) {
  // The form's content type comes before the caller's headers, and BrowserHeaders then puts the
  // agent and the login in front of both.
  std::vector<std::string> all = {"Content-Type: application/x-www-form-urlencoded"};
  all.insert(all.end(), headers.begin(), headers.end());
  host::CurlClient client;
  client.SetServer(serverAddress_);
  client.SetTimeout(requestTimeout_.count());
  return client.Post(host_.Port(), path, body, false, BrowserHeaders(user, all));
}

bool ViewsTree::AdvanceClock(std::int64_t milliseconds) {
  host::CurlClient client;
  client.SetServer(serverAddress_);
  const host::CurlAnswer answer =
      client.Get(host_.Port(), "/__isapi-host/clock?advance=" + std::to_string(milliseconds));
  // The host has to have answered with 200; a request that failed on the way counts as a clock
  // that did not move.
  return answer.error.empty() && answer.status == 200;
}

std::string ViewsTree::CounterDump() {
  // The library is loaded already (the host holds it): this only finds it.
  void* handle = ::dlopen(library_.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return {};
  std::string dump;
  auto open = reinterpret_cast<PFN_OPENPERFMON>(::dlsym(handle, kOpenPerfMonName));
  auto collect = reinterpret_cast<PFN_COLLECTPERFMON>(::dlsym(handle, kCollectPerfMonName));
  auto close = reinterpret_cast<PFN_CLOSEPERFMON>(::dlsym(handle, kClosePerfMonName));
  if (open != nullptr && collect != nullptr && close != nullptr && open(nullptr) == ERROR_SUCCESS) {
    // The first collect offers a single byte only to learn the needed size, which it leaves in
    // size along with ERROR_MORE_DATA. If the second collect fails, for example because the data
    // has grown meanwhile, the dump is empty rather than cut off.
    DWORD size = 1;
    char none[1];
    if (collect(none, &size) == ERROR_MORE_DATA) {
      dump.assign(size, '\0');
      if (collect(dump.data(), &size) == ERROR_SUCCESS) {
        // Cuts the text at its first zero byte; strnlen keeps within the buffer even if there is
        // none.
        dump.resize(strnlen(dump.c_str(), dump.size()));
      } else {
        dump.clear();
      }
    }
    close();
  }
  ::dlclose(handle);
  return dump;
}

// Walks the dump line by line and remembers whether it is inside the wanted instance. If several
// categories have an instance of that name, the first one that shows the counter gives the value.
long long ViewsTree::CounterValue(const std::string& dump, const std::string& instance, const std::string& counter) {
  std::istringstream lines(dump);
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("instance ", 0) == 0) {
      // The search starts at 9, behind "instance ", and so finds the space after the number: in
      // "instance 1 Fast" that is position 10, and the name starts at 11. Names with spaces are
      // compared whole.
      const std::size_t name = line.find(' ', 9);
      inside = name != std::string::npos && line.substr(name + 1) == instance;
    } else if (line.rfind("category ", 0) == 0) {
      inside = false;
    } else if (inside && line.rfind("counter " + counter + " = ", 0) == 0) {
      // The 11 is the length of "counter " plus " = ". For a counter named Hits, the value in
      // "counter Hits = 12" starts at 4 + 11 = 15.
      return std::stoll(line.substr(counter.size() + 11));
    }
  }
  return -1;
}

::testing::AssertionResult ViewsTree::EachRequestAnsweredOnce() {
  const std::string stats = HostStats();
  // Both counters must be present and zero. A count such as 10 does not match, because the text
  // after the equals sign starts with 1, and an empty stats page fails as well.
  if (stats.find("repeatedAnswers=0") != std::string::npos && stats.find("repeatedCompletions=0") != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "a request was answered or completed twice: " << stats;
}

void ViewsTree::ForgetProcessLogging() {
  LogControl.mode = 0;
  SetLogCallback(nullptr);
  quodeck::InstallEventWriter(nullptr);
}

// Passed through generalItems, these items also push out the fixture's own items of the same ids
// in WriteSettings.
std::string OnePlacePerQueueItems(int expirySeconds) {
  return "<ITEM ID=\"11\" DESCR=\"fast threads\" VALUE=\"1\"/><ITEM ID=\"19\" DESCR=\"slow threads\" VALUE=\"1\"/>"
         "<ITEM ID=\"20\" DESCR=\"retrieve threads\" VALUE=\"1\"/><ITEM ID=\"53\" DESCR=\"retrieve queue\" VALUE=\"1\"/>"
         "<ITEM ID=\"54\" DESCR=\"slow queue\" VALUE=\"1\"/><ITEM ID=\"55\" DESCR=\"fast queue\" VALUE=\"1\"/>"
         "<ITEM ID=\"56\" DESCR=\"expiry\" VALUE=\"" + std::to_string(expirySeconds) + "\"/>"
         "<ITEM ID=\"57\" DESCR=\"watch retrieve\" VALUE=\"1\"/><ITEM ID=\"58\" DESCR=\"watch conversion\" VALUE=\"1\"/>";
}

std::string EscapeQueryValue(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned, so that bytes above 127 are valid for isalnum and give the right table index
  // after the shift.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: "=" is 0x3D, so 3 and then 13 pick "3" and "D", which makes
      // "%3D".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Base64 can contain "+", "/" and "=", which have meanings of their own in a query; a plain "+"
// would be read as a space in a form value.
std::string Base64QueryValue(const std::string& text) { return EscapeQueryValue(::host::auth::EncodeBase64(text)); }

std::string ViewsTree::HostStats() {
  host::CurlClient client;
  client.SetServer(serverAddress_);
  return client.Get(host_.Port(), "/__isapi-host/stats").body;
}

long long ViewsTree::HostAnswers() {
  const std::string stats = HostStats();
  // The search is case-sensitive, so "repeatedAnswers=" with its capital A is not taken for this
  // count. The 8 is the length of "answers=", and stoll stops at the first character that is no
  // digit.
  const std::size_t at = stats.find("answers=");
  return at == std::string::npos ? -1 : std::stoll(stats.substr(at + 8));
}

bool ViewsTree::AnswersCompleted() {
  // Both counts come from one stats page, so they belong to the same reading. A page without
  // either count gives false, and a caller can simply ask again.
  const std::string stats = HostStats();
  const std::size_t answers = stats.find("answers=");
  const std::size_t completions = stats.find("completions=");
  return answers != std::string::npos && completions != std::string::npos &&
         std::stoll(stats.substr(completions + 12)) >= std::stoll(stats.substr(answers + 8));
}

}  // namespace quodeck::test::e2e
