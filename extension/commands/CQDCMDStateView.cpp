/*
 * Checks a view request and works out how its document is fetched and converted. CheckParameters
 * settles the extension, the download type and, for shares and web documents, whether the source
 * server is allowed; DetectEngine then finds the engine and file name. The free functions refine
 * the same context: CheckHighSpeed and CheckPartialConversion need the extension, engine id and
 * settings-set id already there. The string helpers judge hosts and paths on decoded text, so that
 * an encoded spelling gets the same verdict as a plain one.
 */
#include "extension/commands/CQDCMDStateView.h"

#include <string>
#include <string_view>

#include "common/CQDUtil.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/TextHelpers.h"
#include "common/Utf8.h"
#include "extension/commands/Canonicalize.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"

namespace quodeck::extension {

namespace {

// The two pairs are numbered in opposite order: for PDF the amount comes before the flag, for Word
// the flag comes before the amount.
constexpr std::int32_t kOptionPdfPartialAmount = 9;
constexpr std::int32_t kOptionPdfPartialFlag = 10;
constexpr std::int32_t kOptionWordPartialFlag = 227;
constexpr std::int32_t kOptionWordPartialAmount = 228;

// Of the actions GetHighSpeedAction can give, CheckHighSpeed treats just these two specially;
// other values are stored and accepted.
constexpr std::int32_t kHighSpeedTextOnly = 1;
constexpr std::int32_t kHighSpeedDisabledExtension = 3;

constexpr std::size_t kMaxExtensionLength = 16;

// Spelled out instead of using isalnum, whose answer depends on the locale and which is undefined
// for negative char values.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An extension goes into folder and file names and engine lookups: letters, digits, "_", "-".
bool IsPlainExtension(const ci_string& extension) {
  // An empty extension passes, so an address ending in a dot is not refused; DetectEngine then
  // skips the engine lookup.
  if (extension.size() > kMaxExtensionLength) return false;
  for (char c : extension) {
    if (!IsAsciiAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// %XX-decodes until nothing changes, so that "%252e%252e" cannot come out as ".." one step
// after the check. Each round that changes the text shortens it, so this ends.
std::string UnescapeFully(std::string text) {
  for (;;) {
    // "%252e" becomes "%2e", then ".", and a third round finds nothing to change.
    std::string next = UnescapeURL(text);
    if (next == text) return text;
    text = std::move(next);
  }
}

// The host of a source URL's server part: cut at a "?" or "#", then a user part ("name@") and a
// port (":n") dropped. A host written with anything but letters, digits, ".", "-" and "_" (or a
// bracketed IPv6 literal) is refused (empty), so that the server lists judge the host the
// download reaches.
ci_string ServerHost(ci_string server) {
  // A query or fragment ends the authority: "http://a#@b/" reaches "a", not "b".
  const auto end = server.find_first_of("?#");
  if (end != ci_string::npos) server.erase(end);
  // The user part goes before the port is cut: in "user:word@host:80" the first colon belongs to
  // the user part, and cutting there would leave "user" as the host. The last "@" counts, so
  // "a@b@c" gives "c".
  const auto at = server.rfind('@');
  if (at != ci_string::npos) server.erase(0, at + 1);
  // A bracketed literal has colons of its own, so it is handled before the port cut below.
  // "[::1]:8080" is cut after the bracket and gives "[::1]".
  if (!server.empty() && server.front() == '[') {
    const auto close = server.find(']');
    if (close == ci_string::npos) return ci_string();
    server.erase(close + 1);
    for (std::size_t i = 1; i + 1 < server.size(); ++i) {
      const char c = server[i];
      // A zone suffix is refused too, since "%" is not among the accepted characters.
      if (!IsAsciiAlnum(c) && c != ':' && c != '.') return ci_string();
    }
    // A size of 2 means empty brackets, which name no host.
    return server.size() > 2 ? server : ci_string();
  }
  const auto colon = server.find(':');
  if (colon != ci_string::npos) server.erase(colon);
  for (char c : server) {
    if (!IsAsciiAlnum(c) && c != '.' && c != '-' && c != '_') return ci_string();
  }
  return server;
}

// The server part of a source URL: after "://" up to "/", else up to "\", else after ":\\"
// up to "\".
ci_string ServerOfURL(const std::string& url) {
  const ci_string text = to_ci_string(url);
  ci_string server = GetNextToken(text, "://", "/", 0);
  if (server.empty()) server = GetNextToken(text, "://", "\\", 0);
  // Covers addresses written with backslashes: "file:\\srv\share\a.doc" gives "srv".
  if (server.empty()) server = GetNextToken(text, ":\\\\", "\\", 0);
  return server;
}

}  // namespace

// An empty result means that no usable host was found, and the caller has to refuse the source.
ci_string SourceServerHost(const std::string& url) { return ServerHost(ServerOfURL(url)); }

bool IsPlainRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  std::string_view::size_type start = 0;
  // i runs one past the last byte so that the end of the text closes the last component. For
  // "a/.." the turn at i = 4 compares the part from 2 on and finds "..".
  for (std::string_view::size_type i = 0; i <= path.size(); ++i) {
    if (i < path.size()) {
      const auto byte = static_cast<unsigned char>(path[i]);
      if (byte < 0x20 || byte == 0x7F) return false;
      if (path[i] != '/' && path[i] != '\\') continue;
    }
    // Only a component that is exactly ".." is refused; names such as "a..b" or "..a" pass.
    if (path.substr(start, i - start) == "..") return false;
    start = i + 1;
  }
  return true;
}

namespace {

bool ReadRequired(const CommonInfo& info, const char* name, ci_string& value) {
  return info.GetParam(name, value) && !value.empty();
}

}  // namespace

bool DecodeURLParameter(const ci_string& value, std::string& decoded) {
  if (!DecodeWebAddress(value, decoded)) return false;
  // The percent decoding comes after the Base64 step and runs once, which is the difference from
  // DecodeWebAddress.
  decoded = UnescapeURL(decoded);
  return true;
}

bool DecodeWebAddress(const ci_string& value, std::string& decoded) {
  decoded.clear();
  std::string text = to_std_string(value);
  // Decoding works on a local copy, so after a failure the caller finds decoded empty, not half
  // converted.
  if (!Decode64(text) || text.empty()) return false;
  decoded = std::move(text);
  return true;
}

bool CQDCMDStateView::ValidateRequest(CommonInfo& info) {
  if (!CQDCMDState::ValidateRequest(info)) return AnswerWithError(info, kViewErrorBadParameter);
  // CheckParameters returns a code and sends nothing, so the answer goes out from this one place.
  const std::int32_t error = CheckParameters(info);
  return error == 0 || AnswerWithError(info, error);
}

// Returns 0 or the error to answer. The extension and download type are stored as soon as they are
// known, so both may be set even when a later check refuses the request.
std::int32_t CQDCMDStateView::CheckParameters(CommonInfo& info) {
  const auto dot = info.m_strURL.rfind('.');
  // A name without a dot is no error: the extension is left as it was and the checks go on.
  if (dot == std::string::npos) {
    LogPrint("No extension has been found.");
  } else {
    ci_string extension = to_ci_string(std::string_view(info.m_strURL).substr(dot + 1));
    if (!IsPlainExtension(extension)) {
      LogPrint("CQDCMDStateView::ValidateRequest got an invalid extension %s", MaskedUrl(to_std_string(extension)));
      return kViewErrorBadParameter;
    }
    // The comparison ignores case, so "eml" and "Eml" both become "EML"; other extensions keep the
    // spelling they came with.
    if (extension == "eml") extension = "EML";
    info.m_strFileExtension = extension;
  }

  ci_string type;
  if (!ReadRequired(info, "tt", type)) {
    LogPrint("CQDCMDStateView::ValidateRequest got an empty type");
    return kViewErrorBadParameter;
  }
  if (type == "att") {
    m_nDownloadType = kDownloadExchange;
  } else if (type == "unc") {
    m_nDownloadType = kDownloadShare;
  } else if (type == "wss") {
    m_nDownloadType = kDownloadWeb;
  } else {
    LogPrint("CQDCMDStateView::ValidateRequest got an unknown type %s", type.c_str());
    return kViewErrorBadParameter;
  }

  if (m_nDownloadType != kDownloadExchange) {
    ci_string value;
    if (!ReadRequired(info, "URL", value)) {
      LogPrint("CQDCMDStateView::ValidateRequest got an empty URL");
      return kViewErrorBadParameter;
    }
    std::string url;
    if (!DecodeURLParameter(value, url)) {
      LogPrint("ValidateRequest failed to Decode64 %s", MaskedBase64(to_std_string(value)));
      // A value that does not decode is taken as a plain address and still has to pass the shape
      // and server checks below.
      url = to_std_string(value);
    }
    // This must stay ahead of the host lookup, because url is what a share's host is read from.
    if (!Canonicalize(url)) return kViewErrorSourceRefused;
    // The server lists judge the host the download reaches: a web document is fetched at its
    // address as given (DecodeWebAddress), so its host is read from that, not from the decoded
    // text (the shape check above still judges the decoded one, "%2E%2E" as "..").
    std::string fetched;
    // A share is judged by the decoded url, and so is a web address that was not given in Base64.
    if (m_nDownloadType != kDownloadWeb || !DecodeWebAddress(value, fetched)) fetched = url;
    const ci_string server = SourceServerHost(fetched);
    if (server.empty()) {
      LogPrint("CQDCMDStateView::ValidateRequest got an empty server");
      return kViewErrorSourceRefused;
    }
    CQDGeneralSettings* settings = RequestSettings(info);
    // Without the OWA configuration no server can be judged: the user hears at once that the
    // server cannot check the source now (its reader reads the configuration again, in the
    // background: OWAConfigurationReady), not that the source is refused.
    if (settings != nullptr && !settings->OWAConfigurationReady()) {
      LogPrint("CQDCMDStateView::ValidateRequest cannot check server %s now: the OWA configuration is not read",
               server.c_str());
      return kViewErrorSourceUnchecked;
    }
    // Without settings there is no server list to ask, so the source is refused.
    if (settings == nullptr || !settings->CheckUNCAccessServer(server)) {
      LogPrint("CQDCMDStateView::ValidateRequest server %s is not allowed", server.c_str());
      return kViewErrorSourceRefused;
    }
    return 0;
  }

  // A mailbox document needs no server check, but its conversion judges the OWA configuration's
  // blocked file types: while it could not be read, its reader is nudged here too.
  if (CQDGeneralSettings* settings = RequestSettings(info)) settings->OWAConfigurationReady();

  ci_string relative;
  // Presence alone selects this branch: an empty WR340U1 is an error and does not fall back to fn,
  // mid and aid, which are not asked for when it is given.
  if (info.GetParam("WR340U1", relative)) {
    if (relative.empty()) {
      LogPrint("CQDCMDStateView::ValidateRequest got an empty empty Relative Path");
      return kViewErrorBadParameter;
    }
    std::string path = to_std_string(relative);
    if (!Decode64(path) || path.empty()) {
      LogPrint("CheckCacheIDInURL failed to Decode64 %s", MaskedBase64(to_std_string(relative)));
      return kViewErrorBadParameter;
    }
    // The decoded path serves this check and is then dropped; nothing is stored from it.
    path = UnescapeFully(std::move(path));
    if (!IsPlainRelativePath(path)) {
      LogPrint("CQDCMDStateView::ValidateRequest got an empty invalid Relative Path %s. Traversal attach found inside",
               MaskedBase64(to_std_string(relative)));
      return kViewErrorBadParameter;
    }
    return 0;
  }

  struct Needed {
    const char* name;
    const char* missing;
  };
  // The first parameter absent or empty ends the check, so the log names one of them even if
  // several are lacking.
  for (const Needed& needed : {Needed{"fn", "CQDCMDStateView::ValidateRequest got an empty FileName"},
                               Needed{"mid", "CQDCMDStateView::ValidateRequest got an empty EID"},
                               Needed{"aid", "CQDCMDStateView::ValidateRequest got an empty AID"}}) {
    ci_string value;
    if (!ReadRequired(info, needed.name, value)) {
      LogPrint("%s", needed.missing);
      return kViewErrorBadParameter;
    }
  }
  return 0;
}

bool CQDCMDStateView::DetectEngine(CommonInfo& info) {
  // This has to come first: the lookups below use the settings-set id that the criterion selects.
  if (!DetectCriteria(info)) return false;
  bool result = true;
  CQDGeneralSettings* settings = RequestSettings(info);
  if (!info.m_strFileExtension.empty()) {
    EngineId engine(info.m_nEngineID);
    result = settings != nullptr &&
             settings->GetEngineForExtension(engine, info.m_strFileExtension, SettingsSetId(info.m_nSettingID));
    // A failed lookup does not end the method. The file name is still worked out and the outcome
    // logged, and false is returned at the end.
    info.m_nEngineID = engine.value;
  }

  const std::string& name = info.m_strURL;
  auto slash = name.rfind('/');
  // Backslashes count only when the name has no "/" at all, as in a share path:
  // "\\srv\share\a.doc" gives "a.doc".
  if (slash == std::string::npos) slash = name.rfind('\\');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  // A name that is empty or ends in its separator leaves no file name to convert.
  if (base.empty()) {
    LogPrint("DetectEngine found NULL fileName %s", MaskedUrl(name));
    return false;
  }
  if (info.m_bInternetExplorer) base = UnescapeURL(base);
  // The thread's code page is UTF-8 here: a name that is not well-formed UTF-8 keeps its good
  // characters and U+FFFD for the bad bytes.
  if (IsValidUTF8(base.c_str())) {
    LogPrint("DetectEngine found a unicode filename %s, %s", MaskedUrl(name), MaskedUrl(base));
  }
  info.m_strFileName = Utf8ToWide(base.c_str());

  // Skipped after a failed engine lookup, because these settings are read for that engine.
  if (result && info.m_nQueueType == 2 && settings != nullptr) {
    const SettingsSetId set(info.m_nSettingID);
    const EngineId engine(info.m_nEngineID);
    std::int32_t highSpeed = 0;
    // An absent high-speed setting counts as switched off. With queue type 2, high speed 0 and
    // rich 0 the type becomes 1; with high speed 1 it stays 2 and the rich setting is not read.
    if (!settings->GetSettingFromID(ID_HIGH_SPEED, highSpeed, set, engine) || highSpeed == 0) {
      std::int32_t rich = 1;
      if (settings->GetSettingFromID(ID_RICH_ALLOWED, rich, set, engine) && rich == 0) {
        info.m_nQueueType = 1;
        LogPrint("DetectEngine found RICH desabled so it will force to TEXT");
      }
    }
  }
  LogPrint("DetectEngine detects Type %d Engine ID %d from Setting ID %d", info.m_nQueueType, info.m_nEngineID,
           info.m_nSettingID);
  return result;
}

// A refusal is left in state.m_nError and nothing is sent, so the caller has to answer. The queue
// type may change to 1, so run this before the type is used.
bool CheckHighSpeed(CQDCMDState& state, CommonInfo& info) {
  CQDGeneralSettings* settings = RequestSettings(info);
  std::int32_t action = info.m_nHighSpeedAction;
  if (settings == nullptr ||
      !settings->m_Handle.GetHighSpeedAction(info.m_strFileExtension, action, EngineId(info.m_nEngineID),
                                             SettingsSetId(info.m_nSettingID))) {
    state.m_nError = kViewErrorNotSupported;
    LogPrint("CheckHighSpeed return false, so FILE IS NOT SUPPORTED");
    return false;
  }
  // Stored after the lookup has succeeded, so a refused extension leaves the context's action as
  // it was.
  info.m_nHighSpeedAction = action;
  LogPrint("CheckHighSpeed %s Action %d", info.m_strFileExtension.c_str(), action);
  if (action == kHighSpeedTextOnly) {
    info.m_nQueueType = 1;
  } else if (action == kHighSpeedDisabledExtension) {
    state.m_nError = kViewErrorNotSupported;
    LogPrint("CheckHighSpeed got DISABLE_EXTENSION TYPE, so FILE IS NOT SUPPORTED");
    return false;
  }
  return true;
}

// The caller must set flag and amount beforehand: the result of the flag lookup is not examined,
// so a starting flag of 0 is what ends the method when nothing is configured.
void CheckPartialConversion(CommonInfo& info, std::int32_t& flag, std::int32_t& amount) {
  RequestInfo* request = info.Request();
  // Written first so that each early return below leaves the record at -1 and not at a value from
  // before.
  if (request != nullptr) request->nPartialAmount = -1;
  std::int32_t flagOption = 0;
  std::int32_t amountOption = 0;
  const ci_string& extension = info.m_strFileExtension;
  if (extension == "doc" || extension == "docx") {
    flagOption = kOptionWordPartialFlag;
    amountOption = kOptionWordPartialAmount;
  } else if (extension == "pdf") {
    flagOption = kOptionPdfPartialFlag;
    amountOption = kOptionPdfPartialAmount;
  } else {
    return;
  }
  CQDGeneralSettings* settings = RequestSettings(info);
  if (settings == nullptr) return;
  const EngineId engine(info.m_nEngineID);
  const SettingsSetId set(info.m_nSettingID);
  settings->GetEngineOption(flagOption, flag, engine, set);
  if (flag == 0) return;
  ci_string requested;
  bool taken = false;
  // An amount in the request wins over the configured one, but it is read only after the flag has
  // allowed partial conversion.
  if (info.GetParam("TG034", requested) && !requested.empty()) {
    amount = SaturatingToInt(std::string_view(requested.data(), requested.size()));
    taken = true;
  } else {
    taken = settings->GetEngineOption(amountOption, amount, engine, set);
  }
  // With neither a requested nor a configured amount, the context is left unchanged and the record
  // stays at -1.
  if (!taken) return;
  info.m_nPartialAmount = amount;
  if (request != nullptr) request->nPartialAmount = amount;
}

bool GetServerBaseURL(CommonInfo& info, std::string& url) {
  std::string https;
  std::string address;
  std::string port;
  info.GetServerVariable("HTTPS", https);
  info.GetServerVariable("LOCAL_ADDR", address);
  info.GetServerVariable("SERVER_PORT", port);
  const bool secure = to_ci_string(https) == "on";
  url = secure ? "https://" : "http://";
  // Every IPv6 literal, an IPv4-mapped one ("::ffff:10.0.0.1") too, goes in brackets.
  if (address.find(':') != std::string::npos && address.front() != '[') {
    url += "[" + address + "]";
  } else {
    url += address;
  }
  // A port is left out only when it is the scheme's default: with https 443 is dropped and 8443 is
  // appended, while with http 80 is dropped and 443 is appended.
  if (!port.empty() && port != (secure ? "443" : "80")) url += ":" + port;
  return true;
}

// Builds the address a mailbox document is fetched from, in one of two forms chosen by pewrp: "0"
// takes a ready path and adds hashes of the ids, "1" takes the query for the viewer page. Parts
// are appended as they are read, so after false url holds an incomplete address that must not be
// used.
bool CQDCMDStateView::BuildDownloadURL(CommonInfo& info, std::string& url) {
  GetServerBaseURL(info, url);
  url += "/owa/";
  auto missing = [](const char* name) {
    LogPrint("CQDCMDStateView::BuildDownloadURL didn't find Parameter: %s", name);
    return false;
  };

  ci_string form;
  info.GetParam("pewrp", form);
  // An absent pewrp leaves form empty and is refused here like an unknown value.
  if (form != "0" && form != "1") return missing("pewrp");
  ci_string mailbox;
  const bool hasMailbox = ReadRequired(info, "m65l64x", mailbox);

  if (form == "0") {
    ci_string encoded;
    if (!ReadRequired(info, "dbqfs", encoded)) return missing("dbqfs");
    std::string path = to_std_string(encoded);
    if (!Decode64(path) || path.empty()) return missing("dbqfs");
    // The mailbox goes in front unless the path already has it, ignoring case: with mailbox "mb1",
    // "doc" becomes "mb1/doc" and "mb1/doc" stays.
    if (hasMailbox && to_ci_string(path).find(mailbox) == ci_string::npos) url += to_std_string(mailbox) + "/";
    url += path;
    ci_string mid;
    if (!ReadRequired(info, "mid", mid)) return missing("mid");
    // The hashes are joined with "&", so the decoded path has to bring its own "?".
    url += "&midh=" + CQDUtil::Hash(mid.c_str());
    ci_string aid;
    if (!ReadRequired(info, "aid", aid)) return missing("aid");
    url += "&aidh=" + CQDUtil::Hash(aid.c_str());
    return true;
  }

  ci_string encoded;
  if (!ReadRequired(info, "sdfgbdf", encoded)) return missing("sdfgbdf");
  ci_string query = encoded;
  if (!Decode64(query) || query.empty()) return missing("sdfgbdf");
  if (hasMailbox) url += to_std_string(mailbox) + "/";
  url += "WebReadyView.aspx?t=att&";
  const ci_string id = GetNextToken(query, "id=", "&", 0);
  ci_string written = id;
  // In a query a bare "+" may be read as a space, which would change the id: "id=ab+c&x=1" becomes
  // "id=ab%2bc&x=1".
  ReplaceAll(written, "+", "%2b");
  // Replaces the id's text inside the query, so a "+" in other values is left as it is.
  ReplaceAll(query, id, written);
  url += to_std_string(query);
  return true;
}

}  // namespace quodeck::extension
