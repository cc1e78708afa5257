// The request framework between the extension and the handler libraries it loads: the request
// record's framework part, the server context a handler answers through, the extension's
// service provider, and the handler interface with the three exports of a handler library.
//
// The extension builds one FrameworkRequest per request (as the first part of its own, larger
// record), runs it through its pools, and dispatches it: the request's script path names a stencil
// (".srf": a text file whose `{{handler Library.dll/Name}}` line names the handler) or a library
// itself (handler "Default"); the library is loaded by absolute path, beside the script, its
// ".dll" name standing for the ".so" beside it. The handler runs on the dispatching thread while
// the thread impersonates the request's user.
//
// No exception and no RTTI cross these interfaces; failures are HTTP_CODE, BOOL or HRESULT values.
#pragma once

#include <cstddef>
#include <type_traits>

#include "abi/HttpExtension.h"
#include "abi/IFileCache.h"
#include "platform/com/Unknown.h"
#include "platform/win32/Types.h"

// A handler's answer: the HTTP status in the low word, a sub-code in the high word. 0 is success.
using HTTP_CODE = DWORD;
constexpr HTTP_CODE MakeHttpCode(WORD status, WORD subCode) {
  return static_cast<HTTP_CODE>(status) | (static_cast<HTTP_CODE>(subCode) << 16);
}
constexpr WORD HttpCodeStatus(HTTP_CODE code) { return static_cast<WORD>(code & 0xFFFF); }
constexpr WORD HttpCodeSubCode(HTTP_CODE code) { return static_cast<WORD>(code >> 16); }

inline constexpr WORD SUBERR_NONE = 0;
// The handler wrote its whole answer itself (a failure page, say): the framework sends what is in
// the response as it stands and adds no page of its own.
inline constexpr WORD SUBERR_NO_PROCESS = 27;
// Sub-codes of the framework's own failures (status 500); the extension's error-text provider
// has a row (and a string id) for each.
inline constexpr WORD SUBERR_BAD_STENCIL = 1;        // the stencil does not parse
inline constexpr WORD SUBERR_HANDLER_FAILED = 2;     // the handler threw or gave no answer
inline constexpr WORD SUBERR_SYSTEM_OBJECT = 3;      // no server context or no request record
inline constexpr WORD SUBERR_READ_STENCIL = 4;       // the stencil file cannot be read
inline constexpr WORD SUBERR_LOAD_LIBRARY = 6;       // the handler library cannot be loaded or refused to start
inline constexpr WORD SUBERR_HANDLER_INTERFACE = 7;  // an export or the handler interface is missing
inline constexpr WORD SUBERR_OUT_OF_MEMORY = 8;
inline constexpr WORD SUBERR_UNEXPECTED = 9;
inline constexpr WORD SUBERR_NO_HANDLER = 10;    // the library has no handler of the stencil's name
inline constexpr WORD SUBERR_IMPERSONATION = 17;  // the request's user cannot be impersonated
inline constexpr HTTP_CODE HTTP_SUCCESS = 0;
inline constexpr HTTP_CODE HTTP_FAIL = MakeHttpCode(500, SUBERR_NONE);
inline constexpr HTTP_CODE HTTP_FAIL_NO_PROCESS = MakeHttpCode(500, SUBERR_NO_PROCESS);
inline constexpr HTTP_CODE HTTP_NOT_FOUND = MakeHttpCode(404, SUBERR_NONE);

class IHttpServerContext;
class IIsapiExtension;
class IRequestHandler;

// A library instance as the framework's library cache hands it out: opaque.
using HINSTANCE = void*;

// The framework part of the request record; the extension's own record (RequestInfo) begins with
// it. Zero-filled at creation with `cbSize` the size of the whole record, so a reader that knows
// the larger record can check that it has one.
struct FrameworkRequest {
  DWORD cbSize;                        // size of the whole record
  IHttpServerContext* pServerContext;  // the request's server context; null: unusable
  LONG dwRequestType;                  // -1 until the framework knows (script or library)
  LONG dwRequestState;                 // 0 at creation
  IRequestHandler* pHandler;           // the handler while it runs
  HINSTANCE hInstDll;                  // the handler library while the request holds it
  IIsapiExtension* pExtension;         // the extension that owns the request
  void* pDllCache;                     // the framework's library cache
  HANDLE hFile;                        // framework
  HCACHEITEM hEntry;                   // framework
  IFileCache* pFileCache;              // the page cache a close command points the request at
  HANDLE hMutex;                       // framework
  DWORD dwStartTicks;                  // milliseconds (monotonic) at arrival
  EXTENSION_CONTROL_BLOCK* pECB;       // the request's control block
  void* pfnHandleRequest;              // framework callbacks: unused here, kept for the layout
  void* pfnAsyncComplete;
  BYTE* pszBuffer;                     // framework
  DWORD dwBufferLen;
  void* pUserData;                     // the extension's per-request data (its QuodeckContext)
};

static_assert(std::is_standard_layout_v<FrameworkRequest> && std::is_trivial_v<FrameworkRequest>);
static_assert(offsetof(FrameworkRequest, cbSize) == 0);
static_assert(offsetof(FrameworkRequest, pServerContext) == 8);
static_assert(offsetof(FrameworkRequest, dwRequestType) == 16);
static_assert(offsetof(FrameworkRequest, dwRequestState) == 20);
static_assert(offsetof(FrameworkRequest, pHandler) == 24);
static_assert(offsetof(FrameworkRequest, hInstDll) == 32);
static_assert(offsetof(FrameworkRequest, pExtension) == 40);
static_assert(offsetof(FrameworkRequest, pDllCache) == 48);
static_assert(offsetof(FrameworkRequest, hFile) == 56);
static_assert(offsetof(FrameworkRequest, hEntry) == 64);
static_assert(offsetof(FrameworkRequest, pFileCache) == 72);
static_assert(offsetof(FrameworkRequest, hMutex) == 80);
static_assert(offsetof(FrameworkRequest, dwStartTicks) == 88);
static_assert(offsetof(FrameworkRequest, pECB) == 96);
static_assert(offsetof(FrameworkRequest, pfnHandleRequest) == 104);
static_assert(offsetof(FrameworkRequest, pfnAsyncComplete) == 112);
static_assert(offsetof(FrameworkRequest, pszBuffer) == 120);
static_assert(offsetof(FrameworkRequest, dwBufferLen) == 128);
static_assert(offsetof(FrameworkRequest, pUserData) == 136);
static_assert(sizeof(FrameworkRequest) == 144);

// One request as the handler sees the web server: the control block behind a counted interface.
// Every call returns at once (synchronous I/O); failures are FALSE with the thread's last error.
class IHttpServerContext : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x6A3C1B70, 0x2E5D, 0x4F19, {0x9B, 0x41, 0x0C, 0x7E, 0x52, 0xA8, 0x13, 0xD4}};

  virtual LPCSTR GetRequestMethod() = 0;
  virtual LPCSTR GetQueryString() = 0;
  virtual LPCSTR GetPathInfo() = 0;
  // The script's file-system path (the stencil or library the request names).
  virtual LPCSTR GetScriptPathTranslated() = 0;
  virtual DWORD GetTotalBytes() = 0;
  virtual DWORD GetAvailableBytes() = 0;
  virtual BYTE* GetAvailableData() = 0;
  virtual LPCSTR GetContentType() = 0;
  // The control block's size protocol: *size in is the buffer's length, out the bytes written
  // (NUL included) or, with ERROR_INSUFFICIENT_BUFFER, the length needed.
  virtual BOOL GetServerVariable(LPCSTR name, LPSTR buffer, DWORD* size) = 0;
  virtual BOOL WriteClient(void* buffer, DWORD* bytes) = 0;
  virtual BOOL ReadClient(void* buffer, DWORD* bytes) = 0;
  // Sends the status line ("200 OK") and `header` (lines ended by CR LF, an empty line after the
  // last) once per request.
  virtual BOOL SendResponseHeader(LPCSTR header, LPCSTR status) = 0;
  // The token of the request's authenticated user; the web server's: never closed by the caller.
  virtual BOOL GetImpersonationToken(HANDLE* token) = 0;
  // Ends a pending request with an HSE_STATUS_* value; once.
  virtual BOOL DoneWithSession(DWORD status) = 0;
};

// Services the extension offers to what it loads (caches, counters). `service` picks the service,
// `iid` the interface asked of it; S_OK with one reference in *object, else an error and null.
class IServiceProvider : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x6D5140C1, 0x7436, 0x11CE, {0x80, 0x34, 0x00, 0xAA, 0x00, 0x60, 0x09, 0xFA}};
  virtual HRESULT QueryService(const platform::com::Guid& service, const platform::com::Guid& iid, void** object) = 0;
};

// The extension as its requests and its handlers see it. The extension object is global: AddRef
// and Release do not count.
class IIsapiExtension : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x79DD4A27, 0xD820, 0x4FA6, {0x83, 0x27, 0x2B, 0xE0, 0x3E, 0x41, 0x02, 0x8D}};

  // Runs the handler the request's script names, on this thread, and completes the request;
  // FALSE when the request could not be dispatched (it is completed then too).
  virtual BOOL DispatchStencilCall(FrameworkRequest* request) = 0;
  // Ends the request: answers it with the framework's page for `status`/`subStatus` when nothing
  // was sent yet and status is not 200, ends the control block's session and frees the record.
  // Once per request.
  virtual void RequestComplete(FrameworkRequest* request, DWORD status, DWORD subStatus) = 0;
  // A zeroed record of the extension's size with cbSize set; null when the request heap is out.
  virtual FrameworkRequest* CreateRequest() = 0;
  // Gives the record and what it holds back to the request heap.
  virtual void FreeRequest(FrameworkRequest* request) = 0;
  // Services registered by loaded libraries, answered through the extension's IServiceProvider.
  // `instance` is the registering library, held loaded until the service goes.
  virtual HRESULT AddService(const platform::com::Guid& service, const platform::com::Guid& iid,
                             platform::com::IUnknown* object, HINSTANCE instance) = 0;
  virtual HRESULT RemoveService(const platform::com::Guid& service, const platform::com::Guid& iid) = 0;
};

// A request handler: one object per request, made by the library's GetAtlHandlerByName.
class IRequestHandler : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x0E1A2F5C, 0x41B6, 0x4C9E, {0xA2, 0x7D, 0x58, 0x93, 0x1F, 0x06, 0xC4, 0xEB}};

  // Binds the handler to the request and the extension's services, before HandleRequest.
  virtual HTTP_CODE InitializeHandler(FrameworkRequest* request, IServiceProvider* provider) = 0;
  // Answers the request: the handler's own checks, then the stencil `stencilText` (null: none)
  // rendered into the response, text and tags in order. Returns how the request went; the
  // framework sends its own page for a failure other than SUBERR_NO_PROCESS.
  virtual HTTP_CODE HandleRequest(FrameworkRequest* request, IServiceProvider* provider, LPCSTR stencilText) = 0;
  // The request ends without the handler being run to its end (a queue or the expiry monitor
  // completes it while the record still names this handler): let go of the request's record
  // and server context. Never throws.
  virtual void UninitializeHandler() = 0;
};

// The three exports of a handler library, bound with dlsym under these names.
extern "C" {
// Once after load. FALSE refuses the library (it is unloaded again).
using PFN_INITIALIZEATLHANDLERS = BOOL (*)(IHttpServerContext* context, IIsapiExtension* extension);
// A new handler named `name` (compared ignoring case) with one reference in *handler; FALSE when
// the library has none.
using PFN_GETATLHANDLERBYNAME = BOOL (*)(LPCSTR name, IIsapiExtension* extension, platform::com::IUnknown** handler);
// Once before unload.
using PFN_UNINITIALIZEATLHANDLERS = void (*)();
}

inline constexpr const char* kInitializeAtlHandlersName = "InitializeAtlHandlers";
inline constexpr const char* kGetAtlHandlerByNameName = "GetAtlHandlerByName";
inline constexpr const char* kUninitializeAtlHandlersName = "UninitializeAtlHandlers";
