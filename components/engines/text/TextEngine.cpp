#include "components/engines/text/TextEngine.h"

#include <new>

#include "abi/EngineOptions.h"
#include "platform/win32/Errors.h"

namespace quodeck::textengine {

namespace {

using platform::com::Bstr;
using platform::com::Guid;
using platform::com::Variant;

constexpr char kSource[] = "Quodeck text engine";

HRESULT Report(const std::string& description, HRESULT hr) {
  return platform::com::ReportError(IConversionEngine::IID, description, hr, kSource);
}

class TextEngine final : public platform::com::Counted<IConversionEngine, platform::com::ISupportErrorInfo> {
 public:
  explicit TextEngine(const EngineLimits& limits) : limits_(limits) {}

  HRESULT Convert(const Bstr& source, const Bstr& output) override {
    return Guarded([&]() -> HRESULT {
      if (!source || !output) return Report("No document or page path was given.", E_INVALIDARG);
      const Outcome outcome = ConvertDocument(platform::com::Utf16ToUtf8(*source),
                                              platform::com::Utf16ToUtf8(*output), options_, limits_);
      return Finish(outcome);
    });
  }

  HRESULT Print(Bstr* body, Bstr* head) override {
    if (body != nullptr) body->reset();
    if (head != nullptr) head->reset();
    return Guarded([&]() -> HRESULT {
      if (body == nullptr || head == nullptr) return Report("No place for the print page was given.", E_POINTER);
      PrintOutcome outcome = PrintDocument(options_, limits_);
      if (FAILED(outcome.hr)) return Finish(outcome);
      *body = platform::com::Utf8ToUtf16(outcome.body);
      *head = platform::com::Utf8ToUtf16(outcome.head);
      return S_OK;
    });
  }

  HRESULT SetBunchOptions(LONG, const Variant& options) override {
    // The bundle holds export options of other engines; this engine has none of its own.
    if ((options.vt() & VT_ARRAY) == 0 || !options.AsArray()) {
      return Report("The option bundle is not an array.", E_INVALIDARG);
    }
    return S_OK;
  }

  HRESULT SetOption(LONG id, const Variant& value) override {
    return Guarded([&]() -> HRESULT {
      namespace option = engine_option;
      if (id == option::kSetting6) {
        if (value.vt() != VT_I4) return Mismatch(id);
        options_.sizeLimitKb = value.AsI4();
        return S_OK;
      }
      std::string* text = nullptr;
      switch (id) {
        case option::kShowFileUrl: text = &options_.showFileUrl; break;
        case option::kFileName: text = &options_.fileName; break;
        case option::kBackgroundColour: text = &options_.background; break;
        case option::kPrintFolder: text = &options_.printFolder; break;
        case option::kFallbackMessage: break;
        default: return S_OK;
      }
      if (value.vt() != VT_BSTR) return Mismatch(id);
      const std::string utf8 = platform::com::BstrToUtf8(value.AsBstr());
      if (text != nullptr) {
        *text = utf8;
      } else {
        options_.fallbackMessage = utf8;
      }
      return S_OK;
    });
  }

  HRESULT InterfaceSupportsErrorInfo(const Guid& iid) override {
    return iid == IConversionEngine::IID ? S_OK : S_FALSE;
  }

 private:
  template <class Body>
  HRESULT Guarded(Body&& body) noexcept {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return Report("The engine ran out of memory.", E_OUTOFMEMORY);
    } catch (...) {
      return Report("The engine failed unexpectedly.", E_UNEXPECTED);
    }
  }

  static HRESULT Finish(const Outcome& outcome) {
    if (SUCCEEDED(outcome.hr)) return outcome.hr;
    return Report(outcome.description, outcome.hr);
  }

  static HRESULT Mismatch(LONG id) {
    return Report("Option " + std::to_string(id) + " has a value of the wrong type.", DISP_E_TYPEMISMATCH);
  }

  EngineLimits limits_;
  ConversionOptions options_;
};

}  // namespace

IConversionEngine* CreateTextEngine(const EngineLimits& limits) {
  return new (std::nothrow) TextEngine(limits);
}

}  // namespace quodeck::textengine
