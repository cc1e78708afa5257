// The scripted engine answers as told and records what it was given, in-process and through
// its control folder alike.
#include "tests/support/scriptedengine/ScriptedEngine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "abi/EngineOptions.h"
#include "abi/IConversionEngine.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/ErrorInfo.h"
#include "platform/security/Token.h"
#include "platform/win32/Handle.h"
#include "tests/support/installtree/InstallTree.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Utf8ToUtf16;
using platform::com::Variant;
using quodeck::test::EngineCall;
using quodeck::test::EngineScript;

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TakeErrorDescription() {
  ComPtr<platform::com::IErrorInfo> info;
  if (platform::com::GetErrorInfo(0, info.Put()) != S_OK) return {};
  Bstr description;
  info->GetDescription(&description);
  return platform::com::BstrToUtf8(description);
}

class ScriptedEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quodeck::test::RegisterScriptedEngine(), 0u); }

  ComPtr<IConversionEngine> Create(const std::string& clsid = quodeck::test::kScriptedEngineClassId) {
    ComPtr<IConversionEngine> engine;
    EXPECT_EQ(platform::com::CreateInstance(clsid, engine), S_OK);
    return engine;
  }

  quodeck::test::InstallTree tree_;
  quodeck::test::ScriptedEngine scripted_;
};

TEST_F(ScriptedEngineTest, RecordsOptionsAndConvertsAsTheUser) {
  ComPtr<IConversionEngine> engine = Create();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->SetOption(engine_option::kLogLevel, Variant::I4(3)), S_OK);
  EXPECT_EQ(engine->SetOption(engine_option::kFileName, Variant::StrUtf8("a\tb.txt")), S_OK);
  const std::filesystem::path page = tree_.Root() / "var" / "page.htm";

  platform::security::TokenInfo alice;
  alice.user = "alice";
  alice.domain = "QUODECK";
  ASSERT_TRUE(platform::security::Sid::Parse("S-1-5-21-1-2-3-1001", alice.userSid));
  HANDLE token = platform::security::CreateToken(alice);
  ASSERT_TRUE(SetThreadToken(nullptr, token));
  EXPECT_EQ(engine->Convert(Utf8ToUtf16("/in/doc.txt"), Utf8ToUtf16(page.string())), S_OK);
  RevertToSelf();
  CloseHandle(token);
  EXPECT_EQ(ReadFile(page), EngineScript{}.page);

  engine.Reset();
  const std::vector<EngineCall> calls = scripted_.Calls();
  std::vector<std::string> methods;
  for (const EngineCall& call : calls) methods.push_back(call.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"Create", "SetOption", "SetOption", "Convert", "Destroy"}));
  EXPECT_EQ(calls[1].vt, VT_I4);
  EXPECT_EQ(calls[1].value, "3");
  EXPECT_EQ(calls[2].vt, VT_BSTR);
  EXPECT_EQ(calls[2].variant, Variant::StrUtf8("a\tb.txt"));
  EXPECT_EQ(calls[3].source, "/in/doc.txt");
  EXPECT_EQ(calls[3].user, "QUODECK\\alice");
  EXPECT_EQ(calls[1].user, "");
  // The text form keeps every field, also a tab inside a value.
  EngineCall back;
  ASSERT_TRUE(EngineCall::FromLine(calls[2].ToLine(), back));
  EXPECT_EQ(back.value, "a\tb.txt");
  EXPECT_EQ(back.id, engine_option::kFileName);
}

TEST_F(ScriptedEngineTest, FailuresLeaveTheirErrorObject) {
  EngineScript fail;
  fail.mode = EngineScript::Mode::kFail;
  fail.failure = EngineErrorHresult(8);
  fail.description = "cannot read & convert";
  fail.rejectOptions[engine_option::kOwaTheme] = DISP_E_TYPEMISMATCH;
  scripted_.SetScript(fail, "bad.doc");
  scripted_.SetScript(EngineScript{});
  ComPtr<IConversionEngine> engine = Create();
  const std::string out = (tree_.Root() / "var" / "out.htm").string();

  EXPECT_EQ(engine->Convert(Utf8ToUtf16("/in/good.doc"), Utf8ToUtf16(out)), S_OK);
  EXPECT_EQ(engine->Convert(Utf8ToUtf16("/in/bad.doc"), Utf8ToUtf16(out)), EngineErrorHresult(8));
  EXPECT_EQ(TakeErrorDescription(), "cannot read & convert");
  ComPtr<platform::com::ISupportErrorInfo> support;
  ASSERT_EQ(engine->QueryInterface(platform::com::ISupportErrorInfo::IID, support.PutVoid()), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IConversionEngine::IID), S_OK);

  // Failing in rich views only: a text view of the document converts.
  EngineScript richOnly = fail;
  richOnly.failRichOnly = true;
  scripted_.SetScript(richOnly, "bad.doc");
  for (const LONG type : {1, 2}) {
    ComPtr<IConversionEngine> typed = Create();
    ASSERT_EQ(typed->SetOption(engine_option::kConversionType, Variant::I4(type)), S_OK);
    EXPECT_EQ(typed->Convert(Utf8ToUtf16("/in/bad.doc"), Utf8ToUtf16(out)), type == 2 ? EngineErrorHresult(8) : S_OK)
        << type;
  }

  // A rejected option belongs to the default script.
  scripted_.SetScript(fail);
  EXPECT_EQ(engine->SetOption(engine_option::kOwaTheme, Variant::StrUtf8("x")), DISP_E_TYPEMISMATCH);
  EXPECT_NE(TakeErrorDescription(), "");
}

TEST_F(ScriptedEngineTest, ProtectedDocumentsNeedTheirPassword) {
  EngineScript locked;
  locked.mode = EngineScript::Mode::kProtected;
  locked.password = "s3cret";
  scripted_.SetScript(locked);
  const std::string out = (tree_.Root() / "var" / "out.htm").string();
  ComPtr<IConversionEngine> engine = Create();
  EXPECT_EQ(engine->Convert(Utf8ToUtf16("/in/p.doc"), Utf8ToUtf16(out)), EngineErrorHresult(100));
  engine->SetOption(engine_option::kPassword, Variant::StrUtf8("wrong"));
  EXPECT_EQ(engine->Convert(Utf8ToUtf16("/in/p.doc"), Utf8ToUtf16(out)), EngineErrorHresult(100));
  engine->SetOption(engine_option::kPassword, Variant::StrUtf8("s3cret"));
  EXPECT_EQ(engine->Convert(Utf8ToUtf16("/in/p.doc"), Utf8ToUtf16(out)), S_OK);
  Bstr body, head;
  EXPECT_EQ(engine->Print(&body, &head), S_OK);
  EXPECT_EQ(platform::com::BstrToUtf8(body), locked.printBody);
}

TEST_F(ScriptedEngineTest, HeldCallsWaitForTheRelease) {
  EngineScript held;
  held.hold = true;
  scripted_.SetScript(held);
  const std::string out = (tree_.Root() / "var" / "out.htm").string();
  ComPtr<IConversionEngine> engine = Create();
  HRESULT result = E_FAIL;
  std::thread convert([&] { result = engine->Convert(Utf8ToUtf16("/in/x.txt"), Utf8ToUtf16(out)); });
  ASSERT_TRUE(scripted_.WaitHeld(1));
  EXPECT_FALSE(std::filesystem::exists(out));
  scripted_.Release();
  convert.join();
  EXPECT_EQ(result, S_OK);
  EXPECT_TRUE(std::filesystem::exists(out));
}

TEST_F(ScriptedEngineTest, TheControlFolderSteersACopyLoadedElsewhere) {
  // A copy of the library is another loaded object with its own state: the files decide.
  const std::filesystem::path library = quodeck::test::PlaceScriptedEngine(tree_.CommonBin());
  const std::string clsid = "{5C1E7A10-2B4D-4E8F-9A61-3D0C5B7E2F99}";
  ASSERT_EQ(quodeck::test::RegisterScriptedEngine(clsid, library.string()), 0u);
  quodeck::test::ScriptedEngineFiles files(tree_.CommonBin());
  EngineScript script;
  script.page = "line one\nline two";
  script.scanText.reset();
  script.scanResult = E_FAIL;
  files.SetScript(script);
  EngineScript held = script;
  held.hold = true;
  files.SetScript(held, "slow.txt");

  ComPtr<IConversionEngine> engine = Create(clsid);
  const std::string out = (tree_.Root() / "var" / "files.htm").string();
  EXPECT_EQ(engine->SetOption(engine_option::kLanguageId, Variant::I4(1036)), S_OK);
  EXPECT_EQ(engine->Convert(Utf8ToUtf16("/in/quick.txt"), Utf8ToUtf16(out)), S_OK);
  EXPECT_EQ(ReadFile(out), "line one\nline two");
  ComPtr<IPDFEngine> pdf;
  ASSERT_EQ(engine->QueryInterface(IPDFEngine::IID, pdf.PutVoid()), S_OK);
  Bstr text;
  VARIANT_BOOL scanned = VARIANT_TRUE;
  EXPECT_EQ(pdf->ScanDocument(Utf8ToUtf16("/in/quick.pdf"), &text, &scanned), E_FAIL);
  EXPECT_FALSE(text.has_value());

  HRESULT result = E_FAIL;
  std::thread convert([&] { result = engine->Convert(Utf8ToUtf16("/in/slow.txt"), Utf8ToUtf16(out)); });
  ASSERT_TRUE(files.WaitHeld(1));
  files.Release();
  convert.join();
  EXPECT_EQ(result, S_OK);

  const std::vector<EngineCall> calls = files.Calls();
  EXPECT_EQ(quodeck::test::OptionIds(calls), std::vector<LONG>{engine_option::kLanguageId});
  ASSERT_EQ(quodeck::test::CallsOf(calls, "Convert").size(), 2u);
  EXPECT_EQ(quodeck::test::CallsOf(calls, "Convert")[1].source, "/in/slow.txt");
  // The in-process hub of the built library saw none of this.
  EXPECT_TRUE(scripted_.Calls().empty());
}

TEST(EngineScriptText, RoundTrips) {
  EngineScript script;
  script.mode = EngineScript::Mode::kProtected;
  script.password = "p w\\d";
  script.failure = EngineErrorHresult(57);
  script.printHead = "<title>\r\n</title>";
  script.failRichOnly = true;
  script.rejectOptions = {{203, E_INVALIDARG}, {48, E_FAIL}};
  EngineScript back;
  ASSERT_TRUE(EngineScript::FromText(script.ToText(), back));
  EXPECT_EQ(back.ToText(), script.ToText());
  EXPECT_EQ(back.password, "p w\\d");
  EXPECT_TRUE(back.failRichOnly);
  EXPECT_FALSE(EngineScript::FromText("mode sideways\n", back));
}

}  // namespace
