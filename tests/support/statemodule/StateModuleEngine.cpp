#include "tests/support/statemodule/StateModuleEngine.h"

#include <map>
#include <string>

#include "abi/EngineOptions.h"
#include "abi/IConversionEngine.h"
#include "platform/com/ErrorInfo.h"

namespace quodeck::test {
namespace {

using platform::com::Bstr;
using platform::com::Guid;
using platform::com::Variant;

class Engine final : public platform::com::Counted<IConversionEngine, IPDFEngine, platform::com::ISupportErrorInfo> {
 public:
  HRESULT Convert(const Bstr& source, const Bstr& output) override {
    const std::string text = "cannot convert " + platform::com::BstrToUtf8(source) + " to " +
                             platform::com::BstrToUtf8(output) + " in " + Text(engine_option::kLanguage);
    return platform::com::ReportError(IConversionEngine::IID, text, EngineErrorHresult(engine_error::kFallback175));
  }
  HRESULT Print(Bstr* body, Bstr* head) override {
    if (body == nullptr || head == nullptr) return E_POINTER;
    *body = platform::com::Utf8ToUtf16("set " + std::to_string(settingsSet_));
    *head = platform::com::Utf8ToUtf16(Text(engine_option::kPrintFolder));
    return S_OK;
  }
  HRESULT SetBunchOptions(LONG settingsSetId, const Variant& options) override {
    if (!options.AsArray()) return platform::com::ReportError(IConversionEngine::IID, "no option rows", E_INVALIDARG);
    settingsSet_ = settingsSetId;
    return S_OK;
  }
  HRESULT SetOption(LONG optionId, const Variant& value) override {
    if (value.vt() != VT_I4 && value.vt() != VT_BSTR) return DISP_E_TYPEMISMATCH;
    options_[optionId] = value;
    return S_OK;
  }

  HRESULT ScanDocument(const Bstr& file, Bstr* text, VARIANT_BOOL* scanned) override {
    if (text == nullptr || scanned == nullptr) return E_POINTER;
    *text = platform::com::Utf8ToUtf16("scanned " + platform::com::BstrToUtf8(file));
    *scanned = VARIANT_TRUE;
    return S_OK;
  }

  HRESULT InterfaceSupportsErrorInfo(const Guid& iid) override {
    return iid == IConversionEngine::IID || iid == IPDFEngine::IID ? S_OK : S_FALSE;
  }

 private:
  std::string Text(LONG optionId) const {
    auto it = options_.find(optionId);
    return it == options_.end() ? "" : it->second.AsUtf8();
  }

  std::map<LONG, Variant> options_;
  LONG settingsSet_ = -1;
};

}  // namespace

HRESULT CreateStateModuleEngine(IConversionEngine** engine) {
  if (engine == nullptr) return E_POINTER;
  *engine = new Engine;
  return S_OK;
}

}  // namespace quodeck::test
