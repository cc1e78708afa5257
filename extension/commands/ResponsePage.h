// The response page: the small HTML answer the viewer's pop-up window (or a frame of it) shows
// while a document is retrieved or converted, and when a viewer request ends in an error. It
// shows the busy text or the error's text with a Retry button (and, in the frame form, Open and
// Save), and carries script variables that describe the attachment, the user's OWA paths and
// the product's own save, cancel and close pages.
//
// Answer layout (one buffer, sent with "200 OK" as the header text of the answer):
//   "X-ZBProduct: QD_ISAPI", the no-cache block, "Content-Type: text/html; charset=utf-8", an
//   empty line; the page head with the helper script; the script variables
//     g_szZBQDDirectAttURL, g_szServerIsBusyText          (the page text, maybe numbered)
//     AddTextVariables        g_bRetryEnabled and the localised texts
//     AddCalculatedVariables  file name, script paths, cookie, root URL, base path
//     AddAttachmentVariables  ids, hashes, colour, document kind, button flags, share URL
//   the direct-URL functions and the pop-up or frame body, which close the page.
//
// Every value that goes into a script string is JavaScript-escaped (EscapeJsString): request
// values, the localised texts, the root URL. Nothing a request carries can end the string or
// the script element. The colour parameter 586bwew3 counts only as 3 or 6 hex digits; anything
// else gives the default colour. The body scripts put the texts into the page HTML-escaped.
//
// g_szZBQDCookie carries the requester's own cadata cookie value (the viewer's save road needs
// it): the page is sent to the requester only and never logged as it is (MaskedForLog).
//
// Threads: built on the request's thread from per-request data; settings are read from the
// snapshot in force (CQDGeneralSettings::GetSettingFromID), which never waits for a reload.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "abi/RequestInfo.h"
#include "common/CByteBuffer.h"
#include "platform/text/ci_string.h"

class CQDGeneralSettings;

namespace quodeck::extension {

class CommonInfo;

// The background colour of a page whose 586bwew3 is missing or not a colour.
inline constexpr const char* kResponsePageDefaultColour = "C3DAF9";

class ResponsePage {
 public:
  // Status 200, LCID 4105 (English) until BuildPage finds the language's.
  ResponsePage(std::int32_t error, std::string language, std::int32_t settingsSetId, std::int32_t engineId,
               std::string url, bool popup, std::string extraText);

  // Writes the whole answer into `page` for `request` (its control block's query string, its
  // server variables, its settings object; any of them may be missing). `pageNumber` follows
  // the extra text in the busy text when m_bShowCounter is set. True.
  bool BuildPage(CByteBuffer& page, RequestInfo* request, const std::string& pageNumber);

  // g_bRetryEnabled and the localised texts (Saving ... Retry; in the frame form also
  // g_szAttUrl, the request URL, and the Open and Save labels). A text missing in the page's
  // LCID is taken in English, else the built-in English. `settings` may be null.
  void AddTextVariables(CByteBuffer& page, const CQDGeneralSettings* settings) const;

  // g_szMID, g_szAID and their hashes (of the values as received), bgColor, g_bATT and g_bUNC
  // (tt is "att" or "unc"), g_bForceSave (OWAAL "2"), in the frame form g_bOpenEnabled and
  // g_bSaveEnabled (0 for OWAAL "1", else settings 2 and 3 of the page's settings set and
  // engine), g_szUNCWSSURL (URL, Base64-decoded then unescaped) and g_szBasePath.
  void AddAttachmentVariables(CByteBuffer& page, CommonInfo& info) const;

  bool m_bShowCounter = false;   // the busy text ends with the extra text and the page number
  std::int32_t m_nStatus = 200;
  std::int32_t m_nError;         // whose page text is shown
  std::string m_strLanguage;     // the user's language code ("en", "he", ...)
  std::int32_t m_nSettingID;
  std::int32_t m_nEngineID;
  std::string m_strURL;          // g_szAttUrl of the frame form
  bool m_bPopup;                 // true: the pop-up form; false: the frame form
  std::string m_strExtraText;
  LANGID m_wLCID = 4105;
};

// g_szZBQDAttFilename (fn, Base64-decoded then unescaped) and its hash g_szFNHash, the script
// paths (help, cancel, close, save: setting 73 chooses the confirming save page, else the
// browser the save page), g_szZBQDCookie, g_szRootURL and g_szBasePath. Settings are read for
// the context's settings set and engine.
void AddCalculatedVariables(CByteBuffer& page, CommonInfo& info);

// The viewer's root URL: scheme text ("HTTPS" or "http"), "://", HTTP_HOST without a port that
// is the scheme's default; a Host that is not a host name with an optional port
// (IsValidHostValue) counts as none, so the root is the scheme and "://" alone. The default port is 443 when HTTPS is "on", or when HTTPS is "off"
// and HTTP_Front-End-HTTPS is "on"; otherwise 80. The scheme text is "HTTPS" when HTTPS is not
// "off", when OWA's SSL offload is configured, or when HTTP_Front-End-HTTPS is set and not
// "off"; otherwise "http". Values compare whole, ignoring case. Only a port of digits after the
// host's last ":" (behind the "]" of an IPv6 address) is a port.
void GetRootURL(CommonInfo& info, std::string& rootUrl);

// The query string of the request's control block (else of its server context) into `params`
// through ParseQueryString: unescaped whole, then split, empty pieces skipped. An empty or
// missing query string: true, nothing added.
bool ParseEncodedQueryString(RequestInfo* request, std::map<ci_string, ci_string>& params);

// The cadata value of a Cookie header ("cadata=\"" up to the next double quote) as the
// requester's page carries it: cadata="<value>". Empty when the header has no cadata value or
// the value has no closing quote.
std::string CadataCookie(std::string_view cookieHeader);

// A copy of a built answer fit for the log: the value of g_szZBQDCookie replaced by
// kRedactedText, and the queries of the two addresses (g_szAttUrl, the request's;
// g_szUNCWSSURL, the document's) with their secrets masked as RedactSecretUrl masks them.
std::string MaskedForLog(std::string_view answer);

}  // namespace quodeck::extension
