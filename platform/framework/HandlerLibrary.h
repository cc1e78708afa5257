// The library side of a handler library's exports. The library lists its handlers in a map and
// defines GetAtlHandlerByName over it with QD_HANDLER_MAP_EXPORT; InitializeAtlHandlers and
// UninitializeAtlHandlers it writes itself (QD_HANDLER_EXPORT) when it has something to set up
// or tear down. Its version script exports the three names.
//
//   const platform::framework::HandlerMapEntry kHandlers[] = {
//       {"Default", &platform::framework::CreateHandler<CMyHandler>}};
//   QD_HANDLER_MAP_EXPORT(kHandlers)
#pragma once

#include <new>
#include <span>

#include "abi/RequestFramework.h"

namespace platform::framework {

struct HandlerMapEntry {
  const char* name;
  // A new handler with one reference, or null.
  platform::com::IUnknown* (*create)();
};

// A new T (a CRequestHandlerT) as its IUnknown; null when it cannot be made.
template <class T>
platform::com::IUnknown* CreateHandler() {
  try {
    return static_cast<IRequestHandler*>(new (std::nothrow) T());
  } catch (...) {
    return nullptr;
  }
}

// The handler named `name` (ignoring case) from `map`, with one reference in *handler. FALSE
// (null in *handler) for a null argument, an unknown name or a handler that cannot be made.
BOOL GetHandlerFromMap(std::span<const HandlerMapEntry> map, LPCSTR name, platform::com::IUnknown** handler);

}  // namespace platform::framework

#define QD_HANDLER_EXPORT extern "C" __attribute__((visibility("default")))

// Defines the library's GetAtlHandlerByName over `map` (an array of HandlerMapEntry).
#define QD_HANDLER_MAP_EXPORT(map)                                                          \
  QD_HANDLER_EXPORT BOOL GetAtlHandlerByName(LPCSTR name, IIsapiExtension* /*extension*/,   \
                                             platform::com::IUnknown** handler) {           \
    return ::platform::framework::GetHandlerFromMap(map, name, handler);                    \
  }
