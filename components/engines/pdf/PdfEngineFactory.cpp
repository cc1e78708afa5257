// The factory the shared object "QuodeckPdf.so" exports (platform/com/ClassFactory.h).
#include "components/engines/pdf/PdfEngine.h"
#include "platform/com/ClassFactory.h"

// Exports an entry point under its unmangled name and leaves the request to ServeFactory,
// supplying only the way to make an engine.
extern "C" __attribute__((visibility("default"))) HRESULT QdCreateInstance(const platform::com::ComponentSite* site,
                                                                           const platform::com::Guid* iid,
                                                                           void** object) {
  // Called without a path, so the helper is looked for beside this module; null means out of
  // memory.
  return platform::com::ServeFactory(site, iid, object, [] { return quodeck::pdfengine::CreatePdfEngine(); });
}
