// Dispatch: runs the handler a request's script path names, on the calling thread.
//
// The script path (the server context's GetScriptPathTranslated) is absolute and names either
//   - a stencil (".srf"): the stencil cache parses it; its handler directive names the library
//     (its ".so" in the stencil's folder) and the handler; the handler renders the stencil, or
//   - a library itself (".dll", standing for the ".so" of the same stem, or ".so"): its handler
//     "Default" runs with no stencil.
// The library is loaded by absolute path through the library cache and held for the dispatch;
// InitializeAtlHandlers(server context, extension) runs once per load (FALSE refuses the
// library), UninitializeAtlHandlers before the cache unloads it. GetAtlHandlerByName makes the
// handler; InitializeHandler and HandleRequest run while the thread impersonates the request's
// user (the server context's GetImpersonationToken); the thread gets its own identity back
// afterwards, whatever happened. No exception leaves a call into the library.
//
// What the caller does with the result:
//   HTTP_SUCCESS             the handler answered (its response is flushed);
//   500 sub-code 27          the handler's page went out as it stood: add nothing;
//   anything else            nothing usable was sent: answer with the framework's error page for
//                            the status and sub-code (RenderErrorPage), unless the server
//                            context reports an answer already started.
#pragma once

#include "abi/RequestFramework.h"
#include "platform/framework/DllCache.h"
#include "platform/framework/StencilCache.h"

namespace platform::framework {

// dwRequestType of a dispatched request.
inline constexpr LONG kRequestTypeStencil = 1;
inline constexpr LONG kRequestTypeLibrary = 2;

// Runs `request` as above. The record must carry its server context and its extension; the
// record's hInstDll and pHandler are set while the library is held and the handler runs, and
// null again afterwards; dwRequestType tells what the script path named. Failures:
//   404                    the script path is not absolute, names neither a stencil nor a
//                          library, or the stencil file does not exist;
//   500 SUBERR_SYSTEM_OBJECT      no record, server context or extension;
//   500 SUBERR_READ_STENCIL       the stencil cannot be read;
//   500 SUBERR_BAD_STENCIL        it does not parse;
//   500 SUBERR_LOAD_LIBRARY       the library cannot be loaded or InitializeAtlHandlers refused it;
//   500 SUBERR_HANDLER_INTERFACE  no GetAtlHandlerByName, or the handler lacks IRequestHandler;
//   500 SUBERR_NO_HANDLER         the library has no handler of that name;
//   500 SUBERR_IMPERSONATION      the request's user cannot be impersonated (the handler never
//                                 runs as the process);
//   500 SUBERR_HANDLER_FAILED     the handler threw;
//   otherwise what InitializeHandler or HandleRequest returned.
HTTP_CODE DispatchRequest(FrameworkRequest* request, CDllCache& dlls, CStencilCache& stencils,
                          IServiceProvider* provider);

}  // namespace platform::framework
