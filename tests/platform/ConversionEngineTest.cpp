// The engine interfaces as the handler uses them across a module boundary: an engine built into
// a separately loaded module (tests/support/statemodule) is called through every slot, and the
// error object it leaves on a failure is read here after asking it for ISupportErrorInfo.
#include "abi/IConversionEngine.h"

#include <gtest/gtest.h>

#include "abi/EngineOptions.h"
#include "platform/com/ErrorInfo.h"
#include "tests/support/statemodule/LoadStateModule.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

// The thread's error object's description as the handler reads it: only when the engine
// offers ISupportErrorInfo; "(none)" otherwise.
std::string EngineErrorDescription(IConversionEngine* engine) {
  ComPtr<platform::com::ISupportErrorInfo> support;
  if (FAILED(engine->QueryInterface(platform::com::ISupportErrorInfo::IID, support.PutVoid()))) return "(none)";
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IConversionEngine::IID), S_OK);
  ComPtr<platform::com::IErrorInfo> info;
  if (platform::com::GetErrorInfo(0, info.Put()) != S_OK) return "(none)";
  Bstr description;
  info->GetDescription(&description);
  return platform::com::BstrToUtf8(description);
}

class ConversionEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    static const quodeck::test::StateModule module = quodeck::test::LoadStateModule(QD_STATE_MODULE_B);
    ASSERT_NE(module.createEngine, nullptr);
    ASSERT_EQ(module.createEngine(engine_.Put()), S_OK);
  }
  void TearDown() override { platform::com::SetErrorInfo(0, nullptr); }

  ComPtr<IConversionEngine> engine_;
};

TEST_F(ConversionEngine, FailedConvertCarriesItsNumberAndLeavesADescription) {
  ASSERT_EQ(engine_->SetOption(engine_option::kLanguage, Variant::StrUtf8("he")), S_OK);
  const HRESULT hr = engine_->Convert(u"/in/a.txt", u"/out/page.htm");
  EXPECT_EQ(HRESULT_FACILITY(hr), FACILITY_ITF);
  EXPECT_EQ(HRESULT_CODE(hr), engine_error::kFallback175);
  EXPECT_EQ(EngineErrorDescription(engine_.Get()), "cannot convert /in/a.txt to /out/page.htm in he");
  EXPECT_EQ(EngineErrorDescription(engine_.Get()), "(none)");  // taken once
}

TEST_F(ConversionEngine, OptionsBundleAndPrintReachTheirOwnSlots) {
  EXPECT_EQ(engine_->SetOption(engine_option::kPrintFolder, Variant::StrUtf8("/var/print/7")), S_OK);
  EXPECT_EQ(engine_->SetOption(engine_option::kConversionType, Variant::R8(1)), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(engine_->SetBunchOptions(3, Variant::I4(1)), E_INVALIDARG);
  EXPECT_EQ(EngineErrorDescription(engine_.Get()), "no option rows");
  EXPECT_EQ(engine_->SetBunchOptions(3, Variant::Array(platform::com::SafeArray::Create2D(VT_VARIANT, 1, 1))), S_OK);

  Bstr body;
  Bstr head;
  ASSERT_EQ(engine_->Print(&body, &head), S_OK);
  EXPECT_EQ(body, std::u16string(u"set 3"));
  EXPECT_EQ(head, std::u16string(u"/var/print/7"));
  EXPECT_EQ(engine_->Print(nullptr, &head), E_POINTER);
}

TEST_F(ConversionEngine, PdfScanIsOfferedThroughQueryInterface) {
  ComPtr<IPDFEngine> pdf;
  ASSERT_EQ(engine_->QueryInterface(IPDFEngine::IID, pdf.PutVoid()), S_OK);
  Bstr text;
  VARIANT_BOOL scanned = VARIANT_FALSE;
  ASSERT_EQ(pdf->ScanDocument(u"/in/b.pdf", &text, &scanned), S_OK);
  EXPECT_EQ(text, std::u16string(u"scanned /in/b.pdf"));
  EXPECT_EQ(scanned, VARIANT_TRUE);
  // Back from the PDF side to the same object.
  ComPtr<IConversionEngine> same;
  ASSERT_EQ(pdf->QueryInterface(IConversionEngine::IID, same.PutVoid()), S_OK);
  EXPECT_EQ(same.Get(), engine_.Get());
}

}  // namespace
