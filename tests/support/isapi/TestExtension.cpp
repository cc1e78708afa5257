// A test extension for isapi-host. Its answer is chosen by the request's query, "do=<what>":
//   raw          WriteClient of a whole raw answer with no Content-Length ("raw body")
//   rawlen       the same with a Content-Length
//   header       SEND_RESPONSE_HEADER whose header text carries "hello", then WriteClient " world"
//   chunked      SEND_RESPONSE_HEADER with "Transfer-Encoding: chunked", then "hello world" in two
//                chunks and the last chunk, each in its own WriteClient
//   blocks&file=<absolute path>   the answer the file describes, block by block: its parts are
//                separated by the line "--block--" (a line feed before and after it); a first
//                part starting "SRH <status>\n" is sent with SEND_RESPONSE_HEADER (the status,
//                then the rest as the header text), every other part with one WriteClient of
//                its bytes as they stand
//   nothing      writes nothing; dwHttpStatusCode from "status=<n>" (default left alone)
//   error        returns HSE_STATUS_ERROR having written nothing
//   var&name=N   the variable N read with a 4-byte buffer first: "N=<value>|needed=<size>",
//                or "N unknown" (ERROR_INVALID_INDEX)
//   env&name=N   the process environment's N: "N=<value>", or "N unset"
//   read         reads the body: "total=<cbTotalBytes> available=<cbAvailable> read=<all bytes> sum=<byte sum>"
//   token        "token=<DOMAIN\user of the impersonation token> thread=<user the call runs as>"
//   leak         leaves the thread impersonating "LEAK\\left" when it returns
//   pending&order=before|after   answers "pending <order>" from another thread and ends with
//                DONE_WITH_SESSION before (the thread is joined first) or after HttpExtensionProc
//                returned HSE_STATUS_PENDING
//   doubledone   like pending after, then a second DONE_WITH_SESSION
//   hold         pending; the answer ("held ...") is written only when a "release" request comes
//   abandon      returns HSE_STATUS_PENDING and never ends the request
//   isheld       "held=1" while a "hold" request waits for its release, else "held=0"
//   release      lets the held request write its answer and end; answers
//                "write=<1|0> done=<1|0>" (did the held request's WriteClient succeed)
//   cacheprobe&step=start|state&lib=<absolute path>   the framework's caches swept by its
//                worker thread (TestExtensionCaches.h)
// Module events ("version", "terminate") are appended to the file QD_TEST_EXTENSION_LOG names.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "abi/HttpExtension.h"
#include "tests/support/isapi/TestExtensionCaches.h"
#include "platform/security/Token.h"
#include "platform/win32/Handle.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace {

void LogEvent(const char* what) {
  const char* log = std::getenv("QD_TEST_EXTENSION_LOG");
  if (log == nullptr) return;
  if (std::FILE* file = std::fopen(log, "a")) {
    std::fprintf(file, "%s\n", what);
    std::fclose(file);
  }
}

std::string Param(const EXTENSION_CONTROL_BLOCK* ecb, const std::string& name) {
  std::string query = ecb->lpszQueryString != nullptr ? ecb->lpszQueryString : "";
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    at = end + 1;
  }
  return {};
}

// Sends `body` with a header that says its length.
void Answer(EXTENSION_CONTROL_BLOCK* ecb, const std::string& body) {
  std::string header = "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  char status[] = "200 OK";
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr,
                             reinterpret_cast<DWORD*>(header.data()));
  DWORD size = static_cast<DWORD>(body.size());
  ecb->WriteClient(ecb->ConnID, const_cast<char*>(body.data()), &size, 0);
}

std::string UserOf(const std::shared_ptr<platform::security::Token>& token) {
  return token ? token->Info().domain + "\\" + token->Info().user : std::string("(none)");
}

// The held request of "hold", and what happened to it.
std::mutex holdMutex;
std::condition_variable holdChanged;
bool released = false;
bool held = false;
std::thread holder;

void Done(PFN_HSE_SERVERSUPPORTFUNCTION ssf, HCONN conn) {
  DWORD status = HSE_STATUS_SUCCESS;
  ssf(conn, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
  LogEvent("version");
  version->dwExtensionVersion = MakeIsapiVersion(1, 0);
  std::strcpy(version->lpszExtensionDesc, "test extension");
#ifdef QD_TEST_REFUSE_LOAD
  return FALSE;
#else
  return TRUE;
#endif
}

#ifndef QD_TEST_NO_TERMINATE
extern "C" __attribute__((visibility("default"))) BOOL TerminateExtension(DWORD) {
  LogEvent("terminate");
  std::unique_lock<std::mutex> lock(holdMutex);
  released = true;
  holdChanged.notify_all();
  lock.unlock();
  if (holder.joinable()) holder.join();
  StopCacheProbe();
  return TRUE;
}
#endif

extern "C" __attribute__((visibility("default"))) DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  std::string what = Param(ecb, "do");
  if (what == "cacheprobe") {
    Answer(ecb, CacheProbe(Param(ecb, "step"), Param(ecb, "lib")));
    return HSE_STATUS_SUCCESS;
  }
  if (what == "raw" || what == "rawlen") {
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Raw: yes\r\n";
    if (what == "rawlen") answer += "Content-Length: 8\r\n";
    answer += "\r\nraw body";
    // In two writes, split inside the head: the host reads the head across writes.
    DWORD first = 20, rest = static_cast<DWORD>(answer.size() - 20);
    ecb->WriteClient(ecb->ConnID, answer.data(), &first, 0);
    ecb->WriteClient(ecb->ConnID, answer.data() + 20, &rest, 0);
    return HSE_STATUS_SUCCESS;
  }
  if (what == "header") {
    char status[] = "201 Made";
    char header[] = "Content-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello";
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr, reinterpret_cast<DWORD*>(header));
    char more[] = " world";
    DWORD size = 6;
    ecb->WriteClient(ecb->ConnID, more, &size, 0);
    return HSE_STATUS_SUCCESS;
  }
  if (what == "chunked") {
    char status[] = "200 OK";
    char header[] = "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr, reinterpret_cast<DWORD*>(header));
    for (std::string chunk : {"5\r\nhello\r\n", "6\r\n world\r\n", "0\r\n\r\n"}) {
      DWORD size = static_cast<DWORD>(chunk.size());
      ecb->WriteClient(ecb->ConnID, chunk.data(), &size, 0);
    }
    return HSE_STATUS_SUCCESS;
  }
  if (what == "blocks") {
    std::string text;
    if (std::FILE* file = std::fopen(Param(ecb, "file").c_str(), "rb")) {
      char buffer[8192];
      for (std::size_t got; (got = std::fread(buffer, 1, sizeof(buffer), file)) > 0;) text.append(buffer, got);
      std::fclose(file);
    } else {
      Answer(ecb, "no blocks file");
      return HSE_STATUS_SUCCESS;
    }
    const std::string separator = "\n--block--\n";
    bool first = true;
    for (std::size_t at = 0; at <= text.size();) {
      std::size_t end = text.find(separator, at);
      if (end == std::string::npos) end = text.size();
      std::string part = text.substr(at, end - at);
      at = end + separator.size();
      if (first && part.rfind("SRH ", 0) == 0) {
        const std::size_t line = part.find('\n');
        std::string status = part.substr(4, line - 4);
        std::string header = line == std::string::npos ? std::string() : part.substr(line + 1);
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status.data(), nullptr,
                                   reinterpret_cast<DWORD*>(header.data()));
      } else if (!part.empty()) {
        DWORD size = static_cast<DWORD>(part.size());
        ecb->WriteClient(ecb->ConnID, part.data(), &size, 0);
      }
      first = false;
    }
    return HSE_STATUS_SUCCESS;
  }
  if (what == "nothing") {
    std::string status = Param(ecb, "status");
    if (!status.empty()) ecb->dwHttpStatusCode = static_cast<DWORD>(std::atoi(status.c_str()));
    return HSE_STATUS_SUCCESS;
  }
  if (what == "error") return HSE_STATUS_ERROR;
  if (what == "env") {
    std::string name = Param(ecb, "name");
    const char* value = std::getenv(name.c_str());
    Answer(ecb, value ? name + "=" + value : name + " unset");
    return HSE_STATUS_SUCCESS;
  }
  if (what == "var") {
    std::string name = Param(ecb, "name");
    char small[4];
    DWORD size = sizeof(small);
    if (ecb->GetServerVariable(ecb->ConnID, name.data(), small, &size)) {
      Answer(ecb, name + "=" + std::string(small) + "|needed=" + std::to_string(size));
      return HSE_STATUS_SUCCESS;
    }
    if (GetLastError() == ERROR_INVALID_INDEX) {
      Answer(ecb, name + " unknown");
      return HSE_STATUS_SUCCESS;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      Answer(ecb, name + " error " + std::to_string(GetLastError()));
      return HSE_STATUS_SUCCESS;
    }
    DWORD needed = size;
    std::string value(needed, '\0');
    if (!ecb->GetServerVariable(ecb->ConnID, name.data(), value.data(), &size)) {
      Answer(ecb, name + " second read failed");
      return HSE_STATUS_SUCCESS;
    }
    value.resize(std::strlen(value.c_str()));
    Answer(ecb, name + "=" + value + "|needed=" + std::to_string(needed));
    return HSE_STATUS_SUCCESS;
  }
  if (what == "read") {
    std::string body(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
    char chunk[7000];
    for (;;) {
      DWORD size = sizeof(chunk);
      if (!ecb->ReadClient(ecb->ConnID, chunk, &size) || size == 0) break;
      body.append(chunk, size);
    }
    unsigned long long sum = 0;
    for (unsigned char c : body) sum += c;
    Answer(ecb, "total=" + std::to_string(ecb->cbTotalBytes) + " available=" + std::to_string(ecb->cbAvailable) +
                    " read=" + std::to_string(body.size()) + " sum=" + std::to_string(sum));
    return HSE_STATUS_SUCCESS;
  }
  if (what == "token") {
    HANDLE token = nullptr;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_IMPERSONATION_TOKEN, &token, nullptr, nullptr);
    Answer(ecb, "token=" + UserOf(platform::security::TokenFromHandle(token)) +
                    " thread=" + UserOf(platform::security::CurrentThreadToken()));
    return HSE_STATUS_SUCCESS;
  }
  if (what == "leak") {
    platform::security::TokenInfo info;
    info.user = "left";
    info.domain = "LEAK";
    HANDLE token = platform::security::CreateToken(info);
    SetThreadToken(nullptr, token);
    CloseHandle(token);  // the thread keeps the token object
    Answer(ecb, "leaked");
    return HSE_STATUS_SUCCESS;
  }
  if (what == "pending" || what == "doubledone") {
    std::string order = Param(ecb, "order");
    bool before = order == "before";
    HCONN conn = ecb->ConnID;
    PFN_HSE_SERVERSUPPORTFUNCTION ssf = ecb->ServerSupportFunction;
    auto started = std::make_shared<std::mutex>();
    started->lock();  // held until HttpExtensionProc is about to return
    std::thread worker([ecb, conn, ssf, started, before, what] {
      if (!before) std::lock_guard<std::mutex> wait(*started);
      Answer(ecb, "pending " + std::string(before ? "before" : "after"));
      Done(ssf, conn);
      if (what == "doubledone") Done(ssf, conn);  // ignored by the host
    });
    if (before) {
      worker.join();
      started->unlock();
    } else {
      worker.detach();
      started->unlock();
    }
    return HSE_STATUS_PENDING;
  }
  if (what == "hold") {
    std::lock_guard<std::mutex> lock(holdMutex);
    if (holder.joinable()) holder.join();
    released = false;
    held = true;
    HCONN conn = ecb->ConnID;
    PFN_HSE_SERVERSUPPORTFUNCTION ssf = ecb->ServerSupportFunction;
    PFN_HSE_WRITECLIENT write = ecb->WriteClient;
    holder = std::thread([conn, ssf, write] {
      std::unique_lock<std::mutex> wait(holdMutex);
      holdChanged.wait(wait, [] { return released; });
      held = false;
      wait.unlock();
      // A big answer: a client that is gone makes a write fail, at the latest once the socket's
      // buffers are full.
      std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
      DWORD size = static_cast<DWORD>(raw.size());
      bool ok = write(conn, raw.data(), &size, 0);
      std::string block(64 * 1024, 'h');
      for (int i = 0; i < 64 && ok; ++i) {
        size = static_cast<DWORD>(block.size());
        ok = write(conn, block.data(), &size, 0);
      }
      Done(ssf, conn);
      std::lock_guard<std::mutex> report(holdMutex);
      released = ok;  // read by "release": true when every write went out
    });
    return HSE_STATUS_PENDING;
  }
  if (what == "abandon") return HSE_STATUS_PENDING;
  if (what == "isheld") {
    std::unique_lock<std::mutex> lock(holdMutex);
    std::string answer = held ? "held=1" : "held=0";
    lock.unlock();
    Answer(ecb, answer);
    return HSE_STATUS_SUCCESS;
  }
  if (what == "release") {
    std::unique_lock<std::mutex> lock(holdMutex);
    released = true;
    holdChanged.notify_all();
    lock.unlock();
    bool wrote = false;
    if (holder.joinable()) {
      holder.join();
      std::lock_guard<std::mutex> report(holdMutex);
      wrote = released;
    }
    Answer(ecb, std::string("write=") + (wrote ? "1" : "0"));
    return HSE_STATUS_SUCCESS;
  }
  Answer(ecb, "unknown request");
  return HSE_STATUS_SUCCESS;
}
