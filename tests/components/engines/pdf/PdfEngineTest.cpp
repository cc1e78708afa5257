// The PDF engine as the handler reaches it: by class id in its own shared object, which runs the
// helper installed beside it; its options, the scan, print, and the time limit the registry sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "abi/EngineOptions.h"
#include "abi/IConversionEngine.h"
#include "components/engines/pdf/PdfEngine.h"
#include "components/engines/text/PageWriter.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/ErrorInfo.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Registry.h"
#include "tests/components/engines/pdf/PdfSamples.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/officefixtures/OfficeFixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace quodeck::pdfengine;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::SafeArray;
using platform::com::Utf8ToUtf16;
using platform::com::Variant;
using quodeck::test::ReadFileText;
using quodeck::test::pdf::MakePdf;

// Creates the engine by its class id, as a client would, and not by naming its C++ class, so
// loading the shared object and finding its entry point are tested as well. Each test gets a new
// engine with no options set and a document of three pages.
class PdfEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration has to come first, since creation looks the library up by class id. A fatal
    // failure in SetUp keeps the test body from running, so no test uses an empty engine_.
    ASSERT_EQ(platform::registry::RegisterClassId(kPdfEngineClassId, QD_PDF_ENGINE_LIBRARY, "QdCreateInstance"), 0u);
    ASSERT_EQ(fs::path(QD_PDF_ENGINE_LIBRARY).filename(), kPdfEngineLibrary);
    ASSERT_EQ(platform::com::CreateInstance(kPdfEngineClassId, engine_), S_OK);
    source_ = in_.Write("manual.pdf", MakePdf({{"heron meadow"}, {"lattice river"}, {"ember quarry"}}));
  }

  // Packs id and value pairs the way SetBunchOptions takes them: a two-dimensional array, first
  // index 0 for the id and 1 for the value, second index the row. The pairs {10, on} and {9,
  // amount} become {0,0}=10, {1,0}=on, {0,1}=9, {1,1}=amount.
  static Variant Bundle(const std::vector<std::pair<LONG, Variant>>& rows) {
    auto array = SafeArray::Create2D(VT_VARIANT, 2, static_cast<ULONG>(rows.size()));
    for (LONG r = 0; r < static_cast<LONG>(rows.size()); ++r) {
      array->PutElement({0, r}, Variant::I4(rows[r].first));
      array->PutElement({1, r}, rows[r].second);
    }
    return Variant::Array(array);
  }

  // The first page states the total, so doc.htm alone is read. 0 stands for a page that is missing
  // or does not parse, which no successful conversion here expects.
  std::size_t PageCount() {
    quodeck::textengine::PageParts parts;
    return quodeck::textengine::ParsePage(ReadFileText(out_ / "doc.htm"), parts) ? parts.count : 0;
  }

  // Reads the text of the error object that a failed call left behind, so it has to be called
  // right after that call. Without such an object it gives an empty string, which lets the
  // assertions stream it freely.
  std::string LastDescription() {
    ComPtr<platform::com::IErrorInfo> info;
    if (platform::com::GetErrorInfo(0, info.Put()) != S_OK || !info) return {};
    Bstr description;
    info->GetDescription(&description);
    return platform::com::BstrToUtf8(description);
  }

  // Declared first, so it is set up before the other members and destroyed after them; the engine
  // is released while the tree still stands.
  quodeck::test::ComponentTree tree_;
  quodeck::test::TempDir in_{"pdfengine-in"};
  quodeck::test::TempDir out_{"pdfengine-out"};
  ComPtr<IConversionEngine> engine_;
  std::string source_;
};

TEST_F(PdfEngineTest, ConvertsThroughTheHelperBesideItsSharedObject) {
  ASSERT_EQ(engine_->SetOption(engine_option::kConversionType, Variant::I4(2)), S_OK);
  // The name arrives as a Windows path. The page title keeps only what follows the last backslash,
  // with the angle brackets as entities.
  ASSERT_EQ(engine_->SetOption(engine_option::kFileName, Variant::StrUtf8("C:\\mail\\Manual <1>.pdf")), S_OK);
  ASSERT_EQ(engine_->Convert(Utf8ToUtf16(source_), Utf8ToUtf16(out_ / "doc.htm")), S_OK) << LastDescription();
  EXPECT_EQ(PageCount(), 3u);
  EXPECT_TRUE(fs::exists(out_ / "doc_p3.png"));
  EXPECT_NE(ReadFileText(out_ / "doc.htm").find("<title>Manual &lt;1&gt;.pdf</title>"), std::string::npos);

  // Print joins the pages of the folder.
  ASSERT_EQ(engine_->SetOption(engine_option::kPrintFolder, Variant::StrUtf8(out_.str())), S_OK);
  Bstr body, head;
  ASSERT_EQ(engine_->Print(&body, &head), S_OK);
  const std::string printed = platform::com::BstrToUtf8(body);
  // In type 2 each word stands alone in its element, hence the brackets around it. Words of the
  // first and the third page show that the joined body reaches from one end to the other.
  EXPECT_NE(printed.find(">heron<"), std::string::npos);
  EXPECT_NE(printed.find(">ember<"), std::string::npos);
}

TEST_F(PdfEngineTest, ItsPagesTakeTheirPlaceInTheViewersWindowAsEngine2) {
  ASSERT_EQ(engine_->SetOption(engine_option::kProductUrl, Variant::StrUtf8("/X-Quodeck")), S_OK);
  ASSERT_EQ(engine_->SetOption(engine_option::kOwaBuild, Variant::StrUtf8("8.1")), S_OK);
  ASSERT_EQ(engine_->SetOption(engine_option::kOwaTheme, Variant::I4(1)), S_OK);  // left out
  ASSERT_EQ(engine_->Convert(Utf8ToUtf16(source_), Utf8ToUtf16(out_ / "doc.htm")), S_OK) << LastDescription();
  // The second page is read because its script has to name its own number, 2 of 3, besides the
  // engine's number. The build given as an option appears as bld; the theme given as a number was
  // accepted, yet the address says thm=base.
  const std::string second = ReadFileText(out_ / "doc_2.htm");
  EXPECT_NE(second.find("\"/X-Quodeck/zbmo/menu.html?AB3t54Ne=1&Eng=2&bld=8.1&thm=base&prexp=0\";"), std::string::npos)
      << second;
  EXPECT_NE(second.find("var g_nZBQDEngine = 2;\nvar g_nZBQDPage = 2, g_nZBQDPages = 3;"), std::string::npos);
}

TEST_F(PdfEngineTest, OptionsOfTheWrongTypeAreRefused) {
  // Both options take numbers, and the text "2" is refused rather than converted. The bundle is
  // more lenient: there the switch and the amount may come as text.
  for (const LONG id : {engine_option::kConversionType, engine_option::kConvertedPages}) {
    EXPECT_EQ(engine_->SetOption(id, Variant::StrUtf8("2")), DISP_E_TYPEMISMATCH) << id;
  }
  for (const LONG id : {engine_option::kPassword, engine_option::kShowFileUrl, engine_option::kQueryString}) {
    EXPECT_EQ(engine_->SetOption(id, Variant::I4(2)), DISP_E_TYPEMISMATCH) << id;
  }
  // An id the engine does not know is accepted and not reported, so a mistyped id shows up only as
  // an option without effect.
  EXPECT_EQ(engine_->SetOption(12345, Variant::I4(2)), S_OK);
  // The bundle must be an array; a plain number is a bad argument here, not a type mismatch as
  // with SetOption.
  EXPECT_EQ(engine_->SetBunchOptions(0, Variant::I4(1)), E_INVALIDARG);
  EXPECT_EQ(engine_->Convert(Bstr(), Utf8ToUtf16(out_ / "doc.htm")), E_INVALIDARG);
  EXPECT_EQ(engine_->Print(nullptr, nullptr), E_POINTER);
}

// Options 10 (switch) and 9 (amount) of the bundle; the request's TG034 names another amount;
// option 224 continues a partial conversion.
TEST_F(PdfEngineTest, PartialConversionFollowsTheBundleAndTheRequest) {
  struct Case {
    const char* name;
    Variant on, amount;
    std::string query;
    bool continuing;
    std::size_t pages;
  };
  // With the switch off the amount of 1 is ignored and all 3 pages come. The request's amount
  // beats the bundle's, and its name is found in lower case and between other parameters. When
  // continuing, the bundle's amount no longer applies: without one in the request the rest of the
  // document follows, and with TG034=2 it ends at page 2.
  const Case cases[] = {
      {"off", Variant::I4(0), Variant::I4(1), "", false, 3},
      {"on", Variant::I4(1), Variant::I4(1), "", false, 1},
      {"on as text", Variant::StrUtf8("1"), Variant::StrUtf8("2"), "", false, 2},
      {"request's amount", Variant::I4(1), Variant::I4(1), "a=b&tg034=2&c", false, 2},
      {"continued, whole", Variant::I4(1), Variant::I4(1), "", true, 3},
      {"continued to an amount", Variant::I4(1), Variant::I4(1), "TG034=2", true, 2},
  };
  for (const Case& c : cases) {
    // A new engine for each row, since options stay set on an engine and the amount or the
    // continuation of one row would leak into the next.
    ComPtr<IConversionEngine> engine;
    ASSERT_EQ(platform::com::CreateInstance(kPdfEngineClassId, engine), S_OK);
    // The row with id 1 stands for the other settings that share the bundle; the switch and the
    // amount are found by id, not by position.
    ASSERT_EQ(engine->SetBunchOptions(0, Bundle({{1, Variant::StrUtf8("template")}, {10, c.on}, {9, c.amount}})),
              S_OK);
    engine->SetOption(engine_option::kQueryString, Variant::StrUtf8(c.query));
    if (c.continuing) engine->SetOption(engine_option::kConvertedPages, Variant::I4(1));
    ASSERT_EQ(engine->Convert(Utf8ToUtf16(source_), Utf8ToUtf16(out_ / "doc.htm")), S_OK) << c.name;
    EXPECT_EQ(PageCount(), c.pages) << c.name;
  }
}

TEST_F(PdfEngineTest, ThePasswordOptionOpensAnEncryptedDocumentAndItsLackIs100) {
  const std::string source = quodeck::test::OfficeFixture("protected.pdf");
  // No password and a wrong password give the same number, 100, so the description is the only
  // thing that tells a user which of the two it was.
  EXPECT_EQ(engine_->Convert(Utf8ToUtf16(source), Utf8ToUtf16(out_ / "doc.htm")), EngineErrorHresult(100));
  EXPECT_EQ(LastDescription(), "The document is protected by a password.");
  ASSERT_EQ(engine_->SetOption(engine_option::kPassword, Variant::StrUtf8("Quodeck-6")), S_OK);
  EXPECT_EQ(engine_->Convert(Utf8ToUtf16(source), Utf8ToUtf16(out_ / "doc.htm")), EngineErrorHresult(100));
  EXPECT_EQ(LastDescription(), "The password does not open the document.");
  // Setting the option again replaces the wrong password, and the same engine then converts: a
  // refused conversion does not spoil it.
  ASSERT_EQ(engine_->SetOption(engine_option::kPassword,
                               Variant::StrUtf8(std::string(quodeck::test::kFixturePassword))),
            S_OK);
  ASSERT_EQ(engine_->Convert(Utf8ToUtf16(source), Utf8ToUtf16(out_ / "doc.htm")), S_OK) << LastDescription();
  EXPECT_EQ(PageCount(), quodeck::test::kManualMarkers.size());
  EXPECT_NE(ReadFileText(out_ / "doc.htm").find(quodeck::test::kManualMarkers[0]), std::string::npos);
}

TEST_F(PdfEngineTest, ScanDocumentAnswersTheResultText) {
  ComPtr<IPDFEngine> pdf;
  // The scan belongs to a second interface of the same object, so the engine has to be asked for
  // it.
  ASSERT_EQ(engine_->QueryInterface(IPDFEngine::IID, pdf.PutVoid()), S_OK);
  Bstr text;
  // Starts as true so that the false expected below can only come from the call.
  VARIANT_BOOL scanned = VARIANT_TRUE;
  ASSERT_EQ(pdf->ScanDocument(Utf8ToUtf16(source_), &text, &scanned), S_OK);
  EXPECT_EQ(platform::com::BstrToUtf8(text),
            "<DATA>\r\n<ERROR>0</ERROR>\r\n<MESSAGE>3 pages, 0 without text</MESSAGE>\r\n<SCANNED>0</SCANNED>\r\n"
            "<COMMENTS_AND_STICKY>2</COMMENTS_AND_STICKY>\r\n</DATA>");
  EXPECT_EQ(scanned, VARIANT_FALSE);

  // A failed scan still answers a text, and leaves its error object for the handler.
  const HRESULT hr = pdf->ScanDocument(Utf8ToUtf16(in_.Write("bad.pdf", "no pdf")), &text, &scanned);
  // The call returns the failure and also fills in the text, with the same HRESULT in decimal, so
  // a caller may use either.
  EXPECT_EQ(hr, EngineErrorHresult(46));
  EXPECT_NE(platform::com::BstrToUtf8(text).find("<ERROR>" + std::to_string(hr) + "</ERROR>"), std::string::npos);
  EXPECT_EQ(LastDescription(), "The document is damaged or is not a PDF document.");
  EXPECT_EQ(pdf->ScanDocument(Utf8ToUtf16(source_), nullptr, &scanned), E_POINTER);
}

TEST_F(PdfEngineTest, TheRegistryEntrySetsTheTimeLimit) {
  // No value is set yet, so this is the default.
  EXPECT_EQ(ConversionTimeLimit(kPdfEngineClassId), std::chrono::seconds(60));
  HKEY key = nullptr;
  const std::string path = std::string("CLSID\\") + kPdfEngineClassId;
  // Registration already made this key, so the call opens it, and the limit is stored beside the
  // class's own entries.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD two = 2;
  ASSERT_EQ(RegSetValueEx(key, kTimeLimitValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), sizeof(two)),
            ERROR_SUCCESS);
  // The new value takes effect at once: the registry is read on each call and the earlier 60 is
  // not kept.
  EXPECT_EQ(ConversionTimeLimit(kPdfEngineClassId), std::chrono::seconds(2));
  const DWORD zero = 0;
  ASSERT_EQ(RegSetValueEx(key, kTimeLimitValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof(zero)),
            ERROR_SUCCESS);
  // Zero counts as not set and gives the default of 60 seconds, not a limit that ends every
  // conversion at once.
  EXPECT_EQ(ConversionTimeLimit(kPdfEngineClassId), std::chrono::seconds(60));
  RegCloseKey(key);
}

}  // namespace
