// A control block as the web server hands one to an extension, recording what the extension
// sends: for the server context and dispatch tests. Server variables follow the web server's
// size protocol (ERROR_INSUFFICIENT_BUFFER with the size needed, ERROR_INVALID_INDEX for an
// unknown name).
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "abi/HttpExtension.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "tests/support/isapi/VariableCopy.h"

namespace quodeck::test {

class FakeControlBlock {
 public:
  struct Header {
    std::string status;
    std::string text;
  };

  FakeControlBlock() {
    ecb.cbSize = sizeof(ecb);
    ecb.dwVersion = HSE_VERSION;
    ecb.ConnID = this;
    ecb.lpszMethod = method.data();
    ecb.lpszQueryString = query.data();
    ecb.lpszPathInfo = pathInfo.data();
    ecb.lpszPathTranslated = pathTranslated.data();
    ecb.lpszContentType = contentType.data();
    ecb.GetServerVariable = &GetVariable;
    ecb.WriteClient = &Write;
    ecb.ReadClient = &Read;
    ecb.ServerSupportFunction = &Support;
  }
  FakeControlBlock(const FakeControlBlock&) = delete;
  FakeControlBlock& operator=(const FakeControlBlock&) = delete;

  // The translated path of the URL (the control block points at this object's copy).
  void SetPathTranslated(const std::string& path) {
    pathTranslated = path;
    ecb.lpszPathTranslated = pathTranslated.data();
  }

  EXTENSION_CONTROL_BLOCK ecb{};
  std::map<std::string, std::string> variables;
  std::vector<Header> headers;  // every SEND_RESPONSE_HEADER that reached the server
  std::string written;          // every byte WriteClient took
  bool failWrites = false;      // the client is gone: WriteClient fails
  HANDLE token = nullptr;       // what GET_IMPERSONATION_TOKEN answers (null: the call fails)
  std::vector<DWORD> done;      // DONE_WITH_SESSION statuses
  // Called on the sending thread as each response header reaches the server, before it is
  // recorded: the moment a client could act on the answer.
  std::function<void()> onAnswer;

 private:
  static FakeControlBlock& Self(HCONN conn) { return *static_cast<FakeControlBlock*>(conn); }

  static BOOL GetVariable(HCONN conn, char* name, void* buffer, DWORD* size) {
    return quodeck::test::isapi::CopyVariableOut(Self(conn).variables, name, buffer, size);
  }

  static BOOL Write(HCONN conn, void* buffer, DWORD* bytes, DWORD) {
    FakeControlBlock& self = Self(conn);
    if (self.failWrites) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
    self.written.append(static_cast<const char*>(buffer), *bytes);
    return TRUE;
  }

  static BOOL Read(HCONN, void*, DWORD* size) {
    *size = 0;
    return TRUE;
  }

  static BOOL Support(HCONN conn, DWORD request, void* buffer, DWORD*, DWORD* dataType) {
    FakeControlBlock& self = Self(conn);
    switch (request) {
      case HSE_REQ_SEND_RESPONSE_HEADER:
        if (self.onAnswer) self.onAnswer();
        self.headers.push_back({buffer ? static_cast<const char*>(buffer) : "200 OK",
                                dataType ? reinterpret_cast<const char*>(dataType) : ""});
        return TRUE;
      case HSE_REQ_GET_IMPERSONATION_TOKEN:
        if (self.token == nullptr) {
          SetLastError(ERROR_NO_TOKEN);
          return FALSE;
        }
        *static_cast<HANDLE*>(buffer) = self.token;
        return TRUE;
      case HSE_REQ_DONE_WITH_SESSION:
        self.done.push_back(buffer ? *static_cast<DWORD*>(buffer) : 0);
        return TRUE;
      default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
  }

  std::string method = "GET";
  std::string query = "cmd=show";
  std::string pathInfo = "/page.srf";
  std::string pathTranslated = "/site/page.srf";
  std::string contentType;
};

}  // namespace quodeck::test
