// CRequestHandlerT<T>: the base of a request handler in a handler library. T derives it, names
// its replacement tags and may define the two hooks:
//
//   class CMyHandler : public platform::framework::CRequestHandlerT<CMyHandler> {
//    public:
//     HTTP_CODE CheckValidRequest();      // default: success
//     HTTP_CODE ValidateAndExchange();    // default: success
//     HTTP_CODE OnHello();                // a tag: writes into m_HttpResponse
//     static std::span<const platform::framework::TagMethod<CMyHandler>> TagMethods() {
//       static const platform::framework::TagMethod<CMyHandler> tags[] = {{"Hello", &CMyHandler::OnHello}};
//       return tags;
//     }
//   };
//
// HandleRequest runs T::CheckValidRequest; only on success T::ValidateAndExchange; only on
// success it renders the stencil (when the request has one): text and tags in order into the
// response, each tag the method TagMethods names for it (names compared ignoring case). A tag
// that returns a failure ends the rendering with that result. A tag T does not name renders as
// nothing (the stencil may be newer than the handler) and is reported to
// T::OnUnknownTag(name), by default a no-op.
//
// The response then goes out (Flush) when the result is success, or 500 sub-code 27 (the
// handler wrote its whole answer, a failure page: it is sent as it stands); any other failure
// sends nothing, so the framework answers with its own page. A response that cannot be sent
// (the client is gone) turns the result into 500 sub-code 27: there is nothing more to send.
// An exception out of T is 500 SUBERR_HANDLER_FAILED and crosses no library boundary.
//
// Counted: made with one reference, deleted at the last Release.
#pragma once

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "abi/RequestFramework.h"
#include "platform/com/Unknown.h"
#include "platform/framework/HttpResponse.h"
#include "platform/framework/Stencil.h"
#include "platform/text/ci_string.h"

namespace platform::framework {

template <class T>
struct TagMethod {
  const char* name;
  HTTP_CODE (T::*method)();
};

template <class T>
class CRequestHandlerT : public platform::com::Counted<IRequestHandler> {
 public:
  // Binds the handler to the request: its record, server context and the extension's services.
  // 500 SUBERR_SYSTEM_OBJECT without a record or server context.
  HTTP_CODE InitializeHandler(FrameworkRequest* request, IServiceProvider* provider) override {
    if (request == nullptr || request->pServerContext == nullptr) return MakeHttpCode(500, SUBERR_SYSTEM_OBJECT);
    m_pRequestInfo = request;
    m_spServerContext = platform::com::ComPtr<IHttpServerContext>(request->pServerContext);
    m_spServiceProvider = platform::com::ComPtr<IServiceProvider>(provider);
    m_HttpResponse.Initialize(request->pServerContext);
    return HTTP_SUCCESS;
  }

  // Lets go of the request: the record and the extension's services are no longer reached.
  void UninitializeHandler() override {
    m_pRequestInfo = nullptr;
    m_spServerContext.Reset();
    m_spServiceProvider.Reset();
  }

  HTTP_CODE HandleRequest(FrameworkRequest* request, IServiceProvider* provider, LPCSTR stencilText) override {
    try {
      if (m_pRequestInfo == nullptr) {
        if (const HTTP_CODE bound = InitializeHandler(request, provider); bound != HTTP_SUCCESS) return bound;
      }
      T& self = static_cast<T&>(*this);
      HTTP_CODE result = self.CheckValidRequest();
      if (result == HTTP_SUCCESS) result = self.ValidateAndExchange();
      if (result == HTTP_SUCCESS && stencilText != nullptr) result = Render(stencilText);
      const bool send = result == HTTP_SUCCESS || result == HTTP_FAIL_NO_PROCESS;
      if (send && FAILED(m_HttpResponse.Flush(true))) return HTTP_FAIL_NO_PROCESS;
      return result;
    } catch (...) {
      return MakeHttpCode(500, SUBERR_HANDLER_FAILED);
    }
  }

  // The hooks' defaults.
  HTTP_CODE CheckValidRequest() { return HTTP_SUCCESS; }
  HTTP_CODE ValidateAndExchange() { return HTTP_SUCCESS; }
  void OnUnknownTag(std::string_view) {}
  static std::span<const TagMethod<T>> TagMethods() { return {}; }

 protected:
  CRequestHandlerT() = default;
  ~CRequestHandlerT() override = default;

  FrameworkRequest* m_pRequestInfo = nullptr;  // the request record (not owned)
  platform::com::ComPtr<IHttpServerContext> m_spServerContext;
  platform::com::ComPtr<IServiceProvider> m_spServiceProvider;
  CHttpResponse m_HttpResponse;

 private:
  HTTP_CODE Render(LPCSTR stencilText) {
    Stencil stencil;
    std::string error;
    if (!ParseStencil(stencilText, stencil, error)) return MakeHttpCode(500, SUBERR_BAD_STENCIL);
    T& self = static_cast<T&>(*this);
    for (const StencilPiece& piece : stencil.pieces) {
      if (piece.kind == StencilPiece::kText) {
        if (FAILED(m_HttpResponse.Write(piece.text))) return HTTP_FAIL;
        continue;
      }
      const TagMethod<T>* found = nullptr;
      for (const TagMethod<T>& tag : T::TagMethods()) {
        if (quodeck::EqualsNoCase(tag.name, piece.text)) {
          found = &tag;
          break;
        }
      }
      if (found == nullptr) {
        self.OnUnknownTag(piece.text);
        continue;
      }
      if (const HTTP_CODE result = (self.*(found->method))(); result != HTTP_SUCCESS) return result;
    }
    return HTTP_SUCCESS;
  }
};

}  // namespace platform::framework
