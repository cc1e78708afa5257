// The extension's client of the HTTP download component (abi/IHTTPCommunication.h), made on the
// stack for one download. It follows redirects itself, one hop at a time: the component
// reports a redirect and fetches nothing; the client judges the target (http or https only, not
// seen before on this download, at most kMaxRedirects hops, and whatever the redirect check
// says) and asks again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "abi/IHTTPCommunication.h"
#include "abi/QuodeckContext.h"
#include "extension/commands/DownloadInformation.h"
#include "platform/com/Unknown.h"

namespace quodeck::extension {

class CHTTPDownloadClient {
 public:
  // A redirect target the client may go on to (the scheme is checked before this is asked).
  using RedirectCheck = std::function<bool(const std::string& target)>;
  static constexpr int kMaxRedirects = 5;

  CHTTPDownloadClient() = default;
  CHTTPDownloadClient(const CHTTPDownloadClient&) = delete;
  CHTTPDownloadClient& operator=(const CHTTPDownloadClient&) = delete;

  // Creates the component by its class id; the HRESULT.
  HRESULT Create();
  // Uses a component made elsewhere (a test's stand-in) instead.
  void Attach(platform::com::ComPtr<IHTTPCommunication> component) { m_spHTTP = std::move(component); }
  bool HasComponent() const { return static_cast<bool>(m_spHTTP); }

  // E_INVALIDARG for a null text, E_POINTER without a component, else the component's result.
  HRESULT SetHeader(const char* name, const char* value);
  HRESULT SetCookie(const char* url, const char* cookie);
  void SetRedirectCheck(RedirectCheck check) { m_fnRedirectCheck = std::move(check); }
  // Stops every later download of the client as soon as `cell` (the request's status cell,
  // which must outlive the downloads) leaves Running: a canceled or expired view's transfer
  // ends (HTTPDOWNLOAD_STOPPED) instead of holding its thread for an answer nobody reads.
  // E_POINTER without a component, else the component's result.
  HRESULT StopWhenEnded(const ContextStatusCell* cell);

  // Downloads `url` into `path`, at most `maxSize` bytes when above 0. A failure of the
  // component, or its error flag, keeps its error text and number here and gives its HRESULT
  // (E_FAIL for a success with the flag set). A refused redirect gives E_ACCESSDENIED with a
  // text of ours (number HTTPDOWNLOAD_BAD_SCHEME for a scheme other than http and https).
  // `downloaded` receives the bytes written by the last hop.
  HRESULT DownloadFile(const std::string& url, const std::string& path, LONG maxSize, std::int32_t& downloaded);

  const std::string& LastErrorText() const { return m_strLastError; }
  LONG LastErrorNumber() const { return m_nLastError; }

 private:
  HRESULT Refuse(const std::string& text, LONG number);

  platform::com::ComPtr<IHTTPCommunication> m_spHTTP;
  std::string m_strLastError;
  LONG m_nLastError = 0;
  RedirectCheck m_fnRedirectCheck;
};

// Applies a web download's request headers to the client: with `credentials`, its cookie for
// its URL and its Authorization when the scheme is Basic (NTLM and Negotiate tokens belong to
// the browser's own connection); then the extra headers in the order they were added. Without
// `credentials` the user's cookie and Authorization are never handed over. The result of the
// last call made (S_OK when none was).
HRESULT SetWSSRequestHeaders(CHTTPDownloadClient& client, const WSSDownloadInfo& info, bool credentials);

}  // namespace quodeck::extension
