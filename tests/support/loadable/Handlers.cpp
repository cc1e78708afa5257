// The test handler library: the three exports of a handler library over the framework's
// handler base, with one handler "Default" that does what the request's HandlerScript
// (tests/support/loadable/HandlerScript.h, in the record's pUserData) says and writes down what
// it saw. InitializeAtlHandlers and UninitializeAtlHandlers append a line to the files that
// QD_TEST_INIT_LOG and QD_TEST_UNINIT_LOG name, so a test sees them even after the library is
// gone; QD_TEST_INIT_REFUSE makes InitializeAtlHandlers refuse the load.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "platform/framework/HandlerLibrary.h"
#include "platform/framework/RequestHandler.h"
#include "platform/security/Token.h"
#include "tests/support/loadable/HandlerScript.h"

namespace {

using quodeck::test::HandlerScript;

void AppendLine(const char* variable, const char* line) {
  const char* log = std::getenv(variable);
  if (log == nullptr) return;
  if (std::FILE* file = std::fopen(log, "a")) {
    std::fputs(line, file);
    std::fputs("\n", file);
    std::fclose(file);
  }
}

class CTestHandler : public platform::framework::CRequestHandlerT<CTestHandler> {
 public:
  HTTP_CODE CheckValidRequest() {
    Note("CheckValidRequest");
    if (HandlerScript* script = Script()) {
      if (const auto token = platform::security::CurrentThreadToken()) {
        std::snprintf(script->user, sizeof(script->user), "%s", token->Info().user.c_str());
      }
      return script->checkResult;
    }
    return HTTP_SUCCESS;
  }

  HTTP_CODE ValidateAndExchange() {
    Note("ValidateAndExchange");
    m_HttpResponse.AppendHeader("Cache-control", "no-cache");
    m_HttpResponse.AppendHeader("Cache-control", "no-store");
    HandlerScript* script = Script();
    if (script == nullptr) return HTTP_SUCCESS;
    if (script->writeFailurePage) {
      m_HttpResponse.ClearContent();
      m_HttpResponse.ClearHeaders();
      m_HttpResponse.SetStatusCode(500);
      m_HttpResponse.Write("<p>failure page</p>");
      return HTTP_FAIL_NO_PROCESS;
    }
    return script->validateResult;
  }

  HTTP_CODE OnHello() { return Tag("Hello", "hello"); }
  HTTP_CODE OnHeader() { return Tag("Header", "header"); }
  HTTP_CODE OnFail() {
    Note("tag Fail");
    HandlerScript* script = Script();
    return script ? script->failResult : HTTP_FAIL;
  }
  void OnUnknownTag(std::string_view name) { Note(("unknown " + std::string(name)).c_str()); }

  static std::span<const platform::framework::TagMethod<CTestHandler>> TagMethods() {
    static const platform::framework::TagMethod<CTestHandler> tags[] = {
        {"Hello", &CTestHandler::OnHello}, {"Header", &CTestHandler::OnHeader}, {"Fail", &CTestHandler::OnFail}};
    return tags;
  }

 private:
  HandlerScript* Script() const {
    return m_pRequestInfo ? static_cast<HandlerScript*>(m_pRequestInfo->pUserData) : nullptr;
  }

  void Note(const char* event) {
    if (HandlerScript* script = Script()) {
      std::strncat(script->events, event, sizeof(script->events) - std::strlen(script->events) - 2);
      std::strncat(script->events, ";", sizeof(script->events) - std::strlen(script->events) - 1);
    }
  }

  HTTP_CODE Tag(const char* name, const char* text) {
    Note((std::string("tag ") + name).c_str());
    return SUCCEEDED(m_HttpResponse.Write(text)) ? HTTP_SUCCESS : HTTP_FAIL;
  }
};

const platform::framework::HandlerMapEntry kHandlers[] = {
    {"Default", &platform::framework::CreateHandler<CTestHandler>}};

}  // namespace

QD_HANDLER_MAP_EXPORT(kHandlers)

QD_HANDLER_EXPORT BOOL InitializeAtlHandlers(IHttpServerContext*, IIsapiExtension*) {
  AppendLine("QD_TEST_INIT_LOG", "initialized");
  return std::getenv("QD_TEST_INIT_REFUSE") == nullptr;
}

QD_HANDLER_EXPORT void UninitializeAtlHandlers() { AppendLine("QD_TEST_UNINIT_LOG", "uninitialized"); }

QD_HANDLER_EXPORT int QdHandlersProbe() { return 7; }
