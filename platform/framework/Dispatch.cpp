#include "platform/framework/Dispatch.h"

#include <memory>
#include <string>

#include "platform/process/ProcessState.h"
#include "platform/security/Token.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Module.h"

namespace platform::framework {

namespace {

std::string LowerExtension(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return quodeck::ToLowerAscii(std::string_view(path).substr(dot));
}

// What the script path names: the library's absolute path, the handler and the stencil.
struct Target {
  std::string library;
  std::string handler;
  std::shared_ptr<const CachedStencil> stencil;
};

HTTP_CODE FindTarget(FrameworkRequest* request, const std::string& script, CStencilCache& stencils, Target& target) {
  if (script.empty() || script[0] != '/') return HTTP_NOT_FOUND;
  const std::string extension = LowerExtension(script);
  const std::string folder = script.substr(0, script.rfind('/') + 1);
  if (extension == ".dll" || extension == ".so") {
    request->dwRequestType = kRequestTypeLibrary;
    const std::string name = script.substr(folder.size());
    target.library = folder + StencilLibraryFileName(name);
    target.handler = "Default";
    return HTTP_SUCCESS;
  }
  if (extension != ".srf") return HTTP_NOT_FOUND;
  request->dwRequestType = kRequestTypeStencil;
  const HRESULT hr = stencils.GetStencil(script, &target.stencil);
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return HTTP_NOT_FOUND;
  if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_DATA)) return MakeHttpCode(500, SUBERR_BAD_STENCIL);
  if (FAILED(hr)) return MakeHttpCode(500, SUBERR_READ_STENCIL);
  target.library = folder + StencilLibraryFileName(target.stencil->stencil.library);
  target.handler = target.stencil->stencil.handler;
  return HTTP_SUCCESS;
}

// The thread impersonates the request's user while it lives and gets its own identity back at
// the end (the identity it had before, which a conversion thread's is its own).
class Impersonation {
 public:
  explicit Impersonation(IHttpServerContext* context) : previous_(platform::process::ImpersonationToken()) {
    HANDLE token = nullptr;
    ok_ = context->GetImpersonationToken(&token) && token != nullptr && ImpersonateLoggedOnUser(token);
  }
  ~Impersonation() { platform::process::SetImpersonationToken(previous_); }
  Impersonation(const Impersonation&) = delete;
  Impersonation& operator=(const Impersonation&) = delete;
  bool Ok() const { return ok_; }

 private:
  platform::process::ObjectPtr previous_;
  bool ok_ = false;
};

// A new handler named `name` from the library, or the failure.
HTTP_CODE MakeHandler(HMODULE library, const std::string& name, IIsapiExtension* extension,
                      IRequestHandler** handler) noexcept {
  *handler = nullptr;
  const auto getHandler = reinterpret_cast<PFN_GETATLHANDLERBYNAME>(GetProcAddress(library, kGetAtlHandlerByNameName));
  if (getHandler == nullptr) return MakeHttpCode(500, SUBERR_HANDLER_INTERFACE);
  platform::com::IUnknown* unknown = nullptr;
  try {
    if (!getHandler(name.c_str(), extension, &unknown) || unknown == nullptr) return MakeHttpCode(500, SUBERR_NO_HANDLER);
    const HRESULT hr = unknown->QueryInterface(IRequestHandler::IID, reinterpret_cast<void**>(handler));
    unknown->Release();
    if (FAILED(hr) || *handler == nullptr) return MakeHttpCode(500, SUBERR_HANDLER_INTERFACE);
  } catch (...) {
    return MakeHttpCode(500, SUBERR_HANDLER_FAILED);
  }
  return HTTP_SUCCESS;
}

HTTP_CODE RunHandler(FrameworkRequest* request, IRequestHandler* handler, IServiceProvider* provider,
                     const CachedStencil* stencil) noexcept {
  try {
    Impersonation impersonation(request->pServerContext);
    if (!impersonation.Ok()) return MakeHttpCode(500, SUBERR_IMPERSONATION);
    const HTTP_CODE initialized = handler->InitializeHandler(request, provider);
    if (initialized != HTTP_SUCCESS) return initialized;
    return handler->HandleRequest(request, provider, stencil ? stencil->text.c_str() : nullptr);
  } catch (...) {
    return MakeHttpCode(500, SUBERR_HANDLER_FAILED);
  }
}

}  // namespace

HTTP_CODE DispatchRequest(FrameworkRequest* request, CDllCache& dlls, CStencilCache& stencils,
                          IServiceProvider* provider) {
  if (request == nullptr || request->pServerContext == nullptr || request->pExtension == nullptr) {
    return MakeHttpCode(500, SUBERR_SYSTEM_OBJECT);
  }
  IHttpServerContext* context = request->pServerContext;
  IIsapiExtension* extension = request->pExtension;
  Target target;
  try {
    if (const HTTP_CODE found = FindTarget(request, context->GetScriptPathTranslated(), stencils, target);
        found != HTTP_SUCCESS) {
      return found;
    }
  } catch (const std::bad_alloc&) {
    return MakeHttpCode(500, SUBERR_OUT_OF_MEMORY);
  }

  HMODULE library = nullptr;
  const auto initialize = [context, extension](HMODULE loaded) -> BOOL {
    const auto init = reinterpret_cast<PFN_INITIALIZEATLHANDLERS>(GetProcAddress(loaded, kInitializeAtlHandlersName));
    if (init == nullptr) return TRUE;  // a library with nothing to set up
    try {
      return init(context, extension);
    } catch (...) {
      return FALSE;
    }
  };
  if (FAILED(dlls.Load(target.library.c_str(), &library, initialize))) return MakeHttpCode(500, SUBERR_LOAD_LIBRARY);
  request->hInstDll = library;

  IRequestHandler* handler = nullptr;
  HTTP_CODE result = MakeHandler(library, target.handler, extension, &handler);
  if (result == HTTP_SUCCESS) {
    request->pHandler = handler;
    result = RunHandler(request, handler, provider, target.stencil.get());
    request->pHandler = nullptr;
    try {
      handler->Release();
    } catch (...) {
    }
  }
  request->hInstDll = nullptr;
  dlls.Release(library);
  return result;
}

}  // namespace platform::framework
