// The HTTP download component's face: the COM-style object the class-id registry hands out
// (abi/IHTTPCommunication.h holds its rules). It keeps the headers and the cookie a caller
// sets, judges per URL which of them may go there, and writes the body of a 200 answer whole
// or not at all through the transfer (Transfer.h).
//
// Configuration, read from <root>/platform.xml at every download:
//   <httpDownload>
//     <caFile>PEM bundle to trust instead of the system store (relative to the root)</caFile>
//     <proxy>proxy URL; without it every connection is direct (the environment is ignored)</proxy>
//     <connectTimeout>seconds, default 30</connectTimeout>
//     <timeout>seconds for the whole transfer, default 600</timeout>
//     <lowSpeedLimit>bytes a second a transfer must keep up, default 1024</lowSpeedLimit>
//     <lowSpeedTime>seconds the transfer may stay under that rate (a server that stays silent,
//       or drips its answer) before it fails, default 30</lowSpeedTime>
//   </httpDownload>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "abi/IHTTPCommunication.h"
#include "components/httpdownload/FetchUrl.h"
#include "components/httpdownload/Transfer.h"
#include "platform/com/ClassFactory.h"
#include "platform/config/PlatformConfig.h"
#include "platform/win32/Errors.h"
#include "platform/win32/HostAddresses.h"
#include "platform/win32/WholeFile.h"

namespace {

using platform::com::Bstr;
using platform::com::BstrToUtf8;
using platform::com::Utf8ToUtf16;
using platform::com::Guid;
namespace fs = std::filesystem;
namespace hd = quodeck::httpdownload;

// The most a download takes when the caller gives no limit: what *downloaded can report.
constexpr std::size_t kOwnBound = 0x7FFFFFFF;


std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// An HTTP token (a header name).
bool IsToken(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A header value that cannot end the header or start another.
bool IsFieldValue(const std::string& value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Headers that carry the user's credentials: only for the document's host.
bool IsCredential(const std::string& lowerName) {
  return lowerName == "authorization" || lowerName == "cookie" || lowerName == "proxy-authorization";
}
// Headers of this server's own requests: only for this server's own addresses.
bool IsOwnOnly(const std::string& lowerName) { return lowerName == "zb_a" || lowerName == "zb_pid"; }
// Headers the transfer itself must write.
bool IsReserved(const std::string& lowerName) {
  return lowerName == "host" || lowerName == "content-length" || lowerName == "transfer-encoding" ||
         lowerName == "connection";
}

// Credentials go to `target` only on the document's host and port and scheme, or on the
// upgrade of a plain http document to https on the default ports: never in clear text when
// the document was fetched over TLS, never to another service of the same host.
bool MaySendCredentials(const hd::FetchUrl& document, const hd::FetchUrl& target) {
  if (document.host != target.host) return false;
  if (document.scheme == target.scheme) return document.port == target.port;
  return document.scheme == "http" && document.port == 80 && target.scheme == "https" && target.port == 443;
}

bool IsRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// A positive whole number of at most `most` from the configuration; `fallback` when it is
// missing, not a number or out of range.
long ConfiguredNumber(const char* xpath, long fallback, long most) {
  const std::string text = platform::config::Text(xpath);
  if (text.empty()) return fallback;
  try {
    std::size_t used = 0;
    const long value = std::stol(text, &used);
    return used == text.size() && value > 0 && value <= most ? value : fallback;
  } catch (...) {
    return fallback;
  }
}

long ConfiguredSeconds(const char* xpath, long fallback) { return ConfiguredNumber(xpath, fallback, 86400); }

class HTTPDownload final : public platform::com::Counted<IHTTPCommunication> {
 public:
  HRESULT Download(const Bstr& url, const Bstr& path, LONG maxSize, VARIANT_BOOL, LONG* downloaded,
                   LONG* errorFlag) override {
    if (downloaded == nullptr || errorFlag == nullptr) return E_POINTER;
    *downloaded = 0;
    *errorFlag = 1;
    return Guarded([&] {
      redirect_.clear();
      std::size_t received = 0;
      const LONG number = Fetch(BstrToUtf8(url), BstrToUtf8(path), maxSize, received);
      if (number == HTTPDOWNLOAD_OK) ClearError();
      *downloaded = static_cast<LONG>(received);
      *errorFlag = number == HTTPDOWNLOAD_OK ? 0 : 1;
      return S_OK;
    });
  }

  HRESULT GetLastError(Bstr* text, LONG* number) override {
    if (text == nullptr || number == nullptr) return E_POINTER;
    return Guarded([&] {
      *text = Utf8ToUtf16(errorText_);
      *number = errorNumber_;
      return S_OK;
    });
  }

  HRESULT SetCookie(const Bstr& url, const Bstr& cookie) override {
    return Guarded([&] {
      if (!url || !cookie) return E_INVALIDARG;
      hd::FetchUrl where;
      std::string error;
      const std::string value = BstrToUtf8(cookie);
      if (hd::ParseFetchUrl(BstrToUtf8(url), where, error) != HTTPDOWNLOAD_OK || !IsFieldValue(value)) return E_INVALIDARG;
      cookieHost_ = where.host;
      cookie_ = value;
      return S_OK;
    });
  }

  HRESULT SetHeader(const Bstr& name, const Bstr& value) override {
    return Guarded([&] {
      if (!name || !value) return E_INVALIDARG;
      const std::string headerName = BstrToUtf8(name);
      const std::string headerValue = BstrToUtf8(value);
      const std::string key = Lower(headerName);
      if (!IsToken(headerName) || !IsFieldValue(headerValue) || IsReserved(key)) return E_INVALIDARG;
      for (auto& [existing, text] : headers_) {
        if (Lower(existing) == key) {
          existing = headerName;
          text = headerValue;
          return S_OK;
        }
      }
      headers_.emplace_back(headerName, headerValue);
      return S_OK;
    });
  }

  HRESULT SetStopCheck(HTTPDownloadStopCheck check) override {
    stop_ = check;
    return S_OK;
  }

  HRESULT GetRedirect(Bstr* location) override {
    if (location == nullptr) return E_POINTER;
    return Guarded([&] {
      *location = Utf8ToUtf16(redirect_);
      return S_OK;
    });
  }

 private:
  // Runs a call so that no exception leaves the component.
  template <class Call>
  static HRESULT Guarded(Call&& call) noexcept {
    try {
      return call();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

  LONG Fail(LONG number, std::string text) {
    errorNumber_ = number;
    errorText_ = std::move(text);
    return number;
  }
  void ClearError() {
    errorNumber_ = 0;
    errorText_.clear();
  }

  // True when `url`'s host is reached only at this server's own addresses; `pinned` then names
  // them for the transfer ("" for an address literal, which needs no resolving).
  static bool ReachesOwnAddresses(const hd::FetchUrl& url, std::string& pinned) {
    pinned.clear();
    std::vector<std::string> addresses;
    if (!platform::win32::ResolveHostAddresses(url.host, addresses)) return false;
    for (const std::string& a : addresses) {
      if (!platform::win32::IsOwnAddress(a)) return false;
    }
    if (addresses.size() == 1 && addresses.front() == url.host) return true;
    for (const std::string& a : addresses) {
      if (!pinned.empty()) pinned += ",";
      pinned += a.find(':') == std::string::npos ? a : "[" + a + "]";
    }
    return true;
  }

  // The request's header lines and connection for `url`, by the rules of the interface.
  void Prepare(const hd::FetchUrl& url, hd::TransferRequest& request) const {
    const bool credentials = MaySendCredentials(*document_, url);
    bool ownChecked = false;
    bool own = false;
    std::string pinned;
    for (const auto& [name, value] : headers_) {
      const std::string key = Lower(name);
      if (IsCredential(key) && !credentials) continue;
      if (key == "cookie" && !cookie_.empty()) continue;  // SetCookie's value wins
      if (IsOwnOnly(key)) {
        if (!ownChecked) {
          own = ReachesOwnAddresses(url, pinned);
          ownChecked = true;
        }
        if (!own) continue;
      }
      request.headers.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!cookie_.empty() && credentials && cookieHost_ == url.host) request.headers.push_back("Cookie: " + cookie_);

    request.url = url;
    std::string ca = platform::config::Text("/platform/httpDownload/caFile");
    if (!ca.empty() && fs::path(ca).is_relative()) ca = (platform::config::InstallRoot() / ca).string();
    request.caFile = ca;
    // This server's own requests go straight to it, never through a proxy.
    request.proxy = own ? std::string() : platform::config::Text("/platform/httpDownload/proxy");
    request.pinnedAddresses = pinned;
    request.connectTimeoutSeconds = ConfiguredSeconds("/platform/httpDownload/connectTimeout", 30);
    request.totalTimeoutSeconds = ConfiguredSeconds("/platform/httpDownload/timeout", 600);
    request.lowSpeedBytes = ConfiguredNumber("/platform/httpDownload/lowSpeedLimit", 1024, 1L << 30);
    request.lowSpeedSeconds = ConfiguredSeconds("/platform/httpDownload/lowSpeedTime", 30);
    if (stop_.stopped != nullptr) {
      const HTTPDownloadStopCheck check = stop_;
      request.stop = [check] { return check.stopped(check.context) != 0; };
    }
  }

  LONG Fetch(const std::string& text, const std::string& path, LONG maxSize, std::size_t& received) {
    hd::FetchUrl url;
    std::string error;
    const HTTPDownloadError parsed = hd::ParseFetchUrl(text, url, error);
    if (parsed != HTTPDOWNLOAD_OK) return Fail(parsed, error);
    if (path.empty()) return Fail(HTTPDOWNLOAD_BAD_ARGUMENT, "No local path to download " + url.Text() + " into");
    if (!document_) document_ = url;

    platform::config::Reload();
    hd::TransferRequest request;
    request.limit = maxSize > 0 ? static_cast<std::size_t>(maxSize) : kOwnBound;
    Prepare(url, request);

    hd::TransferResult result;
    bool ran = false;
    bool complete = false;
    DWORD writeError = ERROR_SUCCESS;
    // A copy for one conversion, fetched again by the next view: not flushed to disk.
    const DWORD stored = platform::win32::ReplaceDerivedFileWhole(path, 0600, [&](platform::win32::WholeFileWriter& writer) {
      ran = true;
      complete = hd::Transfer(request, [&](const char* data, std::size_t size) {
        writeError = writer.Write(data, size);
        return writeError == ERROR_SUCCESS;
      }, result);
      return complete && result.status == 200 ? ERROR_SUCCESS : ERROR_CANCELLED;
    });
    // A full device is said as such: the operator's remedy differs from a failing one.
    if (stored == ERROR_DISK_FULL || writeError == ERROR_DISK_FULL)
      return Fail(HTTPDOWNLOAD_DISK_FULL, "Cannot store " + path + ": no space left on the device");

    if (!ran) return Fail(HTTPDOWNLOAD_FILE, "Cannot create a file beside " + path + " (error " + std::to_string(stored) + ")");
    if (result.tooLarge)
      return Fail(HTTPDOWNLOAD_TOO_LARGE, "The body of " + url.Text() + " exceeds the limit of " +
                                              std::to_string(request.limit) + " bytes");
    if (result.sinkFailed) return Fail(HTTPDOWNLOAD_FILE, "Cannot write " + path);
    if (result.stopped) return Fail(HTTPDOWNLOAD_STOPPED, result.error);
    if (!complete) return Fail(HTTPDOWNLOAD_TRANSPORT, result.error);
    if (IsRedirect(result.status) && !result.location.empty()) {
      if (!hd::ResolveLocation(url, result.location, redirect_))
        return Fail(HTTPDOWNLOAD_HTTP_STATUS, "The redirect from " + url.Text() + " names no usable target");
      return HTTPDOWNLOAD_OK;
    }
    if (result.status != 200)
      return Fail(HTTPDOWNLOAD_HTTP_STATUS, "HTTP status " + std::to_string(result.status) + " from " + url.Text());
    if (stored != ERROR_SUCCESS)
      return Fail(HTTPDOWNLOAD_FILE, "Cannot store " + path + " (error " + std::to_string(stored) + ")");
    received = result.received;
    return HTTPDOWNLOAD_OK;
  }

  std::vector<std::pair<std::string, std::string>> headers_;  // in the order first set
  std::string cookieHost_;
  std::string cookie_;
  std::optional<hd::FetchUrl> document_;  // the first URL this instance downloaded
  std::string redirect_;
  HTTPDownloadStopCheck stop_{nullptr, nullptr};
  LONG errorNumber_ = 0;
  std::string errorText_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT QdCreateInstance(const platform::com::ComponentSite* site,
                                                                           const Guid* iid, void** object) {
  return platform::com::ServeFactory(site, iid, object, [] { return new (std::nothrow) HTTPDownload(); });
}
