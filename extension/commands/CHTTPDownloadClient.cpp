/*
 * Drives the HTTP download component for one download and decides itself whether a redirect may be
 * followed. Once a component is created or attached, headers, cookies and the stop check are
 * handed to it, while the redirect check stays in the client. DownloadFile then loops: download,
 * ask for a redirect, judge its target, go round again. Failures of the component and refusals by
 * the client leave their text and number in the same two last-error fields.
 */
#include "extension/commands/CHTTPDownloadClient.h"

#include <set>

#include "common/Log.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/Variant.h"
#include "platform/text/ci_string.h"
#include "platform/win32/Errors.h"

namespace quodeck::extension {

namespace {

using platform::com::Bstr;

Bstr ToBstr(const std::string& text) { return platform::com::Utf8ToUtf16(text); }
// A null string becomes an empty one, which DownloadFile reads as no redirect.
std::string FromBstr(const Bstr& text) { return text ? platform::com::Utf16ToUtf8(*text) : std::string(); }

}  // namespace

HRESULT CHTTPDownloadClient::Create() {
  return platform::com::CreateInstance(CLSID_HTTPCommunication, m_spHTTP);
}

HRESULT CHTTPDownloadClient::SetHeader(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return E_INVALIDARG;
  if (!m_spHTTP) return E_POINTER;
  return m_spHTTP->SetHeader(ToBstr(name), ToBstr(value));
}

HRESULT CHTTPDownloadClient::SetCookie(const char* url, const char* cookie) {
  if (url == nullptr || cookie == nullptr) return E_INVALIDARG;
  if (!m_spHTTP) return E_POINTER;
  return m_spHTTP->SetCookie(ToBstr(url), ToBstr(cookie));
}

namespace {

// Has the shape the stop check takes, a plain function with an untyped pointer, hence the cast
// back to the cell. Any status but Running gives 1, not just a cancel.
LONG RequestEnded(const void* cell) {
  return static_cast<const ContextStatusCell*>(cell)->Load() != ContextStatus::Running ? 1 : 0;
}

}  // namespace

HRESULT CHTTPDownloadClient::StopWhenEnded(const ContextStatusCell* cell) {
  if (!m_spHTTP) return E_POINTER;
  return m_spHTTP->SetStopCheck(HTTPDownloadStopCheck{cell != nullptr ? &RequestEnded : nullptr, cell});
}

HRESULT CHTTPDownloadClient::Refuse(const std::string& text, LONG number) {
  m_strLastError = text;
  m_nLastError = number;
  LogPrint("CHTTPDownloadClient %s", text.c_str());
  return E_ACCESSDENIED;
}

HRESULT CHTTPDownloadClient::DownloadFile(const std::string& url, const std::string& path, LONG maxSize,
                                          std::int32_t& downloaded) {
  downloaded = 0;
  if (!m_spHTTP) return E_POINTER;
  std::string current = url;
  // Holds the first URL too, so a page that redirects to itself is refused at once. Targets are
  // compared as exact text; a chain whose URLs keep changing is ended by the hop limit instead.
  std::set<std::string> seen{url};
  for (int hop = 0;; ++hop) {
    LONG got = 0;
    LONG errorFlag = 0;
    HRESULT hr = m_spHTTP->Download(ToBstr(current), ToBstr(path), maxSize, VARIANT_TRUE, &got, &errorFlag);
    downloaded = got;
    if (FAILED(hr) || errorFlag != 0) {
      Bstr text;
      LONG number = 0;
      if (SUCCEEDED(m_spHTTP->GetLastError(&text, &number))) {
        m_strLastError = FromBstr(text);
        m_nLastError = number;
      }
      return SUCCEEDED(hr) ? E_FAIL : hr;
    }
    Bstr location;
    if (FAILED(m_spHTTP->GetRedirect(&location))) return hr;
    const std::string target = FromBstr(location);
    if (target.empty()) return hr;
    downloaded = 0;
    // At this point hop is the number of redirects already followed. With a limit of 5, hops 0 to
    // 4 may go on, and a redirect reported by the sixth download is refused.
    if (hop >= kMaxRedirects) return Refuse("refused a redirect: more than the hops allowed", 0);
    if (!StartsWithNoCase(target, "http://") && !StartsWithNoCase(target, "https://"))
      return Refuse("refused a redirect to a scheme other than http and https", HTTPDOWNLOAD_BAD_SCHEME);
    if (!seen.insert(target).second) return Refuse("refused a redirect loop", 0);
    if (m_fnRedirectCheck && !m_fnRedirectCheck(target))
      return Refuse("refused a redirect to a server that is not allowed", 0);
    current = target;
  }
}

HRESULT SetWSSRequestHeaders(CHTTPDownloadClient& client, const WSSDownloadInfo& info, bool credentials) {
  HRESULT hr = S_OK;
  if (credentials && !info.cookie.empty()) hr = client.SetCookie(info.sWSSPath.c_str(), info.cookie.c_str());
  // The scheme is the first word: "Basic <credentials>".
  if (credentials && StartsWithNoCase(info.authorization, "Basic "))
    hr = client.SetHeader("Authorization", info.authorization.c_str());
  // Extra headers are set with or without `credentials`, after the cookie and Authorization.
  for (const auto& [name, value] : info.extraHeaders) hr = client.SetHeader(name.c_str(), value.c_str());
  return hr;
}

}  // namespace quodeck::extension
