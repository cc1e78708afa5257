/*
 * Drives the settings template CGeneralSettings with a fake handle and a recording event log, so
 * start-up, failures, version detection, language choice and the text helpers run without the
 * system event log. The fixture builds an install tree on disk and installs a resolver that maps
 * the module name to a file in it; Initialize derives its folders from that path. TestSettings
 * replaces the log set-up with a record of its calls, and the tests then read the object's public
 * fields. The fakes keep what they are given in call order, so the number and order of events are
 * part of what is checked.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "common/CGeneralSettings.h"
#include "common/LogControl.h"
#include "common/LogSinks.h"
#include "common/CResource.h"
#include "common/FileSystem.h"
#include "platform/registry/Store.h"
#include "tests/support/installtree/InstallTree.h"

namespace {

using platform::registry::Hive;
using quodeck::test::InstallTree;

// Takes the place of the settings handle. A test sets loadResult, refreshResult and refreshChanges
// before the call, then reads folders to see what was loaded and how often. m_strRegistryKey is
// not written here, so the value the first test finds in it was put there by Initialize.
struct FakeHandle {
  HRESULT LoadSettings(const std::string& folder) {
    folders.push_back(folder);
    return loadResult;
  }
  // The flag is only raised, never cleared, so a true left over from an earlier call would survive
  // this one.
  int Refresh(bool& changed) {
    ++refreshes;
    if (refreshChanges) changed = true;
    return refreshResult;
  }
  std::string m_strRegistryKey;
  std::vector<std::string> folders;
  HRESULT loadResult = S_OK;
  int refreshResult = 0;
  bool refreshChanges = false;
  int refreshes = 0;
};

// Keeps the parts of a report that the tests compare; category and raw data are dropped in Report.
struct Event {
  WORD type;
  DWORD id;
  std::vector<std::string> texts;
};

// Deregister clears the source name but leaves the events, so they can still be read after the
// settings object has shut down.
struct FakeEventLog {
  bool Register(const char* source) {
    registered = source ? source : "";
    return true;
  }
  bool Deregister() {
    registered.clear();
    return true;
  }
  DWORD Record(const Event& e) {
    events.push_back(e);
    return 0;
  }
  std::string registered;
  std::vector<Event> events;
};

// Records every event with its texts (a variadic list ending in null).
struct RecordingEventLog : FakeEventLog {
  // The caller must end the list with a null const char*, since that is the only thing that stops
  // the loop. The arguments "a", "b", nullptr give the texts {"a", "b"}.
  DWORD Report(WORD type, WORD category, DWORD id, DWORD rawSize, const void* raw, const char* first, ...) {
    (void)category;
    (void)rawSize;
    (void)raw;
    Event event{type, id, {}};
    va_list args;
    va_start(args, first);
    // The named parameter is tested before the first va_arg, so a null first argument gives an
    // event without texts and reads nothing from the variadic part.
    for (const char* text = first; text != nullptr; text = va_arg(args, const char*)) event.texts.emplace_back(text);
    va_end(args);
    return Record(event);
  }
};

// The base class with the fakes plugged in. Its folders, flags and event log are reached directly
// by the tests, so renaming a base field breaks them.
class TestSettings : public CGeneralSettings<FakeHandle, CResource, RecordingEventLog> {
 public:
  TestSettings() {
    // The three ids differ so that a test can tell from the number alone which path reported an
    // event: success gives the info id, a failed start gives the message id twice and then the
    // error id.
    m_dwInfoEventID = 0x60000065;
    m_dwErrorEventID = 0xE0000079;
    m_dwMessageEventID = 0x60000074;
  }
  // Records the call as "module/set" instead of opening a log, for example "quodeckISAPI.dll/-1".
  void InitLog(const char* moduleName, int settingsSet) override {
    logSetups.push_back(std::string(moduleName) + "/" + std::to_string(settingsSet));
  }
  std::vector<std::string> logSetups;
};

class CGeneralSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file may be empty: the tests take only its path, two folders below the product folder,
    // as the starting point for the other folders.
    tree_.WriteFile("Quodeck/bin/x64/QuodeckISAPI.so", "");
    std::string module = (tree_.QuodeckBin() / "QuodeckISAPI.so").string();
    // The path is captured by value because the resolver is called after SetUp has returned. A
    // name other than the expected one gives false and leaves the output alone, which is how a
    // test provokes the "Can not get module path" error.
    SetModulePathResolver([module](const std::string& name, std::string& full) {
      if (name != "quodeckISAPI.dll") return false;
      full = module;
      return true;
    });
  }
  // The resolver is held outside the fixture, so it is removed here; otherwise a later test could
  // still be led to this tree.
  void TearDown() override { SetModulePathResolver(nullptr); }
  // Shared arguments, so that a second call on the same object differs from the first only in the
  // state the object is already in.
  bool Init(TestSettings& s) {
    return s.Initialize("Zorbane Quodeck", "quodeckISAPI.dll", "qdckres64.dll", "Software\\Zorbane\\Quodeck", 2);
  }
  InstallTree tree_;
};

// Walks one object through its whole life: registry values first, then Initialize, a repeated
// Initialize, three reloads and Uninitialize. The steps build on each other, so the counts in
// later checks include what earlier steps recorded.
TEST_F(CGeneralSettingsTest, AFixtureInstallTreeInitialisesTheSingleton) {
  const std::string setup = "Software\\Microsoft\\ExchangeServer\\v14\\Setup";
  // Only the first element names std::pair; the element type is deduced from it and the braced
  // entries after it convert to that type.
  for (auto [name, value] : {std::pair{"MsiBuildMajor", 123u}, {"MsiBuildMinor", 4u}, {"MsiProductMajor", 14u},
                             {"MsiProductMinor", 1u}, {"NewestBuild", 9u}}) {
    ASSERT_EQ(platform::registry::SetDword(Hive::LocalMachine, setup, name, value), 0u);
  }
  ASSERT_EQ(platform::registry::SetDword(Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\MSExchange OWA",
                                         "SSLOffloaded", 1),
            0u);
  TestSettings s;
  ASSERT_TRUE(Init(s));
  std::string root = tree_.Root().string() + "/";
  EXPECT_TRUE(s.m_bInitialized);
  // The module lies in Quodeck/bin/x64/, and the module folder is the product folder two levels
  // above that. Folder values end with a slash, so names can be appended directly.
  EXPECT_EQ(s.m_strModuleFolder, root + "Quodeck/");
  EXPECT_EQ(s.m_strProductFolder, "Quodeck");
  // Common Files lies beside the product folder, not inside it.
  EXPECT_EQ(s.m_strCommonFiles, root + "Common Files/");
  EXPECT_EQ(s.m_strSettingsFolder, root + "Quodeck/Settings/");
  EXPECT_EQ(s.m_Handle.folders, std::vector<std::string>{root + "Quodeck/Settings/"});
  EXPECT_EQ(s.m_Handle.m_strRegistryKey, "Software\\Zorbane\\Quodeck");
  EXPECT_EQ(s.m_Resource.GetModulePath(), root + "Quodeck/Resource/qdckres64.dll");
  EXPECT_TRUE(s.m_bSSOLoaded);
  EXPECT_EQ(LogControl.fileSink.load(), &WriteLogFile);  // LogPrintFile now reaches the log file
  EXPECT_TRUE(s.m_RSALoader.IsLoaded());
  // The registry holds product version 14.1; major 14 is reported as 8 and the minor number is
  // passed on as it is.
  EXPECT_EQ(s.m_nExchangeVersion, 8);
  EXPECT_EQ(s.m_nExchangeMinor, 1);
  EXPECT_EQ(s.m_ExchangeSetup.MsiBuildMajor, 123u);
  EXPECT_TRUE(s.m_bSSLOffloaded);
  EXPECT_EQ(s.m_strModuleName, "quodeckISAPI.dll");
  // The set recorded at start-up is -1, not the 2 that Init passes.
  EXPECT_EQ(s.logSetups, std::vector<std::string>{"quodeckISAPI.dll/-1"});
  EXPECT_EQ(s.m_EventLog.registered, "Zorbane Quodeck");
  // A successful start reports exactly one event, with the info id.
  ASSERT_EQ(s.m_EventLog.events.size(), 1u);
  EXPECT_EQ(s.m_EventLog.events[0].id, 0x60000065u);
  EXPECT_FALSE(s.m_mapLocale.empty());
  EXPECT_EQ(s.m_vecSupportedLanguages.size(), 26u);

  // A second call loads nothing.
  EXPECT_TRUE(Init(s));
  // Both counts stay at 1, so an object that is already initialised returns true without loading
  // the settings or reporting its start again.
  EXPECT_EQ(s.m_Handle.folders.size(), 1u);
  EXPECT_EQ(s.m_EventLog.events.size(), 1u);

  // Per request: a reload runs the log set-up again; a failed refresh is reported.
  bool changed = false;
  EXPECT_TRUE(s.ReloadSettings(changed));
  EXPECT_FALSE(changed);
  s.m_Handle.refreshChanges = true;
  EXPECT_TRUE(s.ReloadSettings(changed));
  EXPECT_TRUE(changed);
  // One set-up comes from Initialize and one from the reload that saw a change. The unchanged
  // reload before it added none.
  EXPECT_EQ(s.logSetups.size(), 2u);
  s.m_Handle.refreshChanges = false;
  // A negative refresh result makes ReloadSettings return false, even though nothing was marked as
  // changed.
  s.m_Handle.refreshResult = -1;
  changed = false;
  EXPECT_FALSE(s.ReloadSettings(changed));

  // Shutting down also unloads the resource module and the RSA loader, not just the flag that
  // guards Initialize.
  EXPECT_TRUE(s.Uninitialize());
  EXPECT_FALSE(s.m_bInitialized);
  EXPECT_FALSE(s.m_Resource.IsLoaded());
  EXPECT_FALSE(s.m_RSALoader.IsLoaded());
}

// Each block uses a fresh object, so events and folders of one failure cannot leak into the next.
// The blocks cover a failed settings load, a module or resource that cannot be found, and a path
// that is too long.
TEST_F(CGeneralSettingsTest, FailuresGiveTheirErrorTextAndTwoEvents) {
  {
    TestSettings s;
    s.m_Handle.loadResult = E_FAIL;
    EXPECT_FALSE(Init(s));
    EXPECT_FALSE(s.m_bInitialized);
    std::string folder = tree_.Root().string() + "/Quodeck/Settings/";
    auto& events = s.m_EventLog.events;
    // Two message events and one error event, in this order: the load failure with its system
    // text, the plain error text, then the error id without texts.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].id, 0x60000074u);  // LogErrorEvent of the load
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    EXPECT_EQ(events[0].texts.at(0).rfind("ERROR: ", 0), 0u);
    // E_FAIL is 0x80004005, which printed as a signed 32-bit number is -2147467259.
    EXPECT_NE(events[0].texts.at(0).find(". Loading Settings failed " + folder + " -2147467259"), std::string::npos);
    EXPECT_EQ(events[1].id, 0x60000074u);  // the error text
    EXPECT_EQ(events[1].texts, std::vector<std::string>{"Loading Settings failed " + folder + " -2147467259"});
    EXPECT_EQ(events[2].id, 0xE0000079u);
    EXPECT_TRUE(events[2].texts.empty());
    // The log set-up follows a successful load, so a failed one must leave this list empty.
    EXPECT_TRUE(s.logSetups.empty());
    EXPECT_TRUE(s.m_bSSOLoaded);  // the bridge is loaded whatever the settings did
  }
  {
    TestSettings s;
    std::string error;
    // LoadSettings is called directly here to see the error text it hands back, which Initialize
    // does not return to its caller.
    EXPECT_FALSE(s.LoadSettings("other.dll", "qdckres64.dll", error, 2));
    EXPECT_EQ(error, "Can not get module path other.dll");
    // Written as its event, and nothing is derived from a module folder that is not known.
    ASSERT_FALSE(s.m_EventLog.events.empty());
    EXPECT_EQ(s.m_EventLog.events.back().type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(s.m_EventLog.events.back().texts, std::vector<std::string>{error});
    EXPECT_EQ(s.m_strModuleFolder, "");
    EXPECT_TRUE(s.m_Handle.folders.empty());
    EXPECT_FALSE(s.LoadSettings(nullptr, "qdckres64.dll", error, 2));
    // The module is found this time, so the failure comes from the resource file, and the text
    // names the full path that was tried.
    EXPECT_FALSE(s.LoadSettings("quodeckISAPI.dll", "missing.dll", error, 2));
    EXPECT_EQ(error, "Load resource file failed " + tree_.Root().string() + "/Quodeck/Resource/missing.dll");
  }
  {
    // The part below the root is already 8 + 250 + 24 = 282 characters, past the 260 of MAX_PATH
    // wherever the tree lies. The long folder name stays at 250 because common file systems allow
    // at most 255 bytes for one name.
    std::string deep = "Quodeck/" + std::string(250, 'd') + "/bin/x64/QuodeckISAPI.so";
    tree_.WriteFile(deep, "");
    std::string module = (tree_.Root() / deep).string();
    // Replaces the fixture's resolver for the rest of this test and accepts any module name.
    SetModulePathResolver([module](const std::string&, std::string& full) {
      full = module;
      return true;
    });
    TestSettings s;
    std::string error;
    EXPECT_FALSE(s.LoadSettings("quodeckISAPI.dll", "qdckres64.dll", error, 2));
    EXPECT_EQ(error, "Path length exceeded MAX_PATH ");
    EXPECT_TRUE(s.m_Handle.folders.empty());
  }
}

// The steps share one registry and one object, so their order matters: each call sees the keys
// written before it, and the last checks depend on values left by earlier ones.
TEST_F(CGeneralSettingsTest, ExchangeVersionCases) {
  const std::string v14 = "Software\\Microsoft\\ExchangeServer\\v14\\Setup";
  const std::string old = "Software\\Microsoft\\Exchange\\Setup";
  auto setAll = [](const std::string& key, DWORD major, DWORD minor) {
    for (auto [name, value] : {std::pair{"MsiBuildMajor", 1u}, {"MsiBuildMinor", 2u}, {"MsiProductMajor", major},
                               {"MsiProductMinor", minor}, {"NewestBuild", 3u}}) {
      platform::registry::SetDword(Hive::LocalMachine, key, name, value);
    }
  };
  TestSettings s;
  // Starts at a value that none of the steps yields, so the -1 below proves that the output was
  // written.
  int minor = 5;
  EXPECT_EQ(s.GetExchangeVersion(minor), 0);  // no keys at all
  EXPECT_EQ(minor, -1);
  // The older key maps product major 8 to 4.
  setAll(old, 8, 3);
  EXPECT_EQ(s.GetExchangeVersion(minor), 4);
  EXPECT_EQ(minor, 3);
  setAll(v14, 14, 0);  // both present: only v14 is read
  EXPECT_EQ(s.GetExchangeVersion(minor), 8);
  EXPECT_EQ(minor, 0);
  // Major 15 has no mapping and gives 0, yet the minor number is still passed back; a caller has
  // to look at the result before using it.
  setAll(v14, 15, 2);
  EXPECT_EQ(s.GetExchangeVersion(minor), 0);
  EXPECT_EQ(minor, 2);
  // A value of the wrong type ends the reading. MsiBuildMajor, read before it, keeps its 1, while
  // MsiProductMajor is 0 and not the 15 of the previous call, so the structure is cleared first.
  platform::registry::SetString(Hive::LocalMachine, v14, "MsiBuildMinor", "2", REG_SZ);
  EXPECT_EQ(s.GetExchangeVersion(minor), 0);
  EXPECT_EQ(minor, -1);
  EXPECT_EQ(s.m_ExchangeSetup.MsiBuildMajor, 1u);
  EXPECT_EQ(s.m_ExchangeSetup.MsiProductMajor, 0u);

  const std::string owa = "SYSTEM\\CurrentControlSet\\Services\\MSExchange OWA";
  EXPECT_EQ(s.GetRegistryInfo(), ERROR_FILE_NOT_FOUND);
  // Only the value 1 switches the flag on; 2 is read successfully but counts as off.
  platform::registry::SetDword(Hive::LocalMachine, owa, "SSLOffloaded", 2);
  EXPECT_EQ(s.GetRegistryInfo(), 0u);
  EXPECT_FALSE(s.m_bSSLOffloaded);
  platform::registry::SetDword(Hive::LocalMachine, owa, "SSLOffloaded", 1);
  EXPECT_EQ(s.GetRegistryInfo(), 0u);
  EXPECT_TRUE(s.m_bSSLOffloaded);
  // A text value is an error even if it says "1". The flag keeps the true from the previous read,
  // so a failed read does not reset it.
  platform::registry::SetString(Hive::LocalMachine, owa, "SSLOffloaded", "1", REG_SZ);
  EXPECT_EQ(s.GetRegistryInfo(), ERROR_INVALID_DATA);
  EXPECT_TRUE(s.m_bSSLOffloaded);
}

TEST(CGeneralSettingsLanguages, AcceptLanguagePicksTheResourceCode) {
  TestSettings s;
  // Initialize is not run here, so both language tables have to be filled by hand before any
  // lookup.
  s.FillLocaleTable();
  s.FillSupportedLanguages();
  std::string frTag = "fr-fr";
  LANGID frFr = 0;
  ASSERT_TRUE(s.FindLanguageID(frTag, frFr));
  // The resource code is not simply the tag cut at the hyphen: zh-TW gives cht, zh-HK gives chs
  // and nb-NO gives no, while pt-BR keeps its region and de-CH loses it.
  struct Case {
    const char* header;
    bool result;
    const char* code;
    bool langIsFirstTag;
  } cases[] = {
      {"fr-FR,fr;q=0.8,en;q=0.6", true, "fr", true},
      {"zh-TW", true, "cht", true},
      {"nb-NO", true, "no", true},
      {"pt-BR", true, "pt-br", true},
      {"de-CH", true, "de", true},
      {"zh-HK", true, "chs", true},
      {"en-US,en;q=0.5", true, "en", true},
  };
  for (const Case& c : cases) {
    std::string code;
    // Starts at 1 while the expected id starts at 0, so two lookups that both write nothing cannot
    // pass as equal.
    LANGID lang = 1;
    EXPECT_EQ(s.GetBrowserLanguage(c.header, code, lang), c.result) << c.header;
    EXPECT_EQ(code, c.code) << c.header;
    std::string first = c.header;
    LANGID expected = 0;
    s.FindLanguageID(first, expected);
    EXPECT_EQ(lang, expected) << c.header;
    EXPECT_NE(lang, 0) << c.header;
  }
  std::string code;
  LANGID lang = 1;
  EXPECT_TRUE(s.GetBrowserLanguage("fr-FR,fr;q=0.8", code, lang));
  EXPECT_EQ(lang, frFr);
  // An unknown tag still yields the usable code "en", but with false and id 0; the empty header
  // below gives the same code with id 9.
  EXPECT_FALSE(s.GetBrowserLanguage("xx", code, lang));
  EXPECT_EQ(code, "en");
  EXPECT_EQ(lang, 0);
  EXPECT_FALSE(s.GetBrowserLanguage("", code, lang));
  EXPECT_EQ(code, "en");
  EXPECT_EQ(lang, 9);
  // A quality value never chooses: only tags before the first ";" can.
  EXPECT_FALSE(s.GetBrowserLanguage("xx;q=0.8,de", code, lang));
  EXPECT_EQ(code, "en");
}

TEST(CGeneralSettingsHelpers, UserNamesFileNamesAndQuotes) {
  // One separator at most is handled: "a\b@c" loses the part before the backslash and keeps "b@c".
  // Nothing after the backslash is a failure that leaves the text alone, whereas "user@" is
  // accepted unchanged and "@domain" fails with an empty name.
  struct UserCase {
    const char* in;
    bool ok;
    const char* out;
  } users[] = {
      {"DOMAIN\\user", true, "user"}, {"user@domain", true, "user"}, {"DOMAIN/user", true, "user"},
      {"DOMAIN\\", false, "DOMAIN\\"}, {"user@", true, "user@"},    {"a\\b@c", true, "b@c"},
      {"@domain", false, ""},          {"", false, ""},              {"plain", true, "plain"},
  };
  for (const UserCase& c : users) {
    std::string user = c.in;
    EXPECT_EQ(CGeneralSettingsBase::ExtractUserName(user), c.ok) << c.in;
    EXPECT_EQ(user, c.out) << c.in;
  }
  TestSettings s;
  // The rule is finer than a list of reserved names: "con" is refused but "CON.log" passes,
  // "LPT3.txt" is refused despite its extension, and "xCOM1.log" is refused while "COMx_COM1.log"
  // passes.
  struct FileCase {
    const char* name;
    bool allowed;
  } files[] = {
      {" con ", false},      {"CON.log", true},       {"LPT3.txt", false}, {"xCOM1.log", false}, {"com1", false},
      {"COMPUTER.log", true}, {"COM1x", true},        {"COMx_COM1.log", true}, {"clocks$", false}, {"aux", false},
  };
  for (const FileCase& c : files) {
    ci_string name(c.name);
    EXPECT_EQ(s.IsAllowedFileName(name), c.allowed) << c.name;
  }
  // The name is trimmed in place, so the caller's string changes as well as being judged.
  ci_string trimmed(" a.txt ");
  s.IsAllowedFileName(trimmed);
  EXPECT_EQ(trimmed, ci_string("a.txt"));
  EXPECT_EQ(EscapeQuotes("it's \"x\""), "it\\'s \\\"x\\\"");
  EXPECT_EQ(EscapeQuotes(""), "");
  // Outer blanks are removed and each forbidden character becomes one underscore, so inner lengths
  // stay the same: the nine characters below give nine underscores.
  std::string name = " a:b?c ";
  ReplaceInvalidFileNameChars(name);
  EXPECT_EQ(name, "a_b_c");
  name = "\\/:\"?*<>|";
  ReplaceInvalidFileNameChars(name);
  EXPECT_EQ(name, "_________");
}

TEST(CGeneralSettingsEvents, LogEventAndLogErrorEvent) {
  TestSettings s;
  s.m_dwMessageEventID = 0x60000074;
  // A message that formats to nothing is dropped: the call returns 0 and no event is written.
  EXPECT_EQ(s.LogEvent(EVENTLOG_WARNING_TYPE, "%s", ""), 0u);
  EXPECT_TRUE(s.m_EventLog.events.empty());
  s.LogEvent(EVENTLOG_WARNING_TYPE, "n=%d", 3);
  ASSERT_EQ(s.m_EventLog.events.size(), 1u);
  EXPECT_EQ(s.m_EventLog.events[0].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(s.m_EventLog.events[0].texts, std::vector<std::string>{"n=3"});
  s.LogErrorEvent(ERROR_ACCESS_DENIED, EVENTLOG_ERROR_TYPE, "opening %s", "x");
  ASSERT_EQ(s.m_EventLog.events.size(), 2u);
  // The system text keeps its line break between "ERROR: " and ". ".
  EXPECT_EQ(s.m_EventLog.events[1].texts.at(0), "ERROR: Access is denied.\r\n. opening x");
  s.LogErrorEvent(0x1234567u, EVENTLOG_ERROR_TYPE, "unknown");  // no system text: an empty part
  ASSERT_EQ(s.m_EventLog.events.size(), 3u);
  EXPECT_EQ(s.m_EventLog.events[2].texts.at(0), "ERROR: . unknown");
}

}  // namespace
