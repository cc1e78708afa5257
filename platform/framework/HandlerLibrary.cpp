/*
 * Looks up a handler by name, ignoring case, in a library's map and creates it; the first usable
 * match decides, even when its create function returns null.
 */
#include "platform/framework/HandlerLibrary.h"

#include "platform/text/ci_string.h"

namespace platform::framework {

BOOL GetHandlerFromMap(std::span<const HandlerMapEntry> map, LPCSTR name, platform::com::IUnknown** handler) {
  if (handler == nullptr) return FALSE;
  *handler = nullptr;
  if (name == nullptr) return FALSE;
  for (const HandlerMapEntry& entry : map) {
    if (entry.name != nullptr && entry.create != nullptr && quodeck::EqualsNoCase(entry.name, name)) {
      *handler = entry.create();
      return *handler != nullptr;
    }
  }
  return FALSE;
}

}  // namespace platform::framework
