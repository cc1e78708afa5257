// The factory the shared object "QuodeckGeneral.so" exports (platform/com/ClassFactory.h).
#include "components/engines/general/GeneralEngine.h"
#include "platform/com/ClassFactory.h"

// Passes its arguments unchanged to ServeFactory along with a maker of engines; C linkage keeps
// the exported name unmangled, so it can be looked up by name.
extern "C" __attribute__((visibility("default"))) HRESULT QdCreateInstance(const platform::com::ComponentSite* site,
                                                                           const platform::com::Guid* iid,
                                                                           void** object) {
  // The maker gives default EngineLimits, and null when memory runs out, since CreateGeneralEngine
  // allocates without throwing.
  return platform::com::ServeFactory(site, iid, object, [] { return quodeck::general::CreateGeneralEngine(); });
}
