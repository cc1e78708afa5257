// The component face the text engine and the engines that grow from it share: the option
// handling of the text engine's options, the one guard every call goes through (no exception
// leaves a method; a failure leaves an error object with its description), and Print over the
// pages of this layout. An engine supplies its conversion, and may take further options.
//
// Options handled here (abi/EngineOptions.h): 179 the show-file URL, 205 the fallback message,
// 230 the fallback page's link, 206 the document's file name, 207 the page colour, 213 the print folder (VT_BSTR each), 214
// the size limit in KB (VT_I4); a value of another type gives DISP_E_TYPEMISMATCH and leaves the
// option as it was. Any other id goes to TakeOption (the default ignores it), the bundle to
// TakeBundle (the default ignores it) once it is known to be an array. The options of the
// pages' place in the viewer's window (TakeViewerOption) are taken too.
#pragma once

#include <string>

#include "abi/IConversionEngine.h"
#include "components/engines/text/TextConversion.h"
#include "platform/com/ErrorInfo.h"

namespace quodeck::textengine {

// Takes an option of the pages' place in the viewer's window into `viewer`: 183 the product
// URL, 184 the close URL, 190 the language, 215 the OWA build, 216 the OWA theme (VT_BSTR
// each), 217 the premium look (VT_I4). True when `id` is one of them; a value of another type
// is ignored (the pages then go without it), so a viewer nicety never fails a conversion.
bool TakeViewerOption(LONG id, const platform::com::Variant& value, ViewerPlace& viewer);

class EngineObject : public platform::com::Counted<IConversionEngine, platform::com::ISupportErrorInfo> {
 public:
  HRESULT Convert(const platform::com::Bstr& source, const platform::com::Bstr& output) final;
  HRESULT Print(platform::com::Bstr* body, platform::com::Bstr* head) final;
  HRESULT SetBunchOptions(LONG settingsSetId, const platform::com::Variant& options) final;
  HRESULT SetOption(LONG id, const platform::com::Variant& value) final;
  HRESULT InterfaceSupportsErrorInfo(const platform::com::Guid& iid) override;

 protected:
  // `errorSource` names the engine in its error objects; it must outlive the object (a literal).
  EngineObject(const EngineLimits& limits, const char* errorSource) : limits_(limits), errorSource_(errorSource) {}

  // One conversion of `source` into the page file `output` (absolute UTF-8 paths, not empty).
  // May throw: the guard turns std::bad_alloc into E_OUTOFMEMORY and anything else into
  // E_UNEXPECTED, each with a description.
  virtual Outcome ConvertFile(const std::string& source, const std::string& output) = 0;
  // An option id this class does not handle; S_OK to ignore it.
  virtual HRESULT TakeOption(LONG id, const platform::com::Variant& value);
  // The option bundle (an array, checked); S_OK to ignore it.
  virtual HRESULT TakeBundle(LONG settingsSetId, const platform::com::Variant& options);

  // Leaves an error object with `description` and returns `hr`.
  HRESULT Report(const std::string& description, HRESULT hr) const;
  // DISP_E_TYPEMISMATCH reported for option `id`.
  HRESULT Mismatch(LONG id) const;

  const ConversionOptions& Options() const { return options_; }
  const EngineLimits& Limits() const { return limits_; }

 private:
  template <class Body>
  HRESULT Guarded(Body&& body) noexcept;
  HRESULT Finish(const Outcome& outcome) const;

  EngineLimits limits_;
  const char* errorSource_;
  ConversionOptions options_;
};

}  // namespace quodeck::textengine
