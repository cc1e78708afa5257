// The view command (cmd=viewattachment, command 1): validation of its parameters, the settings
// set and engine of the document, and the description of where the document is fetched from.
// Then the conversion it means (its cache id), the answer from the caches when it was converted
// already, and the intake: the map of commands and the hand-off to the retrieve pool
// (ViewIntake.cpp).
//
// Query parameters read here: tt ("att", "unc", "wss"), URL (Base64 of the document URL for unc
// and wss), WR340U1 (Base64 of a relative path in an already converted folder), fn, mid, aid,
// TG034, pewrp, dbqfs, sdfgbdf, m65l64x.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "abi/QuodeckContext.h"
#include "extension/commands/CQDCMDState.h"
#include "extension/commands/DownloadInformation.h"
#include "extension/commands/RequestData.h"
#include "extension/settings/CQDGeneralSettings.h"

namespace quodeck::extension {

// The error numbers the view's checks and descriptions raise.
enum ViewError : std::int32_t {
  kViewErrorNoDescription = 32,  // no download description could be made; a reserved name
  kViewErrorNoCacheId = 33,      // the retrieve engine could not compute the cache id
  kViewErrorNoRetrieveJob = 38,  // no retrieve job could be made and nothing else was said
  kViewErrorBusy = 43,           // the cache id is being converted by another request
  kViewErrorNoContext = 48,      // no conversion context could be made
  kViewErrorNoSecureId = 64,     // a relative path without a secure id, or one refused silently
  // The share or web source's server cannot be checked now: the OWA configuration could not be
  // read yet ("not available at the moment", never "not supported").
  kViewErrorSourceUnchecked = 64,
  kViewErrorNoTempFolder = 72,   // the temp-folder setting is missing
  kViewErrorBadParameter = 58,   // a missing, empty or unknown parameter, a bad relative path
  kViewErrorNotSupported = 67,   // the high-speed list refuses the extension
  kViewErrorSourceRefused = 71,  // the share or web source is not canonical or not allowed
  kViewErrorNoMailbox = 73,      // the mailbox of the item cannot be named
};

class CQDCMDStateView : public CQDCMDState {
 public:
  // The parameters (58); the file extension from the context's file name (m_strURL: the text
  // after its last "."; letters, digits, "_" and "-", at most 16, else 58; "eml" becomes "EML");
  // the download type tt (58); for unc and wss the source URL: Canonicalize, a server host
  // (user part and port dropped; a host of other characters is refused), the OWA configuration
  // (OWAConfigurationReady: 64 at once while it is not read), CheckUNCAccessServer (71). A WR340U1 is %XX-decoded until it no longer changes and must then be a plain relative
  // path: no "..", no control byte, not absolute (58). Answers its own failures.
  bool ValidateRequest(CommonInfo& info) override;
  // ValidateRequest's checks after the base parameter check, answering nothing: 0 when the
  // request may go on, else the error ValidateRequest answers with (58, 64 or 71). Sets the file
  // extension and m_nDownloadType as it goes. The cancel command judges its parameters so.
  std::int32_t CheckParameters(CommonInfo& info);
  // DetectCriteria, the engine of the file extension, the wide file name, and rich forced to
  // text when the settings disable it. False: the driver answers 65.
  bool DetectEngine(CommonInfo& info) override;
  // CheckHighSpeed, then CheckCacheIDInURL; false with m_nError set.
  bool DetermineCacheID(CommonInfo& info) override;
  // The caches' answer (VerifyCache): false when they answered the request (the redirect to
  // the converted pages, or the password prompt).
  bool PreprocessRequest(CommonInfo& info) override;
  // The intake (PreProcessViewAttachment); hands the retrieve job and the download-cache hit to
  // the driver through the context's m_pRetrieveJob and m_bDownloadCacheHit.
  bool ProcessRequest(CommonInfo& info) override;

  // The OWA attachment address of the request's document (pewrp, dbqfs, sdfgbdf, m65l64x, mid,
  // aid). False when pewrp is neither "0" nor "1", or a needed parameter is missing or decodes
  // to nothing: no address of OWA's own pages is ever handed out as the document's.
  bool BuildDownloadURL(CommonInfo& info, std::string& url);

  std::int32_t m_nDownloadType = kDownloadNone;
};

// The high-speed decision: action 1 makes the request text-only; no entry or action 3 is error
// 67 in state.m_nError and false.
bool CheckHighSpeed(CQDCMDState& state, CommonInfo& info);
// The partial-conversion flag and amount of doc/docx (engine options 227, 228; TG034) and pdf
// (options 10, 9). Sets the record's nPartialAmount to -1 first, and the amount into the context
// and the record when one was taken.
void CheckPartialConversion(CommonInfo& info, std::int32_t& flag, std::int32_t& amount);
// Makes the description of the request's download type into `handle` (replacing what it held);
// false with state.m_nError set (58 no type, 32 otherwise; 73 when the mailbox is not found).
bool CreateDownloadInfo(CQDCMDStateView& state, DownloadInfoHandle& handle, CommonInfo& info);
bool CreateUNCDownloadInfo(CQDCMDState& state, DownloadInfoHandle& handle, CommonInfo& info, const std::string& url);
bool CreateEWSDownloadInfo(CQDCMDState& state, DownloadInfoHandle& handle, CommonInfo& info, const std::string& url);
bool CreateWSSDownloadInfo(CQDCMDState& state, DownloadInfoHandle& handle, CommonInfo& info, const std::string& url);
// Base64 (Decode64) then %XX-decoding (UnescapeURL) of a parameter value. False, `decoded`
// empty, when nothing decodes (an empty value, or one without Base64 characters).
bool DecodeURLParameter(const ci_string& value, std::string& decoded);
// A web document's address (the URL parameter of a "wss" view) as it was given: Base64-decoded
// only. Its %XX escapes are the address's own and go to the web server as they are: decoded,
// an escaped "?" of a file name ("a.txt%3Fx%3D1") would become the start of a query, and no
// later step could tell it from a real one. False, `decoded` empty, as for DecodeURLParameter.
bool DecodeWebAddress(const ci_string& value, std::string& decoded);
// The request's settings object (RequestInfo::pSettings); null without a request or settings.
inline CQDGeneralSettings* RequestSettings(const CommonInfo& info) {
  return GeneralSettingsOf(info.Request());
}
// A path relative to a folder as a request names it: not empty, no control byte, not absolute,
// no ".." component ("/" and "\\" both separate). Judge it after its last decoding step.
bool IsPlainRelativePath(std::string_view path);
// The host a share or web source URL reaches, as the server lists judge it: the server part
// (after "://" up to "/", else up to "\", else after ":\\" up to "\"), cut at "?" or "#",
// without a user part or port; empty when there is none or it holds other characters than a host name may.
ci_string SourceServerHost(const std::string& url);
// --- The cache id and the intake (ViewIntake.cpp) ---
//
// Without WR340U1: the retrieve engine of the request's description computes the cache id and
// the hashes (33 with its code as sub-error when it cannot) and reports whether the user's own
// access to the source was checked as that user (an EWS lookup as the user, the share map's
// check of the user's token; never a web document), for VerifyCache. With WR340U1 (a file of a
// converted folder): the secure id (64 without one; the path must pass the reserved names, 32)
// must be listed for the user and its folder cached (the caches' error, else 64); with
// 19NdA5Twd4 "1" the cache id becomes the hash of the named file's cache-id text.
bool CheckCacheIDInURL(CQDCMDStateView& state, CommonInfo& info);
// The intake, under no lock of its own: the cache id is reserved in the map of commands first
// (an id reserved or converting there is answered 43); then the context is made and filled, and
// the document is found in the download cache (hit flag set, no job), on this server (WR340U1:
// no job) or handed to a retrieve job (the retrieve queue must have room, 61). The context fills
// the reservation last; a refusal drops the reservation before it answers. True: the request is
// to be queued; false: it has been answered (its user data cleared).
bool PreProcessViewAttachment(CQDCMDStateView& state, RequestDataPtr& retrieveJob, CommonInfo& info,
                              bool& downloadCacheHit);
// With engine 2 or 3 and szcqaoiso: the document password of the source conversion it names, only
// when the security cache lists that id for this user. True when nothing was to be looked up.
bool CheckSourceCacheForPassword(CommonInfo& info);
// A new context (one share, held by `context`) that becomes the request's user data (a share of
// its own), with a new queue key. False when memory runs short.
bool CreateAttachmentContext(RequestInfo& request, QuodeckContextRef& context);
// The (user, URL) download of the context's user in the download cache: its file becomes the
// context's local file path. The entry keeps its file until the conversion is queued.
bool CheckDownloadCache(CommonInfo& info, const std::string& url, QuodeckContext& context);
// Whether the document is on this server already (WR340U1): its path under the temp folder
// (setting 17; 72 when missing), which must resolve, links followed, inside the converted folder
// the security check found (32 otherwise). True without a local path: it will be downloaded.
bool CheckURLRetrieve(CQDCMDStateView& state, CommonInfo& info, QuodeckContext& context);
// The view's entry for `url` (a RequestData at stage New, which is its retrieve job) with the
// download description, its own share of the context and the user's impersonation token. False with
// m_nError set: 45 with the system error as sub-error (and event 0xE0000069) when the web server
// refuses the token, or for a forward of a trusted front end (no token of the forwarded user is
// held: never fetched as the front end); the caller answers.
bool CreateRetrieveContext(CQDCMDStateView& state, RequestDataPtr& retrieveJob, QuodeckContext& context,
                           const std::string& url, CommonInfo& info);
// This server's own base URL: "https://" when HTTPS is "on", else "http://"; LOCAL_ADDR (in
// brackets for IPv6, an IPv4-mapped one too); ":" SERVER_PORT unless it is the scheme's default. Always true.
bool GetServerBaseURL(CommonInfo& info, std::string& url);

}  // namespace quodeck::extension
