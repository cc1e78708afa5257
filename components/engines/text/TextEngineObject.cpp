#include "components/engines/text/TextEngineObject.h"

#include <new>

#include "abi/EngineOptions.h"
#include "platform/win32/Errors.h"

namespace quodeck::textengine {

using platform::com::Bstr;
using platform::com::Guid;
using platform::com::Variant;

template <class Body>
HRESULT EngineObject::Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    try {
      return Report("The engine ran out of memory.", E_OUTOFMEMORY);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  } catch (...) {
    try {
      return Report("The engine failed unexpectedly.", E_UNEXPECTED);
    } catch (...) {
      return E_UNEXPECTED;
    }
  }
}

bool TakeViewerOption(LONG id, const Variant& value, ViewerPlace& viewer) {
  namespace option = engine_option;
  if (id == option::kPrexp) {
    if (value.vt() == VT_I4) viewer.premium = value.AsI4();
    return true;
  }
  std::string* text = nullptr;
  switch (id) {
    case option::kProductUrl: text = &viewer.productUrl; break;
    case option::kCloseUrl: text = &viewer.closeUrl; break;
    case option::kLanguage: text = &viewer.language; break;
    case option::kOwaBuild: text = &viewer.build; break;
    case option::kOwaTheme: text = &viewer.theme; break;
    default: return false;
  }
  if (value.vt() == VT_BSTR) *text = platform::com::BstrToUtf8(value.AsBstr());
  return true;
}

HRESULT EngineObject::Report(const std::string& description, HRESULT hr) const {
  return platform::com::ReportError(IConversionEngine::IID, description, hr, errorSource_);
}

HRESULT EngineObject::Mismatch(LONG id) const {
  return Report("Option " + std::to_string(id) + " has a value of the wrong type.", DISP_E_TYPEMISMATCH);
}

HRESULT EngineObject::Finish(const Outcome& outcome) const {
  if (SUCCEEDED(outcome.hr)) return outcome.hr;
  return Report(outcome.description, outcome.hr);
}

HRESULT EngineObject::Convert(const Bstr& source, const Bstr& output) {
  return Guarded([&]() -> HRESULT {
    if (!source || !output) return Report("No document or page path was given.", E_INVALIDARG);
    return Finish(ConvertFile(platform::com::Utf16ToUtf8(*source), platform::com::Utf16ToUtf8(*output)));
  });
}

HRESULT EngineObject::Print(Bstr* body, Bstr* head) {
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

HRESULT EngineObject::SetBunchOptions(LONG settingsSetId, const Variant& options) {
  return Guarded([&]() -> HRESULT {
    if ((options.vt() & VT_ARRAY) == 0 || !options.AsArray()) {
      return Report("The option bundle is not an array.", E_INVALIDARG);
    }
    return TakeBundle(settingsSetId, options);
  });
}

HRESULT EngineObject::SetOption(LONG id, const Variant& value) {
  return Guarded([&]() -> HRESULT {
    namespace option = engine_option;
    if (id == option::kSetting6) {
      if (value.vt() != VT_I4) return Mismatch(id);
      options_.sizeLimitKb = value.AsI4();
      return S_OK;
    }
    if (TakeViewerOption(id, value, options_.viewer)) return S_OK;
    std::string* text = nullptr;
    switch (id) {
      case option::kShowFileUrl: text = &options_.showFileUrl; break;
      case option::kFileName: text = &options_.fileName; break;
      case option::kBackgroundColour: text = &options_.background; break;
      case option::kPrintFolder: text = &options_.printFolder; break;
      case option::kFallbackMessage: break;
      case option::kFallbackLink: text = &options_.fallbackLink; break;
      default: return TakeOption(id, value);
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

HRESULT EngineObject::InterfaceSupportsErrorInfo(const Guid& iid) {
  return iid == IConversionEngine::IID ? S_OK : S_FALSE;
}

HRESULT EngineObject::TakeOption(LONG, const Variant&) { return S_OK; }

HRESULT EngineObject::TakeBundle(LONG, const Variant&) { return S_OK; }

}  // namespace quodeck::textengine
