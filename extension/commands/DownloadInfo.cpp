// The download descriptions of a view request: one creator per download type, chosen by tt.
#include <memory>
#include <new>
#include <string>

#include <openssl/rand.h>

#include "common/CQDUtil.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/TextHelpers.h"
#include "common/Utf8.h"
#include "extension/commands/CQDCMDStateView.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Process.h"

namespace quodeck::extension {

namespace {

// The fallback for ID_EWS_VERSION, equal to the default of EWSDownloadInformation::ewsVersion;
// keep the two in step.
constexpr std::int32_t kExchange2010 = 2;

constexpr const char* kDownloadUserAgent =
    "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.1; WOW64; Trident/4.0; SLCC2; .NET CLR 2.0.50727; .NET CLR "
    "3.5.30729; .NET CLR 3.0.30729; .NET4.0C; .NET4.0E; InfoPath.3)";

// A new record of kind T, or null with error 32 when memory ran out.
template <class T>
std::shared_ptr<T> NewDescription(CQDCMDState& state) {
  // Only the making of the empty record is covered here. The creators fill its strings afterwards,
  // outside this try, so a bad_alloc from those copies passes on to their caller.
  try {
    return std::make_shared<T>();
  } catch (const std::bad_alloc&) {
    state.m_nError = kViewErrorNoDescription;
    return nullptr;
  }
}

// The source URL parameter of a share or web download into `url`: a share path Base64- and
// %XX-decoded (DecodeURLParameter), a web address Base64-decoded only (DecodeWebAddress: its
// escapes are sent as given). Missing or empty: `missingText` is logged. Both failures set
// error 32.
enum class Source { Missing, Undecodable, Decoded };
// The kind decides what happens to escapes: after Base64, a %20 in a share path goes through %XX
// decoding, while in a web address it stays %20.
enum class SourceKind { Share, Web };
Source ReadSourceURL(CQDCMDState& state, const CommonInfo& info, SourceKind kind, const char* missingText,
                     std::string& url) {
  ci_string value;
  if (!info.GetParam("URL", value) || value.empty()) {
    LogPrint("%s", missingText);
    state.m_nError = kViewErrorNoDescription;
    return Source::Missing;
  }
  if (kind == SourceKind::Web ? DecodeWebAddress(value, url) : DecodeURLParameter(value, url)) return Source::Decoded;
  // The value is logged masked, since it is the document's address as the client sent it.
  LogPrint("CreateDownloadInfo failed to Decode64 %s", MaskedBase64(to_std_string(value)));
  state.m_nError = kViewErrorNoDescription;
  return Source::Undecodable;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": a new GUID, braced and in capitals.
std::string BracedGuid() {
  std::string guid;
  CreateGUID(guid);
  for (char& c : guid) {
    // Only a to f change; digits and hyphens pass through, so 3f-b becomes 3F-B.
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return "{" + guid + "}";
}

// 128 random bits as 32 lower-case hexadecimal digits; empty when no random bytes could be had.
std::string RandomToken() {
  // Each of the 16 bytes gives two digits, high half first: 0xA7 becomes "a7". The result is
  // checked because without it the token would be built from uninitialised bytes.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0x0F];
  }
  return token;
}

}  // namespace

// Picks the creator by tt and returns true only when the request can go on to a download. On false
// the handle may still hold a description, because the share and web creators store one even when
// the source did not decode, so callers must go by the result and not by the handle.
bool CreateDownloadInfo(CQDCMDStateView& state, DownloadInfoHandle& handle, CommonInfo& info) {
  ci_string type;
  if (!info.GetParam("tt", type) || type.empty()) {
    LogPrint("CreateDownloadInfo got an empty type");
    state.m_nError = kViewErrorBadParameter;
    return false;
  }
  bool made = false;
  if (type == "att") {
    // An attachment of a protected message is fetched over HTTP from an address built here; any
    // other attachment goes through Exchange Web Services.
    if (info.m_bProtectedMessage) {
      std::string url;
      made = state.BuildDownloadURL(info, url) && CreateWSSDownloadInfo(state, handle, info, url);
      // Replaces whatever error the two steps left, so a failure on this path always reports the
      // same number.
      if (!made) state.m_nError = kViewErrorNoDescription;
    } else {
      made = CreateEWSDownloadInfo(state, handle, info, std::string());
    }
  } else if (type == "unc") {
    made = CreateUNCDownloadInfo(state, handle, info, std::string());
  } else if (type == "wss") {
    made = CreateWSSDownloadInfo(state, handle, info, std::string());
  } else {
    LogPrint("CreateDownloadInfo unkwown Dowload type foud %s", type.c_str());
    state.m_nError = kViewErrorNoDescription;
    return false;
  }
  // A creator that returns true has already stored its description, so the handle can be
  // dereferenced here. The extension is copied once for all types.
  if (made) handle->fileExtension = to_std_string(info.m_strFileExtension);
  return made;
}

bool CreateUNCDownloadInfo(CQDCMDState& state, DownloadInfoHandle& handle, CommonInfo& info, const std::string&) {
  std::string path;
  const Source source =
      ReadSourceURL(state, info, SourceKind::Share, "CreateDownloadInfo UNCDownloadInfo got an empty sUNCPath", path);
  // Nothing was sent to decode, so the caller's handle stays as it was; the undecodable case goes
  // on and replaces it.
  if (source == Source::Missing) return false;
  auto description = NewDescription<UNCDownloadInfo>(state);
  if (!description) return false;
  description->sUNCPath = std::move(path);
  description->downloadType = kDownloadShare;
  // A path that did not decode is still described, but the request goes no further.
  handle = std::move(description);
  return source == Source::Decoded;
}

// Describes an attachment fetch by item id, attachment id, mailbox and service address. The
// unnamed last parameter is unused and only keeps the signature alike among the creators. The
// handle is set at the very end, so a failed mailbox lookup leaves it untouched.
bool CreateEWSDownloadInfo(CQDCMDState& state, DownloadInfoHandle& handle, CommonInfo& info, const std::string&) {
  auto description = NewDescription<EWSDownloadInformation>(state);
  if (!description) return false;
  CQDGeneralSettings* settings = RequestSettings(info);
  const SettingsSetId set(info.m_nSettingID);
  const EngineId engine(info.m_nEngineID);

  std::int32_t version = kExchange2010;
  if (settings == nullptr || !settings->GetSettingFromID(ID_EWS_VERSION, version, set, engine)) {
    LogPrint("CreateEWSDownloadInfo No EWS Version is set in setting file go with EXCHANGE_2010");
    // Set again because the failed read was handed this variable as its output.
    version = kExchange2010;
  }
  description->ewsVersion = version;

  // A counted forward fetches as the user its SID resolved to, never as the front end.
  if (info.m_bProxied) {
    description->user = info.m_strProxyUser;
  } else {
    info.GetLogonUser(description->user);
  }
  info.GetServerVariable("HTTP_COOKIE", description->cookie);
  ci_string value;
  if (info.GetParam("mid", value)) description->itemId = to_std_string(value);
  value.clear();
  if (info.GetParam("aid", value)) description->attachmentId = to_std_string(value);

  std::string ewsUrl;
  if (settings != nullptr) settings->GetSettingFromID(ID_EWS_URL, ewsUrl, set, engine);
  if (ewsUrl.empty()) {
    GetServerBaseURL(info, ewsUrl);
    ewsUrl += "/EWS/exchange.asmx";
  }
  description->ewsUrl = std::move(ewsUrl);

  // The address found is kept in the request context, so a later call for the same request skips
  // the lookup. The version settled above is passed along, which is why it must be read first.
  if (info.m_strMailbox.empty()) {
    const HRESULT hr = info.m_pExtension != nullptr
                           ? info.m_pExtension->GetPrimarySMTPAddress(info, info.m_strMailbox, version)
                           : E_POINTER;
    if (FAILED(hr)) {
      LogPrint("CreateEWSDownloadInfo GetPrimarySMTPAddress failed 0x%x", static_cast<unsigned>(hr));
      // The HRESULT goes out as the sub-error, so the cause of the failed lookup stays visible
      // beside the general error number. A context without an extension object ends here too, with
      // E_POINTER.
      state.m_nSubError = static_cast<std::int32_t>(hr);
      state.m_nError = kViewErrorNoMailbox;
      return false;
    }
  }
  description->mailbox = info.m_strMailbox;
  description->downloadType = kDownloadExchange;
  handle = std::move(description);
  return true;
}

// Describes an HTTP download. A non-empty url is used as it stands, as for protected messages; an
// empty one means that the address comes from the request's URL parameter.
bool CreateWSSDownloadInfo(CQDCMDState& state, DownloadInfoHandle& handle, CommonInfo& info, const std::string& url) {
  std::string source = url;
  bool result = true;
  if (source.empty()) {
    const Source read =
        ReadSourceURL(state, info, SourceKind::Web, "CreateDownloadInfo WSSDownloadInfo got an empty sWSSPath", source);
    if (read == Source::Missing) return false;
    // An undecodable address does not stop the work: the description is still completed and
    // stored, and false is returned at the end.
    result = read == Source::Decoded;
  }
  auto description = NewDescription<WSSDownloadInfo>(state);
  if (!description) return false;
  description->sWSSPath = std::move(source);
  // The viewer's own credentials are copied so that the download can be made in that user's name.
  info.GetServerVariable("HTTP_AUTHORIZATION", description->authorization);
  info.GetServerVariable("HTTP_COOKIE", description->cookie);

  const std::string guid = BracedGuid();
  // The same GUID text is kept here in UTF-16 and sent as ZB_ID below; both must come from the one
  // variable to stay equal.
  description->guid = Utf8ToWide(guid.c_str());
  auto& headers = description->extraHeaders;
  // HeaderList keeps the order of first setting, so the order of these assignments is the order in
  // which the headers are sent.
  headers["ZB_ID"] = guid;
  // An opaque token of this description: it names nothing in this process.
  const std::string token = RandomToken();
  // Without random bytes the header is left out rather than sent empty, and the download is still
  // described.
  if (!token.empty()) headers["ZB_A"] = token;
  headers["Accept"] = "*/*";
  headers["Accept-Language"] = "en-CA";
  headers["ZB_PID"] = std::to_string(GetCurrentProcessId());
  headers["User-Agent"] = kDownloadUserAgent;
  headers["ZBHTTP"] = "1";
  description->downloadType = kDownloadWeb;
  handle = std::move(description);
  return result;
}

}  // namespace quodeck::extension
