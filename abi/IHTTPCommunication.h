// The HTTP download component: fetches one URL into a local file for the web retrieve engine.
// Made per download (CoCreateInstance of CLSID_HTTPCommunication through the class-id
// registry: "HTTPDownload.so", factory symbol "QdCreateInstance"); one thread uses an instance.
//
// Rules the component holds whatever its caller asks:
//   - only http and https URLs are fetched; TLS certificates are verified (the system store, or
//     the <caFile> of <httpDownload> in <root>/platform.xml); no proxy is taken from the
//     environment (only <proxy> of <httpDownload>);
//   - a URL may come decoded, as the viewer hands it: its path and query are percent-encoded
//     again before the fetch (a valid %XX is kept, so a URL in wire form passes unchanged); a
//     URL with user information ("user@host") is refused;
//   - a redirect is never followed by the component: Download answers it with S_OK, nothing
//     written, *errorFlag 0, and GetRedirect gives the absolute target (in wire form, without a
//     fragment, of whatever scheme the server named); the caller judges the target (scheme,
//     server lists) and calls Download again with it, one hop at a time;
//   - the cookie set for a URL and the "Authorization", "Cookie" and "Proxy-Authorization"
//     headers go only to the host of the first URL downloaded by the instance (the document's
//     host), on its scheme and port, or on https:443 when the document was http:80; the cookie
//     also only to the host it was set for. The headers "ZB_A" and "ZB_PID" go only to this
//     server's own addresses (127.0.0.1, ::1 and the machine's interface addresses; every
//     address a name resolves to must be one, and the connection is pinned to them);
//   - the size limit is held while the body is received, whatever Content-Length says (the body
//     is read to the end of the connection; a length above the limit is refused at once, one
//     that differs from the body fails): a body over it gives HTTPDOWNLOAD_TOO_LARGE and no
//     file is left;
//   - the file is written whole or not at all (mode 0600); a failure leaves no file; a write
//     that finds no space left on the file's device gives HTTPDOWNLOAD_DISK_FULL, any other
//     failure to write HTTPDOWNLOAD_FILE;
//   - time-outs: 30 s to connect, 600 s in all, and 30 s under 1,024 bytes a second
//     (<connectTimeout>, <timeout>, <lowSpeedTime>, <lowSpeedLimit> of <httpDownload>): a server
//     that accepts and then stays silent, or drips its answer slower than that rate, ends the
//     download with HTTPDOWNLOAD_TRANSPORT after the low-speed time, so it holds a download
//     thread no longer than that;
//   - a download stops as soon as the caller's stop check says so (SetStopCheck): it is asked
//     about once a second while the transfer waits, and as bytes arrive; the download then ends
//     with HTTPDOWNLOAD_STOPPED and leaves no file.
#pragma once

#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"

inline constexpr char CLSID_HTTPCommunication[] = "{7B2C4E61-9A3D-4F18-B5C7-2E8D0A1F6C93}";

// The component's error numbers (GetLastError's number).
enum HTTPDownloadError : LONG {
  HTTPDOWNLOAD_OK = 0,
  HTTPDOWNLOAD_BAD_ARGUMENT = 1,  // a null or empty text, a malformed URL
  HTTPDOWNLOAD_BAD_SCHEME = 2,    // not http or https
  HTTPDOWNLOAD_TRANSPORT = 3,     // connection, DNS or TLS failure (a bad certificate too)
  HTTPDOWNLOAD_HTTP_STATUS = 4,   // an HTTP status other than 200 (and not a redirect)
  HTTPDOWNLOAD_TOO_LARGE = 5,     // the body exceeds the maximum
  HTTPDOWNLOAD_FILE = 6,          // the file could not be written
  HTTPDOWNLOAD_STOPPED = 7,       // the caller's stop check stopped the transfer
  HTTPDOWNLOAD_DISK_FULL = 8,     // the file could not be written: no space left on its device
};

// The caller's stop check (SetStopCheck): `stopped(context)` non-zero stops the running
// download. Called on the downloading thread, during Download only; it must not block or throw.
// A null `stopped` never stops. `context` must stay valid while a download that uses it runs.
struct HTTPDownloadStopCheck {
  LONG (*stopped)(const void* context);
  const void* context;
};
static_assert(sizeof(HTTPDownloadStopCheck) == 2 * sizeof(void*), "two pointers");

class IHTTPCommunication : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0x7B2C4E62, 0x9A3D, 0x4F18, {0xB5, 0xC7, 0x2E, 0x8D, 0x0A, 0x1F, 0x6C, 0x93}};
  using Bstr = platform::com::Bstr;

  // Fetches `url` into `path`. At most `maxSize` bytes when above 0 (0 or less: no limit but
  // the component's own bound, 0x7FFFFFFF). `reserved` is always VARIANT_TRUE. *downloaded:
  // bytes written; *errorFlag non-zero when the download failed (GetLastError tells why; the
  // HRESULT stays S_OK for a failed download: E_POINTER for a null out pointer, E_OUTOFMEMORY
  // or E_UNEXPECTED when the component itself failed). A failure HRESULT or a set flag leaves
  // no file.
  virtual HRESULT Download(const Bstr& url, const Bstr& path, LONG maxSize, VARIANT_BOOL reserved, LONG* downloaded,
                           LONG* errorFlag) = 0;
  // The text and number (HTTPDownloadError) of the last failure; "" and 0 after a success.
  virtual HRESULT GetLastError(Bstr* text, LONG* number) = 0;
  // The Cookie header value to send to `url`'s host (see the rules above). E_INVALIDARG for a
  // null text, a URL the component would not fetch, or a value holding a line end.
  virtual HRESULT SetCookie(const Bstr& url, const Bstr& cookie) = 0;
  // A request header to send; a second call with the same name (any case) replaces the value;
  // an empty value sends the header empty. E_INVALIDARG for a null text, a name that is not an
  // HTTP token or is one the transfer writes itself ("Host", "Content-Length",
  // "Transfer-Encoding", "Connection"), or a value holding a line end.
  virtual HRESULT SetHeader(const Bstr& name, const Bstr& value) = 0;
  // The absolute target of the last answer when it was a redirect; "" otherwise.
  virtual HRESULT GetRedirect(Bstr* location) = 0;
  // The check every later Download of this instance asks whether to stop (see above); a check
  // with a null `stopped` removes it. S_OK.
  virtual HRESULT SetStopCheck(HTTPDownloadStopCheck check) = 0;
};
