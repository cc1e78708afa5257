// The session's engine run: the request's option list as the engine receives it (order, types,
// what is left out), and the mapping of a failed Convert to the product's code, the engine
// that ran last and the fallback page's text.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "abi/ConversionMarks.h"
#include "abi/EngineOptions.h"
#include "abi/IConversionEngine.h"
#include "common/LogRedact.h"
#include "common/PageEscape.h"
#include "common/TextHelpers.h"
#include "handler/CXMLBuilder.h"
#include "platform/eventlog/EventLog.h"
#include "platform/storage/PropertySet.h"
#include "platform/win32/Errors.h"
#include "tests/support/handlerfixtures/SessionFixture.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/storage/CompoundFileWriter.h"
#include "tests/support/storage/PropertySetWriter.h"

namespace quodeck::test {
namespace {

namespace fs = std::filesystem;
using platform::com::Variant;
using quodeck::test::CompoundFileWriter;
using quodeck::test::PropertySetWriter;

// The options of the request's own list: everything SetOption received after the standard
// options' 209 of engine object `instance` (0: the last one made).
std::vector<EngineCall> RequestOptions(const std::vector<EngineCall>& calls, int instance = 0) {
  if (instance == 0 && !CallsOf(calls, "Create").empty()) instance = CallsOf(calls, "Create").back().instance;
  std::vector<EngineCall> options;
  bool afterStandard = false;
  for (const EngineCall& call : CallsOf(calls, "SetOption")) {
    if (call.instance != instance) continue;
    if (afterStandard) options.push_back(call);
    if (call.id == engine_option::kDefaultConversion) afterStandard = true;
  }
  return options;
}

std::vector<LONG> Ids(const std::vector<EngineCall>& options) {
  std::vector<LONG> ids;
  for (const EngineCall& call : options) ids.push_back(call.id);
  return ids;
}

const EngineCall* Find(const std::vector<EngineCall>& options, LONG id) {
  for (const EngineCall& call : options) {
    if (call.id == id) return &call;
  }
  return nullptr;
}

class ConversionRunTest : public SessionFixture {
 protected:
  // One run of a fresh session for the source `name`; the result.
  HRESULT Run(LONG engine = 0, LONG set = kSetPlain, const std::string& password = {}) {
    session_ = MakeSession(engine, set, password);
    const std::string source = Download("doc.txt");
    output_ = MessageFolder() + "doc/doc.htm";
    session_->SetServer("doc");
    return session_->ConvertAttachement(source, output_);
  }

  std::unique_ptr<Session> session_;
  std::string output_;
};

TEST_F(ConversionRunTest, TheRequestsOptionsArriveInOrderWithTheirTypes) {
  SetQuery("cmd=viewattachment&bld=15.1&thm=blue&prexp=2&586bwew3=ABCDEF");
  settings_->m_OWAConfig.m_vecBlockedFileTypes = {".ade", ".bat"};
  LogCapture log;
  ASSERT_EQ(Run(), S_OK) << log.Text();
  const std::vector<EngineCall> options = RequestOptions(scripted_.Calls());
  struct Expected {
    LONG id;
    VARTYPE vt;
    std::string value;  // "*": not compared here
  };
  const Expected expected[] = {
      {178, VT_I4, "0"},
      {187, VT_BSTR, "Mozilla/5.0 (X11; Linux x86_64)"},
      {188, VT_BSTR, "cmd=viewattachment&bld=15.1&thm=blue&prexp=2&586bwew3=ABCDEF"},
      {184, VT_BSTR, "http://mail.quodeck.test/X-Quodeck/zbmo/close.html?CID-77"},
      {179, VT_BSTR, "http://mail.quodeck.test/X-Quodeck/cmd/show/file/CID-77/doc/"},
      {48, VT_BSTR, MessageFolder() + "doc/"},
      {183, VT_BSTR, "http://mail.quodeck.test/X-Quodeck"},
      {182, VT_I4, "60"},
      {190, VT_BSTR, "en"},
      {196, VT_I4, "1024"},
      {204, VT_I4, "0"},
      {206, VT_BSTR, "Plan Q1.txt"},
      {215, VT_BSTR, "15.1"},
      {216, VT_BSTR, "blue"},
      {217, VT_I4, "*"},
      {207, VT_BSTR, "ABCDEF"},
      {208, VT_BSTR, "exe;.ade;.bat;"},
      {209, VT_I4, "1"},
      {211, VT_BSTR, "owa"},
      {212, VT_BSTR, "CID-77"},
      {189, VT_BSTR, "4242"},
      {214, VT_I4, "2048"},
      {220, VT_I4, "1"},
      {221, VT_I4, "1"},
  };
  ASSERT_EQ(options.size(), std::size(expected)) << ::testing::PrintToString(Ids(options));
  for (std::size_t i = 0; i < options.size(); ++i) {
    EXPECT_EQ(options[i].id, expected[i].id) << i;
    EXPECT_EQ(options[i].vt, expected[i].vt) << options[i].id;
    if (expected[i].value != "*") {
      EXPECT_EQ(options[i].value, expected[i].value) << options[i].id;
    }
  }
  EXPECT_EQ(ReadWhole(output_), EngineScript{}.page);
}

// The engine writes its pages without a flush each: the run leaves the folder marked
// unfinished (start-up would delete it) until the view registers it and flushes it. A scan of
// a PDF writes no page and leaves no mark.
TEST_F(ConversionRunTest, TheRunLeavesItsFolderMarkedUnfinishedButAScanDoesNot) {
  ASSERT_EQ(Run(), S_OK);
  EXPECT_EQ(ReadWhole(output_), EngineScript{}.page);
  EXPECT_TRUE(fs::is_regular_file(MessageFolder() + "doc/" + kUnfinishedMarkName));

  EngineScript script;
  script.scanText = std::string("<DATA><SCANNED>1</SCANNED></DATA>");
  scripted_.SetScript(script);
  params_.m_bScan = true;
  session_ = MakeSession(2, kSetPlain);
  ASSERT_EQ(session_->ConvertAttachement(Download("doc.pdf"), MessageFolder() + "scanned/Page_1.htm"), S_OK);
  EXPECT_TRUE(fs::is_directory(MessageFolder() + "scanned"));
  EXPECT_FALSE(fs::exists(MessageFolder() + "scanned/" + kUnfinishedMarkName));
}

// No password, no 203; a password gives 203 after the language id (and the summary).
TEST_F(ConversionRunTest, ThePasswordIsSentOnlyWhenGiven) {
  for (const std::string password : {"", "s3cret"}) {
    LogCapture log;
    ASSERT_EQ(Run(0, kSetPlain, password), S_OK) << log.Text();
    const std::vector<EngineCall> options = RequestOptions(scripted_.Calls());
    const EngineCall* sent = Find(options, engine_option::kPassword);
    EXPECT_EQ(sent != nullptr, !password.empty());
    if (sent != nullptr) {
      EXPECT_EQ(sent->variant, Variant::StrUtf8(password));
      const std::vector<LONG> ids = Ids(options);
      const auto at = std::find(ids.begin(), ids.end(), engine_option::kPassword) - ids.begin();
      EXPECT_EQ(ids[at - 1], engine_option::kLanguageId);
      EXPECT_EQ(ids[at + 1], engine_option::kSetting4);
    }
    if (!password.empty()) {
      EXPECT_FALSE(log.Contains(password)) << "the password never reaches the log";
    }
  }
}

// A document whose summary cannot be read gets no option 202; one whose summary holds the
// set's keys gets them as rows in the set's order (Author, then Title), between the language
// id and the password.
TEST_F(ConversionRunTest, TheSummaryOptionOnlyWhenTheSummaryWasRead) {
  LogCapture log;
  ASSERT_EQ(Run(0, kSetPlain, "pw"), S_OK);
  EXPECT_EQ(Find(RequestOptions(scripted_.Calls()), engine_option::kSummary), nullptr);

  auto stream = [](const PropertySetWriter::FormatId& format, std::uint32_t id, const std::string& text) {
    PropertySetWriter writer;
    writer.Section(format);
    writer.Add(id, TypedLpStr(text));
    return writer.Build();
  };
  CompoundFileWriter file;
  file.AddStream(platform::storage::kSummaryInformationName,
                 stream(platform::storage::kFmtIdSummaryInformation, 4, "Ann Author"));
  file.AddStream(platform::storage::kDocSummaryInformationName,
                 stream(platform::storage::kFmtIdDocSummaryInformation, 15, "Quodeck Ltd"));
  session_ = MakeSession(0, kSetPlain, "pw");
  const std::string source = Download("doc.doc", file.Build());
  session_->SetServer("doc");
  ASSERT_EQ(session_->ConvertAttachement(source, MessageFolder() + "doc/doc.htm"), S_OK) << log.Text();
  const std::vector<EngineCall> options = RequestOptions(scripted_.Calls());
  const EngineCall* summary = Find(options, engine_option::kSummary);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->vt, VT_ARRAY | VT_VARIANT);
  const platform::com::SafeArrayPtr& rows = summary->variant.AsArray();
  ASSERT_TRUE(rows);
  Variant author;
  ASSERT_EQ(rows->GetElement({1, 0}, author), S_OK);
  EXPECT_EQ(author, Variant::StrUtf8("Ann Author"));
  const std::vector<LONG> ids = Ids(options);
  const auto at = std::find(ids.begin(), ids.end(), engine_option::kSummary) - ids.begin();
  EXPECT_EQ(ids[at - 1], engine_option::kLanguageId);
  EXPECT_EQ(ids[at + 1], engine_option::kPassword);
}

// The PDF engine's scan: its text is the answer, whatever the HRESULT; without a text, the
// result XML of the failure with the engine's description.
TEST_F(ConversionRunTest, AScanAnswersTheEnginesTextOrTheFailuresXml) {
  struct Case {
    const char* label;
    HRESULT hr;
    std::optional<std::string> text;
    std::string result;
  };
  const Case cases[] = {
      {"scanned", S_OK, std::string("<DATA><SCANNED>1</SCANNED></DATA>"), "<DATA><SCANNED>1</SCANNED></DATA>"},
      {"text with a failure", E_FAIL, std::string("<DATA>partial</DATA>"), "<DATA>partial</DATA>"},
      {"failure without text", EngineErrorHresult(12), std::nullopt,
       quodeck::handler::BuildResultXML(EngineErrorHresult(12), "scan <failed> & stopped")},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EngineScript script;
    script.scanResult = c.hr;
    script.scanText = c.text;
    script.description = "scan <failed> & stopped";
    scripted_.SetScript(script);
    params_.m_bScan = true;
    session_ = MakeSession(2, kSetPlain);
    const HRESULT hr = session_->ConvertAttachement(Download("doc.pdf"), MessageFolder() + "doc/Page_1.htm");
    EXPECT_EQ(hr, c.hr) << c.label;
    EXPECT_EQ(session_->GetResult(), c.result) << c.label;
    EXPECT_EQ(CallsOf(scripted_.Calls(), "Convert").size(), 0u) << c.label;
  }
}

TEST_F(ConversionRunTest, ConvertedPagesOfThePdfEngineAreFlagged) {
  LogCapture log;
  params_.m_bConvertedPages = true;
  ASSERT_EQ(Run(2, kSetPlain), S_OK);
  EXPECT_EQ(Ids(RequestOptions(scripted_.Calls())).back(), engine_option::kConvertedPages);
  ASSERT_EQ(Run(0, kSetPlain), S_OK);
  EXPECT_EQ(Find(RequestOptions(scripted_.Calls()), engine_option::kConvertedPages), nullptr);
}

TEST_F(ConversionRunTest, TheBackgroundColourIsThreeOrSixHexDigitsElseTheDefault) {
  const std::pair<std::string, std::string> cases[] = {
      {"cmd=viewattachment", "f3f3f3"},
      {"cmd=viewattachment&586bwew3=abc", "abc"},
      {"cmd=viewattachment&586bwew3=FFFFFF", "FFFFFF"},
      {"cmd=viewattachment&586bwew3=red", "f3f3f3"},
      {"cmd=viewattachment&586bwew3=ffffff%22%3Balert(1)", "f3f3f3"},
      {"cmd=viewattachment&586bwew3=ffff", "f3f3f3"},
  };
  for (const auto& [query, colour] : cases) {
    LogCapture log;
    SetQuery(query);
    ASSERT_EQ(Run(), S_OK);
    const std::vector<EngineCall> options = RequestOptions(scripted_.Calls());
    const EngineCall* sent = Find(options, engine_option::kBackgroundColour);
    ASSERT_NE(sent, nullptr) << query;
    EXPECT_EQ(sent->value, colour) << query;
  }
}

// A failed Convert's HRESULT in; the code, the engine that ran last, the fallback page's text
// (empty: no fallback run) and the last HRESULT out.
TEST_F(ConversionRunTest, AFailedConvertMapsToTheProductsCode) {
  auto text = [&](std::uint32_t id, const char* hex) {
    std::u16string loaded;
    settings_->LoadString(id, loaded, 1033);
    return loaded + platform::com::Utf8ToUtf16(std::string(" (0x") + hex + ")");
  };
  struct Case {
    const char* label;
    HRESULT hr;
    LONG set;
    LONG contextEngine;
    HRESULT code;
    LONG engine;
    std::u16string fallback;
    HRESULT last;
  };
  const Case cases[] = {
      // Without a fallback: the mapping alone.
      {"E_FAIL", E_FAIL, kSetNoFallback, 0, E_FAIL, 0, u"", E_FAIL},
      {"Win32 access denied", static_cast<HRESULT>(0x80070005), kSetNoFallback, 0, static_cast<HRESULT>(0x80070005), 0,
       u"", static_cast<HRESULT>(0x80070005)},
      {"facility 17", static_cast<HRESULT>(0x80110001), kSetNoFallback, 0, static_cast<HRESULT>(0x80110001), 0, u"",
       static_cast<HRESULT>(0x80110001)},
      {"other facility", static_cast<HRESULT>(0x80030002), kSetNoFallback, 0, static_cast<HRESULT>(0x80030002), 0, u"",
       static_cast<HRESULT>(0x80030002)},
      {"product number", EngineErrorHresult(9), kSetNoFallback, 0, 9, 0, u"", 0},
      {"interface error without number", EngineErrorHresult(0), kSetNoFallback, 0, 6, 0, u"", 0},
      {"class not registered", REGDB_E_CLASSNOTREG, kSetPlain, 0, 52, 0, u"", REGDB_E_CLASSNOTREG},
      {"password needed", EngineErrorHresult(100), kSetPlain, 0, 100, 0, u"", 0},
      {"PDF the general engine cannot read", EngineErrorHresult(8), kSetPlain, 2, 100, 0, u"", 0},
      // With the fallback: its page's text names the message and the code. The fallback engine
      // (scripted like the first) fails too: a product number stands, an HRESULT gives its low word.
      {"unreadable", EngineErrorHresult(7), kSetPlain, 0, 7, 6, text(175, "7"), 0},
      {"message 176", EngineErrorHresult(57), kSetPlain, 0, 57, 6, text(176, "39"), 0},
      {"number 8", EngineErrorHresult(8), kSetPlain, 0, 8, 6, text(177, "8"), 0},
      {"too large", EngineErrorHresult(30), kSetPlain, 0, 30, 6, text(179, "1e"), 0},
      {"damaged", EngineErrorHresult(46), kSetPlain, 0, 46, 6, text(180, "2e"), 0},
      {"E_FAIL", E_FAIL, kSetPlain, 0, 0x4005, 6, text(177, "80004005"), E_FAIL},
      {"without number", EngineErrorHresult(0), kSetPlain, 0, 6, 6, text(177, "6"), 0},
      // A passing failure (not the document's doing) never goes to the fallback engine: its code
      // stands, whatever it is, and the view answers with its cause's words.
      {"passing: no memory", PassingEngineErrorHresult(49), kSetPlain, 0, 49, 0, u"", 0},
      {"passing: busy", PassingEngineErrorHresult(62), kSetPlain, 0, 62, 0, u"", 0},
      {"passing: not stored", PassingEngineErrorHresult(48), kSetPlain, 0, 48, 0, u"", 0},
      {"passing: PDF the general engine failed", PassingEngineErrorHresult(8), kSetPlain, 2, 8, 0, u"", 0},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EngineScript script;
    script.mode = EngineScript::Mode::kFail;
    script.failure = c.hr;
    script.description = "engine says no";
    scripted_.SetScript(script);
    session_ = MakeSession(0, c.set);
    context_->engineId = c.contextEngine;
    const std::string source = Download("doc.txt");
    const std::size_t made = CallsOf(scripted_.Calls(), "Create").size();
    const HRESULT code = session_->ConvertAttachement(source, MessageFolder() + "doc/doc.htm");
    EXPECT_NE(code, 0) << c.label;
    EXPECT_EQ(session_->EngineId(), c.engine) << c.label;
    EXPECT_EQ(session_->FallbackMessage(), c.fallback) << c.label;
    EXPECT_EQ(code, c.code) << c.label;
    EXPECT_EQ(session_->LastHresult(), c.last) << c.label;
    EXPECT_EQ(session_->EngineErrorDescription(), c.hr == REGDB_E_CLASSNOTREG ? "" : "engine says no") << c.label;
    EXPECT_EQ(session_->PassingFailure(), IsPassingFailure(c.hr)) << c.label;
    // A fallback makes the fallback engine for a second run; no fallback, no second engine.
    EXPECT_EQ(CallsOf(scripted_.Calls(), "Create").size() - made, c.fallback.empty() ? 1u : 2u) << c.label;
  }
}

// A rich view that fails where its text view may still help is told that view's address after
// its message and code, as a link: the view of the copy of the document kept beside the page
// (named by the view's cache id and the document's extension), as a file of the converted
// folder, as text. Nothing of the view's own address goes into it but the document's name and
// the webmail's look, and those only without a secret: the page is kept and served to others.
// A failure the text view meets again (the document's own kind or state), a text view, and a
// view the PDF engine failed (which converts a PDF's text view too) get no address and keep no
// copy.
TEST_F(ConversionRunTest, AFailedRichViewsPageLinksToItsTextView) {
  const auto loaded = [&](std::uint32_t id) {
    std::u16string text;
    settings_->LoadString(id, text, 1033);
    return platform::com::Utf16ToUtf8(text);
  };
  ASSERT_FALSE(loaded(178).empty());
  const auto b64 = [](std::string text) {
    Encode64(text);
    return text;
  };
  const std::string fn = b64("Plan Q1.txt");
  const std::string secretUrl = b64("http://web01/docs/plan.txt?access_token=T0KEN-9&x=1");
  const std::string secretName = b64("plan.txt?password=PW-7");
  const std::string product = "http://mail.quodeck.test/X-Quodeck/Quodeck.srf?";
  const std::string linked = product + "cmd=viewattachment&tt=att&WR340U1=" +
                             EncodeQueryValue(b64(std::string(kCacheId) + "\\doc\\" + kCacheId + ".txt")) +
                             "&19NdA5Twd4=1&1tig62=1";
  struct Case {
    const char* name;
    std::string query;
    LONG engine;
    HRESULT failure;
    std::uint32_t message;
    const char* code;  // in the page, after the message
    std::string link;  // empty: none
  };
  const Case cases[] = {
      {"secrets in the address and the password", "cmd=viewattachment&tt=wss&fn=" + fn + "&1tig62=2&URL=" +
           secretUrl + "&password=Hunter2&bld=15.1&txtPwd=PW-8",
       0, EngineErrorHresult(49), 177, "31", linked + "&fn=" + EncodeQueryValue(fn) + "&bld=15.1"},
      {"a name that nests a secret", "cmd=viewattachment&tt=wss&1tig62=2&fn=" + secretName + "&thm=blue", 0, E_FAIL,
       177, "80004005", linked + "&thm=blue"},
      {"no number", "cmd=viewattachment&tt=att&1TIG62=2", 0, EngineErrorHresult(0), 177, "6", linked},
      {"damaged", "cmd=viewattachment&tt=att&1tig62=2&fn=" + fn, 0, EngineErrorHresult(46), 180, "2e", ""},
      {"unreadable", "cmd=viewattachment&tt=att&1tig62=2&fn=" + fn, 0, EngineErrorHresult(8), 177, "8", ""},
      {"too large", "cmd=viewattachment&tt=att&1tig62=2&fn=" + fn, 0, EngineErrorHresult(30), 179, "1e", ""},
      {"format not read", "cmd=viewattachment&tt=att&1tig62=2&fn=" + fn, 0, EngineErrorHresult(7), 175, "7", ""},
      {"a text view", "cmd=viewattachment&tt=att&1tig62=1&fn=" + fn, 0, EngineErrorHresult(49), 177, "31", ""},
      {"no conversion type", "cmd=viewattachment&tt=att&fn=" + fn, 0, EngineErrorHresult(49), 177, "31", ""},
      {"the PDF engine", "cmd=viewattachment&tt=att&1tig62=2&fn=" + fn, 2, EngineErrorHresult(49), 177, "31", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(MessageFolder());
    LogCapture log;
    EngineScript script;
    script.mode = EngineScript::Mode::kFail;
    script.failure = c.failure;
    scripted_.SetScript(script);
    SetQuery(c.query);
    session_ = MakeSession(c.engine, kSetPlain);
    const std::string source = Download(c.engine == 2 ? "doc.pdf" : "doc.txt", "the document's own bytes\n");
    session_->SetServer("doc");
    EXPECT_NE(session_->ConvertAttachement(source, MessageFolder() + "doc/doc.htm"), 0);
    const std::string message = platform::com::Utf16ToUtf8(session_->FallbackMessage());
    const std::string first = loaded(c.message) + " (0x" + c.code + ")";
    EXPECT_EQ(message, c.link.empty() ? first : first + "\n" + loaded(178) + " " + c.link);
    EXPECT_EQ(session_->FallbackLink(), c.link);
    const fs::path kept = MessageFolder() + "doc/" + kCacheId + ".txt";
    if (c.link.empty()) {
      EXPECT_FALSE(fs::exists(kept));
    } else {
      EXPECT_EQ(ReadWhole(kept), "the document's own bytes\n");
      // The fallback engine is told the link beside the message.
      const std::vector<EngineCall> options = RequestOptions(scripted_.Calls());
      const EngineCall* sent = Find(options, engine_option::kFallbackLink);
      ASSERT_NE(sent, nullptr);
      EXPECT_EQ(sent->value, c.link);
    }
    for (const char* secret : {"T0KEN-9", "Hunter2", "PW-7", "PW-8", kRedactedText}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << secret;
    }
  }
}

// The general engine that fails on a PDF in text mode hands the document to the PDF engine in
// rich mode, and the retry's result is the conversion's result (here the PDF engine fails as
// well and hands over to the fallback engine, which fails with the same number).
TEST_F(ConversionRunTest, APdfTheGeneralEngineFailsIsRetriedByThePdfEngine) {
  LogCapture log;
  EngineScript script;
  script.mode = EngineScript::Mode::kFail;
  script.failure = EngineErrorHresult(9);
  scripted_.SetScript(script);
  SetQuery("cmd=viewattachment&1tig62=1");
  Download("doc.pdf");
  auto session = MakeSession(2, kSetPlain);
  std::string page;
  EXPECT_EQ(session->DoViewAttachment(page), 9);
  EXPECT_EQ(session->ConversionType(), 2);
  EXPECT_EQ(session->EngineId(), 6);
  EXPECT_TRUE(log.Contains("Verity engine failed to convert PDF file go with PDF engine Rich mode"));
  // Three engine objects: the general engine in text mode, the PDF engine in rich mode, the
  // fallback; each was told its conversion type first.
  std::vector<std::string> types;
  for (const EngineCall& call : CallsOf(scripted_.Calls(), "SetOption")) {
    if (call.id == engine_option::kConversionType) types.push_back(call.value);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"1", "2", "2"}));
}

// An engine without a class id fails as it comes; one whose class is not registered (an
// interface error) is shown as the engine being unavailable (52). Both are reported.
TEST_F(ConversionRunTest, AnEngineThatCannotBeMadeIsReportedAsUnavailable) {
  struct Case {
    LONG engine;
    HRESULT code;
    HRESULT last;
  };
  const Case cases[] = {{5, E_FAIL, E_FAIL}, {7, 52, EngineErrorHresult(52)}};
  for (const Case& c : cases) {
    LogCapture log;
    platform::eventlog::ScopedRecordingSink events;
    session_ = MakeSession(c.engine, kSetPlain);
    const HRESULT code = session_->ConvertAttachement(Download("doc.txt"), MessageFolder() + "doc/doc.htm");
    EXPECT_EQ(code, c.code) << c.engine;
    EXPECT_EQ(session_->LastHresult(), c.last) << c.engine;
    EXPECT_TRUE(log.Contains(" Can not create IConversionEngine")) << c.engine;
    const std::vector<platform::eventlog::EventRecord> records = events->Records();
    ASSERT_EQ(records.size(), 1u) << c.engine;
    EXPECT_EQ(records[0].eventId, 0xE000006Cu);
    ASSERT_FALSE(records[0].strings.empty());
    EXPECT_NE(records[0].strings[0].find(" Can not create IConversionEngine"), std::string::npos);
    EXPECT_TRUE(CallsOf(scripted_.Calls(), "Create").empty()) << c.engine;
  }
}

}  // namespace
}  // namespace quodeck::test
