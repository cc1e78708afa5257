// The engine binding: which engine object it makes, and the options that object receives, in
// order, with their types, from the scripted engine's own records.
#include "handler/CEngine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "abi/EngineOptions.h"
#include "common/FileSystem.h"
#include "platform/com/ErrorInfo.h"
#include "platform/registry/ClassRegistry.h"
#include "tests/handler/EngineFixture.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/logging/LogCapture.h"

namespace {

using quodeck::handler::AddEngineOption;
using quodeck::handler::CEngine;
using quodeck::handler::EngineOptionList;

using platform::com::ComPtr;
using platform::com::Variant;
using quodeck::test::CallsOf;
using quodeck::test::EngineCall;
using quodeck::test::EngineScript;
using quodeck::test::OptionIds;

// Each test drives a CEngine binding against the fixture's loaded settings and then judges it by
// the calls the scripted engine recorded, not by the binding's own state. The order is fixed:
// settings loaded, a script set if the test needs one, a binding made for a set and an engine,
// CreateEngine, then CreateOption. The records pile up in one place, so a test that makes several
// engines sees the calls of all of them together.
class EngineBindingTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so no test works on settings that
  // did not load.
  void SetUp() override { ASSERT_EQ(fixture_.loaded, S_OK); }
  // The resolver is a global hook and can still hold a lambda of the finished test, so it is taken
  // out before the next test starts.
  void TearDown() override { SetModulePathResolver(nullptr); }

  CEngine Binding(std::int32_t set, std::int32_t engine) {
    // The lambda holds the test object and asks it for the settings when called. The binding can
    // be returned by value, but must not be used once the test object is gone.
    CEngine binding([this] { return &fixture_.settings; });
    binding.m_nSettingID = set;
    binding.m_nEngineID = engine;
    return binding;
  }

  // The handler library seen at <root>/Quodeck/bin/x64: the resource path is found.
  void PlaceHandlerLibrary() {
    const std::string library = (fixture_.tree.QuodeckBin() / "Quodeck.so").string();
    // The path is captured by value because the resolver is called after this function has
    // returned. Another module name is answered with false and leaves the output as it was.
    SetModulePathResolver([library](const std::string& name, std::string& full) {
      if (name != "Quodeck.dll") return false;
      full = library;
      return true;
    });
  }

  static EngineOptionList RequestList() {
    EngineOptionList list;
    // These three go out as 178, 187 and 209, in this order. The last id is also a standard
    // option, so a full run sends 209 twice, the second time with the request's value.
    AddEngineOption(list, engine_option::kConversionType, Variant::I4(1));
    AddEngineOption(list, engine_option::kUserAgent, Variant::StrUtf8("agent"));
    AddEngineOption(list, engine_option::kDefaultConversion, Variant::I4(1));
    return list;
  }

  // The SetOption calls of the one engine object made, as (id, type, value text).
  struct Sent {
    LONG id;
    VARTYPE vt;
    std::string value;
    // EXPECT_EQ on the vectors needs this. Id, type and text must all agree, so a number sent as
    // VT_BSTR fails even if its text is the same.
    bool operator==(const Sent&) const = default;
  };
  std::vector<Sent> SentOptions() const {
    std::vector<Sent> sent;
    for (const EngineCall& call : CallsOf(fixture_.engine.Calls(), "SetOption")) sent.push_back({call.id, call.vt, call.value});
    return sent;
  }

  quodeck::test::EngineFixture fixture_;
};

TEST_F(EngineBindingTest, CreatesTheEngineOfSetting31) {
  CEngine binding = Binding(1, 5);
  ComPtr<IConversionEngine> engine;
  ASSERT_EQ(binding.CreateEngine(engine), S_OK);
  ASSERT_TRUE(engine);
  // The class id may come from the set's own items too.
  CEngine setLevel = Binding(2, 3);
  ComPtr<IConversionEngine> second;
  EXPECT_EQ(setLevel.CreateEngine(second), S_OK);
  // Two bindings give two factory calls: the second is not served from the first engine.
  EXPECT_EQ(CallsOf(fixture_.engine.Calls(), "Create").size(), 2u);
}

TEST_F(EngineBindingTest, CreateEngineFailures) {
  // Each row fails one step later than the row before: engine 8 yields no class id (the two spaces
  // after CLSID mark the gap), engine 9 has a text that does not parse as one, and engine 10 has a
  // well-formed class id that is not registered.
  struct Case {
    std::int32_t engine;
    HRESULT expected;
    const char* logged;
  } cases[] = {
      {8, E_FAIL, "CreateEngine failed for CLSID  Engine ID 8 Criteria ID 1"},
      {9, static_cast<HRESULT>(0x800401F3), "CreateEngine failed to get CLSID {not-a-class-id} Engine ID 9 Criteria ID 1"},
      {10, static_cast<HRESULT>(0x80040034), "failed to create Engine CLSID {00000000-1111-2222-3333-444444444444} Engine ID 10"},
  };
  for (const Case& c : cases) {
    quodeck::test::LogCapture log;
    CEngine binding = Binding(1, c.engine);
    ComPtr<IConversionEngine> engine;
    EXPECT_EQ(binding.CreateEngine(engine), c.expected) << c.engine;
    EXPECT_FALSE(engine);
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
  // None of them reached a component.
  EXPECT_TRUE(CallsOf(fixture_.engine.Calls(), "Create").empty());
  // The unregistered class's number is 52 in an interface-facility HRESULT.
  EXPECT_EQ(HRESULT_CODE(cases[2].expected), 52);
  // In 0x80040034 the low 16 bits are 0x0034, which is 52, and the facility bits hold 4, which is
  // FACILITY_ITF.
  EXPECT_EQ(HRESULT_FACILITY(cases[2].expected), FACILITY_ITF);
}

TEST_F(EngineBindingTest, AComponentThatIsNoEngineIsRefused) {
  // Engine 10's class id names the cache component: created, but it offers no IConversionEngine.
  ASSERT_EQ(platform::registry::RegisterClassId(quodeck::test::kUnregisteredClassId, quodeck::test::CacheComponentPath(),
                                                "QdCreateInstance"),
            0u);
  CEngine binding = Binding(1, 10);
  ComPtr<IConversionEngine> engine;
  // Here it is the request for the interface that fails, so the result differs from the 0x80040034
  // given while the class is unregistered.
  EXPECT_EQ(binding.CreateEngine(engine), E_NOINTERFACE);
  EXPECT_FALSE(engine);
}

TEST_F(EngineBindingTest, AFactoryFailureIsReportedWithItsErrorObject) {
  EngineScript refuse;
  refuse.createResult = static_cast<HRESULT>(0x80070005);
  refuse.description = "licence & <expired>";
  // The script decides what the factory returns, so it must be in place before CreateEngine runs.
  fixture_.engine.SetScript(refuse);
  quodeck::test::LogCapture log;
  CEngine binding = Binding(1, 5);
  ComPtr<IConversionEngine> engine;
  EXPECT_EQ(binding.CreateEngine(engine), static_cast<HRESULT>(0x80070005));
  EXPECT_FALSE(engine);
  // The description is expected with its & and angle brackets unchanged, followed by the HRESULT
  // in hexadecimal.
  EXPECT_TRUE(log.Contains("Create Engine 5  CLSID " + std::string(quodeck::test::kScriptedEngineClassId) +
                           ". licence & <expired>, HR: 0x80070005"))
      << log.Text();
  // The error object was taken: nothing is left for a later call to misread.
  ComPtr<platform::com::IErrorInfo> left;
  // GetErrorInfo hands over the thread's error object and clears it; S_FALSE means there was none
  // to hand over.
  EXPECT_EQ(platform::com::GetErrorInfo(0, left.Put()), S_FALSE);
}

TEST_F(EngineBindingTest, SendsTheStandardOptionsTheBundleAndThenTheRequestList) {
  PlaceHandlerLibrary();
  CEngine binding = Binding(1, 4);
  ComPtr<IConversionEngine> engine;
  ASSERT_EQ(binding.CreateEngine(engine), S_OK);
  EXPECT_EQ(binding.CreateOption(engine, RequestList()), S_OK);

  // Seen from the library in Quodeck/bin/x64, the resource lies two directories up and then in
  // Resource.
  const std::string resource = (fixture_.tree.Root() / "Quodeck" / "Resource" / "qdckres64.dll").string();
  // Comparing vectors checks the order as well as the content. The first twelve entries are
  // standard options, the last three are RequestList.
  const std::vector<Sent> expected = {
      {195, VT_BSTR, resource},
      {222, VT_I4, "1"},
      {192, VT_I4, "0"},
      {194, VT_I4, "500"},
      {193, VT_BSTR, GetLogPath()},
      {191, VT_I4, "3"},
      {197, VT_I4, "2"},
      {198, VT_BSTR, "<dl>"},
      {199, VT_BSTR, "</dl>"},
      {200, VT_BSTR, "%s: %s"},
      {201, VT_I4, "0"},
      {209, VT_I4, "1"},
      {178, VT_I4, "1"},
      {187, VT_BSTR, "agent"},
      {209, VT_I4, "1"},
  };
  EXPECT_EQ(SentOptions(), expected);

  // The bundle comes after 197 and before 198, as the settings' array of set 1.
  const std::vector<EngineCall> calls = fixture_.engine.Calls();
  std::vector<std::string> order;
  for (const EngineCall& call : calls) {
    if (call.method == "SetBunchOptions" || (call.method == "SetOption" && (call.id == 197 || call.id == 198))) {
      // The id is appended to the method name, giving SetOption197. For SetBunchOptions the
      // recorded id is the settings set, hence SetBunchOptions1.
      order.push_back(call.method + std::to_string(call.id));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"SetOption197", "SetBunchOptions1", "SetOption198"}));
  const EngineCall bunch = CallsOf(calls, "SetBunchOptions").front();
  // An id and its value share one row of two columns, so the elements are variants and the columns
  // may differ in type.
  EXPECT_EQ(bunch.vt, VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(bunch.value, "[1x2]{5|50}") << "row 0: id 5 and its value";
}

TEST_F(EngineBindingTest, DefaultsAndOptionsSentOnlyWhenSet) {
  // Engine 5 has only its class id: 75, 76 missing send nothing, 67 missing picks the 32-bit
  // library, every other setting takes its default (209: 0 among the standard options).
  PlaceHandlerLibrary();
  CEngine binding = Binding(1, 5);
  ComPtr<IConversionEngine> engine;
  ASSERT_EQ(binding.CreateEngine(engine), S_OK);
  // With an empty request list the records hold the standard options alone. There are eleven here,
  // since 222 is not sent.
  EXPECT_EQ(binding.CreateOption(engine, {}), S_OK);
  const std::string resource = (fixture_.tree.Root() / "Quodeck" / "Resource" / "qdckres.dll").string();
  const std::vector<Sent> expected = {
      {195, VT_BSTR, resource}, {192, VT_I4, "1"},  {194, VT_I4, "2048"}, {193, VT_BSTR, GetLogPath()},
      {191, VT_I4, "0"},        {197, VT_I4, "0"},  {198, VT_BSTR, ""},   {199, VT_BSTR, ""},
      {200, VT_BSTR, ""},       {201, VT_I4, "1"},  {209, VT_I4, "0"},
  };
  EXPECT_EQ(SentOptions(), expected);
}

TEST_F(EngineBindingTest, WithoutTheHandlerLibraryNoResourcePathIsSent) {
  SetModulePathResolver([](const std::string&, std::string&) { return false; });
  CEngine binding = Binding(1, 5);
  ComPtr<IConversionEngine> engine;
  ASSERT_EQ(binding.CreateEngine(engine), S_OK);
  EXPECT_EQ(binding.CreateOption(engine, {}), S_OK);
  // With a path, 195 would come first. Without one it is left out and 192 opens the list, while
  // CreateOption still succeeds.
  EXPECT_EQ(OptionIds(fixture_.engine.Calls()).front(), 192);
}

TEST_F(EngineBindingTest, WithoutABundleOnlyTheOptionsUpTo197AreSent) {
  quodeck::test::LogCapture log;
  CEngine binding = Binding(2, 3);
  ComPtr<IConversionEngine> engine;
  ASSERT_EQ(binding.CreateEngine(engine), S_OK);
  // A missing bundle ends the call at the point where the bundle is due, so neither the standard
  // options from 198 on nor the request list follow.
  EXPECT_EQ(binding.CreateOption(engine, RequestList()), E_FAIL);
  EXPECT_EQ(OptionIds(fixture_.engine.Calls()), (std::vector<LONG>{192, 194, 193, 191, 197}));
  EXPECT_TRUE(CallsOf(fixture_.engine.Calls(), "SetBunchOptions").empty());
  EXPECT_TRUE(log.Contains("Create option can not get Options  for Engine 3")) << log.Text();
}

TEST_F(EngineBindingTest, RefusedOptions) {
  struct Case {
    const char* name;
    std::map<LONG, HRESULT> reject;
    HRESULT bunch;
    HRESULT expected;
    // The refused option is itself recorded, so the first row ends at 194. A refused bundle is no
    // SetOption call, so there the last id is 197.
    LONG lastSent;  // the last option id the engine received
  } cases[] = {
      // A standard option the engine refuses ends the call with its HRESULT.
      {"standard", {{194, DISP_E_TYPEMISMATCH}}, S_OK, DISP_E_TYPEMISMATCH, 194},
      {"bundle", {}, E_INVALIDARG, E_INVALIDARG, 197},
      // A request option the engine refuses changes nothing: the list goes on.
      {"request", {{178, E_INVALIDARG}}, S_OK, S_OK, 209},
  };
  for (const Case& c : cases) {
    quodeck::test::ScriptedEngine& scripted = fixture_.engine;
    EngineScript script;
    script.rejectOptions = c.reject;
    script.bunchResult = c.bunch;
    scripted.SetScript(script);
    // The records are not cleared between rows. This count shows that the row added ids of its
    // own; otherwise ids.back() could belong to the row before.
    const std::size_t before = OptionIds(scripted.Calls()).size();
    CEngine binding = Binding(1, 5);
    ComPtr<IConversionEngine> engine;
    ASSERT_EQ(binding.CreateEngine(engine), S_OK);
    // Capturing starts after CreateEngine, so the text searched below comes from CreateOption.
    quodeck::test::LogCapture log;
    EXPECT_EQ(binding.CreateOption(engine, RequestList()), c.expected) << c.name;
    const std::vector<LONG> ids = OptionIds(scripted.Calls());
    ASSERT_GT(ids.size(), before) << c.name;
    EXPECT_EQ(ids.back(), c.lastSent) << c.name;
    if (FAILED(c.expected)) {
      EXPECT_TRUE(log.Contains("CEngineVerity::CreateOption() Error")) << c.name;
    }
    platform::com::IErrorInfo* stale = nullptr;
    // A refused call may leave an error object on the thread. It is taken here so that it does not
    // reach the next row, and since GetErrorInfo passes its reference to the caller, it has to be
    // released.
    platform::com::GetErrorInfo(0, &stale);
    if (stale) stale->Release();
  }
}

TEST_F(EngineBindingTest, TheEngineIsReleasedByTheCalls) {
  CEngine binding = Binding(2, 3);
  {
    ComPtr<IConversionEngine> engine;
    ASSERT_EQ(binding.CreateEngine(engine), S_OK);
    // The reference is moved in, so nothing in this block keeps the engine alive afterwards. This
    // binding has no bundle and leaves early with E_FAIL; the one below runs to the end.
    binding.CreateOption(std::move(engine), {});
  }
  CEngine full = Binding(1, 4);
  {
    ComPtr<IConversionEngine> engine;
    ASSERT_EQ(full.CreateEngine(engine), S_OK);
    full.CreateOption(std::move(engine), RequestList());
  }
  // Two engines destroyed means that both the early exit and the full run let go of the last
  // reference.
  EXPECT_EQ(CallsOf(fixture_.engine.Calls(), "Destroy").size(), 2u);
}

TEST(EngineBindingWithoutSettings, EverySettingReadsAsMissing) {
  quodeck::test::InstallTree tree;
  quodeck::test::ScriptedEngine scripted;
  // Made without a source of settings, the binding finds no class id and gives the same E_FAIL as
  // engine 8 in CreateEngineFailures.
  CEngine binding;
  ComPtr<IConversionEngine> engine;
  EXPECT_EQ(binding.CreateEngine(engine), E_FAIL);
  EXPECT_TRUE(scripted.Calls().empty());
}

// The settings lookups behind the binding.
TEST(EngineSettingsLookups, BundleAndSummaryKeys) {
  quodeck::test::EngineFixture fixture;
  ASSERT_EQ(fixture.loaded, S_OK);
  // This is a reference, not a copy, so the lookups after the reload below read the reloaded
  // model.
  const CQDSettings& settings = fixture.settings.m_Handle.m_Settings;
  OptionArrayHandle bundle;
  ASSERT_TRUE(settings.GetEngineOptions(EngineId(4), bundle, SettingsSetId(1)));
  ASSERT_TRUE(bundle);
  Variant id;
  // Row 0, column 0 holds the option id, the 5 seen in the recorded bundle text [1x2]{5|50}.
  ASSERT_EQ(bundle->array->GetElement({0, 0}, id), S_OK);
  EXPECT_EQ(id.AsI4(), 5);
  // A reload replaces the model but not an array already handed out.
  ASSERT_EQ(fixture.settings.m_Handle.m_Settings.Load((fixture.tree.QuodeckSettings() / "SWSettings.xml").string()), S_OK);
  ASSERT_EQ(bundle->array->GetElement({0, 0}, id), S_OK);
  EXPECT_EQ(id.AsI4(), 5);

  OptionArrayHandle none;
  // Both misses, an engine without a bundle and a set number that yields nothing, return false and
  // leave the handle empty.
  EXPECT_FALSE(settings.GetEngineOptions(EngineId(3), none, SettingsSetId(2)));
  EXPECT_FALSE(settings.GetEngineOptions(EngineId(4), none, SettingsSetId(7)));
  EXPECT_FALSE(none);

  // The ids are not sorted, and 0 is kept as an entry. Where there are none, the result is an
  // empty vector.
  EXPECT_EQ(settings.GetEngineSummaryIds(SettingsSetId(1)), (std::vector<std::int32_t>{3, 1, 32, 0}));
  EXPECT_TRUE(settings.GetEngineSummaryIds(SettingsSetId(2)).empty());
  EXPECT_TRUE(settings.GetEngineSummaryIds(SettingsSetId(7)).empty());
}

}  // namespace
