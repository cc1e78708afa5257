// The view command (cmd=viewattachment, command 1): validation of its parameters, the settings
// set and engine of the document, and the description of where the document is fetched from.
// The cache id, the intake under the map of commands and the retrieve hand-off are its later
// steps (DetermineCacheID, PreprocessRequest, ProcessRequest).
//
// Query parameters read here: tt ("att", "unc", "wss"), URL (Base64 of the document URL for unc
// and wss), WR340U1 (Base64 of a relative path in an already converted folder), fn, mid, aid,
// TG034, pewrp, dbqfs, sdfgbdf, m65l64x.
#pragma once

#include <cstdint>
#include <string>

#include "extension/commands/CQDCMDState.h"
#include "extension/commands/DownloadInformation.h"

namespace quodeck::extension {

// The error numbers the view's checks and descriptions raise.
enum ViewError : std::int32_t {
  kViewErrorNoDescription = 32,  // no download description could be made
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
  // (user part and port dropped; a host of other characters is refused), CheckUNCAccessServer
  // (71). A WR340U1 is %XX-decoded until it no longer changes and must then be a plain relative
  // path: no "..", no control byte, not absolute (58). Answers its own failures.
  bool ValidateRequest(CommonInfo& info) override;
  // DetectCriteria, the engine of the file extension, the wide file name, and rich forced to
  // text when the settings disable it. False: the driver answers 65.
  bool DetectEngine(CommonInfo& info) override;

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
// The request's settings object (RequestInfo::pSettings); null without a request or settings.
inline CQDGeneralSettings* RequestSettings(const CommonInfo& info) {
  return info.Request() != nullptr ? info.Request()->pSettings : nullptr;
}
// The host a share or web source URL reaches, as the server lists judge it: the server part
// (after "://" up to "/", else up to "\", else after ":\\" up to "\") without a user part
// or port; empty when there is none or it holds other characters than a host name may.
ci_string SourceServerHost(const std::string& url);
// This server's own base URL: "https://" when HTTPS is "on", else "http://"; LOCAL_ADDR (in
// brackets for IPv6, an IPv4-mapped one too); ":" SERVER_PORT unless it is the scheme's default. Always true.
bool GetServerBaseURL(CommonInfo& info, std::string& url);

}  // namespace quodeck::extension
