/*
 * Adapts a finished HTML response to the current request before it is sent, by editing the page
 * text in place of converting it again. CheckFile is the driver: it copies the body into a
 * case-insensitive string, lets CheckURLs work out the link prefixes and root address, runs the
 * replacing steps in turn, and finally rebuilds header and body. The steps share only the page
 * string; they report edits through `changed`, while their return value tells success. CheckURLs
 * has to come first because the print step needs its root address, and its prefix replacement is
 * applied last.
 */
#include "extension/commands/PagePostProcess.h"

#include <exception>
#include <string_view>
#include <utility>

#include "common/CByteBuffer.h"
#include "common/HostValue.h"
#include "common/Log.h"
#include "common/PageEscape.h"
#include "common/TextHelpers.h"
#include "extension/commands/PageSearch.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"

namespace quodeck::extension {

namespace {

// Script variables of the converted pages: start and end markers.
constexpr const char* kBuildStart = "var g_szOWABuild = '";
// These markers are searched for literally apart from letter case, so blanks and quotes belong to
// them and have to match what the converted pages contain.
constexpr const char* kThemeStart = "var g_szOWATheme = '";
constexpr const char* kApostropheEnd = "';";
constexpr const char* kExpiryStart = "var g_nOWAPremiumExp = ";
constexpr const char* kPasswordStart = "var szSdfhbsd = \"";
constexpr const char* kQuoteEnd = "\";";
constexpr const char* kAidStart = "var szAID = \"";
constexpr const char* kMidStart = "var szMID = \"";
constexpr const char* kMailBoxStart = "var g_szMailBox = \"";
// Longer than kQuoteEnd: the statement must be followed by a carriage return and line feed for
// this marker to match.
constexpr const char* kQuoteLineEnd = "\";\r\n";
constexpr const char* kSupressPrintStart = "var bSupressPrint =";
// The run of blanks before the equals sign is part of the marker; closing it up would make the
// search miss.
constexpr const char* kAlertStart = "var bAlert        =";
constexpr const char* kPageIndexStart = "var szPageIndex = \"";
constexpr const char* kCommentsStart = "var nCommentsAndStickys = ";
constexpr const char* kSemicolon = ";";

// Includes the question mark, so text inserted right after it becomes the first parameter of the
// query.
constexpr const char* kMenuLink = "zbmo/menu.html?";
constexpr std::uint32_t kNoPrintText = 213;
constexpr std::int32_t kPartialAmountOption = 9;

// Strings with different character traits do not convert into each other, so the bytes are copied
// across.
ci_string Ci(std::string_view text) { return ci_string(text.data(), text.size()); }

// Any result other than 1 gives an empty string, so callers cannot tell a missing variable from an
// empty one and treat both alike.
std::string Variable(CommonInfo& info, const char* name) {
  std::string value;
  if (info.GetServerVariable(name, value) != 1) return {};
  return value;
}

// May be null; callers check it before they read a setting.
CQDGeneralSettings* Settings(const CommonInfo& info) {
  return GeneralSettingsOf(info.Request());
}

// A request value as the text of a script string.
ci_string ScriptValue(const ci_string& value) { return Ci(EscapeJsString(std::string_view(value.data(), value.size()))); }

// The proxy URI's host and port: the text after "://" up to the next "/" (none: the host and
// port stay as they were), split at the port's colon ("name:port", "[v6]:port"), so that a
// port written in the URI is not added a second time. Without a port in the URI the port is
// the scheme's default (empty here): the browser reached the front end, not this server's port.
void ProxyHostAndPort(const std::string& uri, std::size_t hostStart, std::string& host, std::string& port) {
  const std::size_t slash = uri.find('/', hostStart);
  // A URI that ends right after the host has no slash, and then the server's own name and port are
  // used.
  if (slash == std::string::npos) return;
  const std::string text = uri.substr(hostStart, slash - hostStart);
  std::size_t colon = std::string::npos;
  // The colons inside the brackets belong to the address, so only one directly behind the closing
  // bracket starts the port: "[::1]:444/" gives host "[::1]" and port "444".
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') colon = close + 1;
  } else {
    colon = text.find(':');
  }
  // Without a colon the count is npos and the whole text is the host. "mail:8443/" gives "mail"
  // and "8443"; "mail/" gives "mail" and an empty port, which CheckURLs fills in.
  host = text.substr(0, colon);
  port = colon != std::string::npos ? text.substr(colon + 1) : std::string();
}

// Gives the link after the first `prefix` of the page the new values of the keys its query
// already has, and puts the new query in place of every copy of the old one. False when the
// link has no closing quote or apostrophe.
bool RewriteLinkQuery(ci_string& page, const ci_string& prefix, const std::vector<std::pair<ci_string, ci_string>>& values) {
  const std::size_t at = page.find(prefix);
  // A page without this link needs no edit, so that counts as success; false is kept for a link
  // whose end cannot be found.
  if (at == ci_string::npos) return true;
  const std::size_t start = at + prefix.size();
  const std::size_t end = page.find_first_of("\"'", start);
  if (end == ci_string::npos) {
    LogPrint("CheckAndReplaceBuildTheme found no end of the link %s", prefix.c_str());
    return false;
  }
  const ci_string query = page.substr(start, end - start);
  // Nothing to rewrite, and an empty text must not reach ReplaceAll as the text to search for.
  if (query.empty()) return true;
  // A query that still has its "?" (the menu link's prefix ends before it): the "?" stays in
  // front, so that the link's first parameter is rewritten like the others.
  const std::size_t lead = query.front() == '?' ? 1 : 0;
  // The added ampersands let the first and last parameters be handled like those in the middle:
  // keys are found as "&bld=", so "xbld=" does not match, and values always end at an ampersand.
  // "?bld=1&thm=a" becomes "&bld=1&thm=a&" here.
  ci_string framed = "&" + query.substr(lead) + "&";
  for (const auto& [key, value] : values) {
    ci_string name("&");
    name += key;
    name += "=";
    const std::size_t found = framed.find(name);
    // A key the link does not carry is not added, so links keep their set of parameters.
    if (found == ci_string::npos) continue;
    const std::size_t valueStart = found + name.size();
    const std::size_t valueEnd = framed.find('&', valueStart);
    framed.replace(valueStart, valueEnd - valueStart, value);
  }
  // Drops the two framing ampersands and puts the question mark back: "&bld=2&thm=b&" becomes
  // "?bld=2&thm=b". The framed text keeps both ampersands throughout, so its size never falls
  // below 2.
  const ci_string rewritten = query.substr(0, lead) + framed.substr(1, framed.size() - 2);
  // Compared byte for byte: a value that differs only in letter case is still new.
  if (to_std_string(rewritten) != to_std_string(query)) ReplaceAll(page, query, rewritten);
  return true;
}

// The print and screen style sheets of a page that may not be printed.
ci_string PrintStyleLinks(const std::string& rootUrl) {
  // The root address ends with a slash, which is why the paths below start without one.
  const ci_string root = Ci(rootUrl);
  return "<link href=\"" + root + "owa/X-Quodeck/Images/Print.css" +
         "\" rel=\"stylesheet\" type=\"text/css\" media=\"print\"/>\r\n" + "<link href=\"" + root +
         "owa/X-Quodeck/Images/Show.css" + "\" rel=\"stylesheet\" type=\"text/css\" media=\"screen\"/>\r\n";
}

// The block that a browser prints in place of the page: text 213 in the request's language.
ci_string NoPrintBlock(const CommonInfo& info) {
  std::u16string text;
  const CQDGeneralSettings* settings = Settings(info);
  // If the text cannot be loaded the block is still built, with an empty message, so the page body
  // stays wrapped the same way.
  if (settings == nullptr || !settings->LoadString(kNoPrintText, text, info.m_wResourceLangID)) text.clear();
  CByteBuffer utf8;
  utf8.AppendUTF8(text.c_str());
  const ci_string message(reinterpret_cast<const char*>(utf8.Data()), static_cast<std::size_t>(utf8.Length()));
  // The class names connect this block and the body wrapper to the style sheets linked by
  // PrintStyleLinks.
  return "<DIV class=\"divZBNOPRINT\"><br><br><br><br><font size=+1><B><center>\r\n" + message +
         "</center></b></font></DIV>\r\n";
}

// Puts the style sheets into the head and wraps the body for printing; true when the page
// changed.
bool SuppressPrinting(const CommonInfo& info, ci_string& page, const std::string& rootUrl) {
  const ci_string links = PrintStyleLinks(rootUrl);
  std::size_t after = ci_string::npos;
  // The page type ignores case, so "<head>" is found as well, but a head tag with attributes is
  // not. The 6 added below is the length of "<HEAD>", and of "<HTML>" further on.
  const std::size_t head = page.find("<HEAD>");
  if (head != ci_string::npos) {
    page.insert(head + 6, links);
    // Remembers the place behind the inserted text, so the search for the body does not run over
    // it.
    after = head + 6 + links.size();
  } else {
    const std::size_t html = page.find("<HTML>");
    // With neither tag there is no place for the style sheets; the page is still unchanged, hence
    // false.
    if (html == ci_string::npos) return false;
    const ci_string wrapped = "<HEAD>" + links + "</HEAD>";
    page.insert(html + 6, wrapped);
    after = html + 6 + wrapped.size();
  }
  const std::size_t body = page.find("<BODY", after);
  // From here on the style sheets are already in, so giving up on the wrapper still reports a
  // changed page.
  if (body == ci_string::npos) return true;
  const std::size_t bodyEnd = page.find('>', body);
  if (bodyEnd == ci_string::npos) return true;
  const std::size_t close = page.find("</body>", bodyEnd);
  if (close == ci_string::npos) return true;
  ci_string open;
  // A page that brings its own zbprinthide block gets the body wrapper only, not a second message.
  if (page.find("<div class = \"zbprinthide\">") == ci_string::npos) open = NoPrintBlock(info);
  open += "<DIV class=\"divZBBODY\">\r\n";
  // The later position is filled first; inserting at the body's start first would shift `close` by
  // the length of `open`.
  page.insert(close, "</DIV>\r\n");
  page.insert(bodyEnd + 1, open);
  return true;
}

}  // namespace

const std::vector<ci_string>& BuildThemeLinkPrefixes() {
  // Built once on the first call and shared by all requests. The first prefix ends before the
  // question mark, the other two include it, and RewriteLinkQuery copes with both.
  static const std::vector<ci_string> prefixes = {"/zbmo/menu.html", "Content.htm?", "Page_TOC.htm?"};
  return prefixes;
}

bool CheckURLs(CommonInfo& info, const ci_string& page, bool& found, ci_string& fromPrefix, ci_string& toPrefix,
               std::string& rootUrl) {
  // Outputs are cleared first, so an early return leaves an empty root address, which in turn
  // keeps the print step from inserting style-sheet links.
  found = false;
  fromPrefix.clear();
  toPrefix.clear();
  rootUrl.clear();
  bool result = true;
  std::string host = Variable(info, "SERVER_NAME");
  std::string port = Variable(info, "SERVER_PORT");
  const std::string frontEndHttps = Variable(info, "HTTP_Front-End-HTTPS");
  const CQDGeneralSettings* settings = Settings(info);
  // With offloading, browsers use https although this server sees plain http, so its own port says
  // nothing about the address they need.
  const bool offloaded = settings != nullptr && settings->m_bSSLOffloaded;
  bool https = false;
  // Only a trusted front end's request has a proxy URI; the header alone never sets it.
  if (!info.m_strProxyURI.empty()) {
    const std::string& uri = info.m_strProxyURI;
    const std::size_t separator = uri.find("://");
    if (separator == std::string::npos) {
      LogPrint("CQuodeckHandler::CheckURLs Invalid PROXY_URI %s ", uri.c_str());
      // The failure is remembered but the work goes on with the server's own host and port and
      // plain http, so `found` can be true although the result is false.
      result = false;
    } else {
      https = EqualsNoCase(uri.substr(0, separator), "https");
      ProxyHostAndPort(uri, separator + 3, host, port);
    }
  } else {
    const std::string httpsValue = Variable(info, "HTTPS");
    // The front end's header counts only when HTTPS is explicitly "off"; if that variable is
    // missing, the header alone does not switch to https.
    https = EqualsNoCase(httpsValue, "on") || (EqualsNoCase(httpsValue, "off") && EqualsNoCase(frontEndHttps, "on")) ||
            offloaded;
  }
  const std::string defaultPort = https ? "443" : "80";
  if (port.empty()) port = defaultPort;
  // Host and port end up inside links of the page, so a value that fails the check stops the
  // rewriting. The log shows "?" in place of the failing one.
  if (!IsValidHostName(host) || !IsValidHostPort(port)) {
    LogPrint("CheckURLs will not rewrite links for the host %s and port %s", IsValidHostName(host) ? host.c_str() : "?",
             IsValidHostPort(port) ? port.c_str() : "?");
    return false;
  }
  const ci_string scheme = https ? "https://" : "http://";
  const ci_string otherScheme = https ? "http://" : "https://";
  const bool otherPort = port != defaultPort;
  ci_string root = scheme + Ci(host);
  ci_string hostPart = "://" + Ci(host);
  if (!offloaded && otherPort) {
    root += ":" + Ci(port);
    hostPart += ":" + Ci(port);
  }
  root += "/";
  hostPart += "/";
  rootUrl = to_std_string(root);

  // The page is searched whole here for texts that start with letters common in any page.
  if (FindNoCase(page, scheme) == ci_string::npos) {
    toPrefix = scheme;
    fromPrefix = otherScheme;
  }
  if (FindNoCase(page, hostPart) == ci_string::npos) {
    // The scheme already fits and only the host differs, so both prefixes start from the same
    // scheme.
    if (fromPrefix.empty()) {
      fromPrefix = scheme;
      toPrefix = scheme;
    }
    toPrefix += Ci(host);
    const std::size_t first = FindNoCase(page, fromPrefix);
    if (first != ci_string::npos) {
      const std::size_t start = first + fromPrefix.size();
      const std::size_t slash = page.find('/', start);
      fromPrefix += page.substr(start, slash == ci_string::npos ? ci_string::npos : slash - start);
    }
    fromPrefix += "/";
    // A front end that reports https also drops the port here, although rootUrl above keeps it in
    // that case.
    if (!EqualsNoCase(frontEndHttps, "on") && !offloaded && otherPort) toPrefix += ":" + Ci(port);
    toPrefix += "/";
  }
  found = !fromPrefix.empty() && !toPrefix.empty();
  return result;
}

bool CheckAndReplaceBuildTheme(CommonInfo& info, const std::vector<ci_string>& linkPrefixes, ci_string& page,
                               bool& changed) {
  changed = false;
  try {
    ci_string build;
    ci_string theme;
    std::int32_t expiry = 0;
    // All three values are needed together; if one is missing, the page keeps what it holds and
    // the result is still success.
    if (!info.GetParam("bld", build) || !info.GetParam("thm", theme) || !info.GetParamInt("prexp", expiry)) return true;
    // Set before the first edit, so an exception part-way still reports a page that may already
    // differ.
    changed = true;
    const ci_string expiryValue = expiry != 0 ? "1" : "0";
    // The same value needs two encodings: script escaping inside the variables here, query
    // encoding inside the links below.
    ReplaceBetween(page, kBuildStart, kApostropheEnd, ScriptValue(build));
    ReplaceBetween(page, kThemeStart, kApostropheEnd, ScriptValue(theme));
    ReplaceBetween(page, kExpiryStart, kSemicolon, expiryValue);
    const std::vector<std::pair<ci_string, ci_string>> values = {
        {"bld", Ci(EncodeQueryValue(std::string_view(build.data(), build.size())))},
        {"thm", Ci(EncodeQueryValue(std::string_view(theme.data(), theme.size())))},
        {"prexp", expiryValue},
    };
    bool result = true;
    // The call stands before `&& result`, so the remaining prefixes are still handled after one of
    // them fails.
    for (const ci_string& prefix : linkPrefixes) result = RewriteLinkQuery(page, prefix, values) && result;
    return result;
  } catch (const std::exception& e) {
    LogPrint("CheckAndReplaceBuildTheme got an exception %s", e.what());
    return false;
  }
}

bool CheckAndReplacePasswordHash(ci_string& page, const ci_string& value, bool& changed) {
  changed = false;
  // Without a value the page's variable is left alone, and false tells this apart from a page that
  // has no such variable.
  if (value.empty()) return false;
  if (page.find(kPasswordStart) == ci_string::npos) return true;
  changed = true;
  return ReplaceBetween(page, kPasswordStart, kQuoteEnd, ScriptValue(value));
}

bool CheckAndReplacePrintVariables(CommonInfo& info, ci_string& page, bool& changed, const std::string& rootUrl) {
  changed = false;
  try {
    // Printing is allowed and the alert is on unless a setting says otherwise, which also holds
    // when there is no settings object.
    std::int32_t printing = 1;
    ci_string alert = "1";
    if (CQDGeneralSettings* settings = Settings(info); settings != nullptr) {
      const SettingsSetId set(info.m_nSettingID);
      const EngineId engine(info.m_nEngineID);
      // A missing setting keeps its default (the read puts it in first).
      settings->GetSettingFromID(ID_PRINT_ENABLED, printing, set, engine);
      settings->GetSettingFromID(ID_PRINT_ALERT, alert, set, engine);
    }
    changed = page.find(kSupressPrintStart) != ci_string::npos;
    // The script variable has the opposite sense of the setting: printing 1 writes 0, printing 0
    // writes 1.
    ReplaceBetween(page, kSupressPrintStart, kSemicolon, printing != 0 ? "0" : "1");
    ReplaceBetween(page, kAlertStart, kSemicolon, alert);
    // A frameset page has no ordinary body to wrap, so the frames' own pages are treated instead.
    // Without a root address the style sheets could not be linked.
    if (printing == 0 && !info.m_bInternetExplorer && page.find("frameset") == ci_string::npos &&
        page.find("id=\"idTopFSet\"") == ci_string::npos && !rootUrl.empty()) {
      if (SuppressPrinting(info, page, rootUrl)) changed = true;
    }
    return true;
  } catch (const std::exception& e) {
    LogPrint("CheckAndReplacePrintVariables got en EXCEPTION %s", e.what());
  } catch (...) {
    LogPrint("CheckAndReplacePrintVariables got en GE");
  }
  return false;
}

bool CheckAndReplaceMailBox(CommonInfo& info, ci_string& page, bool& changed) {
  changed = false;
  try {
    changed = page.find(kMailBoxStart) != ci_string::npos;
    if (changed) {
      ci_string mailbox;
      // The result is not checked, so the variable is rewritten even if the request names no
      // mailbox.
      info.GetParam("m65l64x", mailbox);
      ReplaceBetween(page, kMailBoxStart, kQuoteLineEnd, ScriptValue(mailbox));
    }
    return true;
  } catch (const std::exception& e) {
    LogPrint("CheckAndReplaceMailBox got en EXCEPTION %s", e.what());
  } catch (...) {
    LogPrint("CheckAndReplaceMailBox got en GE");
  }
  return false;
}

bool CheckAndReplaceAID_MID(CommonInfo& info, ci_string& page, bool& changed) {
  changed = false;
  try {
    ci_string aid;
    // Absent and empty differ: a request without aid or mid succeeds and changes nothing, while a
    // present but empty one is logged and gives false.
    if (!info.GetParam("aid", aid)) return true;
    if (aid.empty()) {
      LogPrint("CheckAndReplaceAID_MID got and empty AID");
      return false;
    }
    ci_string mid;
    if (!info.GetParam("mid", mid)) return true;
    if (mid.empty()) {
      LogPrint("CheckAndReplaceAID_MID got and empty MID");
      return false;
    }
    // The presence of szAID decides for both variables, so the two ids are replaced together.
    changed = page.find(kAidStart) != ci_string::npos;
    if (changed) {
      ReplaceBetween(page, kAidStart, kQuoteLineEnd, ScriptValue(aid));
      ReplaceBetween(page, kMidStart, kQuoteLineEnd, ScriptValue(mid));
    }
    return true;
  } catch (const std::exception& e) {
    LogPrint("CheckAndReplaceAID_MID got en EXCEPTION %s", e.what());
  } catch (...) {
    LogPrint("CheckAndReplaceAID_MID got en GE");
  }
  return false;
}

bool CheckAndReplaceFrameset(CommonInfo& info, ci_string& page, const std::string& pageName, std::int32_t pageIndex,
                             bool& changed, std::int32_t engineId) {
  changed = false;
  if (pageName.empty()) {
    // Only engine 2 comes here: a document converted whole shows every comment.
    std::int32_t amount = -1;
    CQDGeneralSettings* settings = Settings(info);
    if (settings != nullptr && engineId == kEnginePdf &&
        settings->GetEngineOption(kPartialAmountOption, amount, EngineId(kEnginePdf), SettingsSetId(info.m_nSettingID)) &&
        amount == 0) {
      ReplaceBetween(page, kCommentsStart, kSemicolon, "-1");
      changed = true;
    }
    // False even after the variable was written; callers have to look at `changed`.
    return false;
  }
  bool result = false;
  // Works backwards from the frame's name, which stands behind its source: the nearest quote
  // before it closes the SRC value, and SRC= is searched from there. The tests for 0 keep the
  // subtraction from wrapping round to a huge position.
  const std::size_t right = page.rfind("NAME=\"Right\"");
  const std::size_t quote = right == ci_string::npos || right == 0 ? ci_string::npos : page.rfind('"', right - 1);
  const std::size_t source = quote == ci_string::npos || quote == 0 ? ci_string::npos : page.rfind("SRC=", quote - 1);
  if (source != ci_string::npos) {
    // The slash must lie inside the SRC value; one found earlier in the page is rejected and a
    // backslash is tried instead.
    std::size_t separator = page.rfind('/', quote - 1);
    if (separator == ci_string::npos || separator < source) separator = page.rfind('\\', quote - 1);
    if (separator != ci_string::npos && separator > source) {
      // Exchanges only the file name and keeps the folder: SRC="doc/Page_1.htm" with page 3
      // becomes SRC="doc/Page_3.htm". Without a separator the frame is left alone and the result
      // stays false.
      page.replace(separator + 1, quote - separator - 1, Ci(pageName));
      changed = true;
      result = true;
    }
  }
  if (page.find(kPageIndexStart) != ci_string::npos) {
    const ci_string index = Ci(std::to_string(pageIndex));
    ReplaceBetween(page, kPageIndexStart, kQuoteEnd, index);
    changed = true;
    const std::size_t frameset = page.find("<FRAMESET");
    // Starts at the frameset so that an earlier mention is not touched. Whatever stands between
    // the file name and the quote gives way to the anchor: page 3 yields Page_TOC.htm#3.
    if (frameset != ci_string::npos) ReplaceBetween(page, "Page_TOC.htm", "\"", "#" + index, frameset);
  }
  return result;
}

bool CheckFile(CommonInfo& info, std::string& response, std::size_t bodyOffset) {
  // An offset equal to the size is accepted and means an empty body.
  if (bodyOffset > response.size()) return false;
  try {
    std::int32_t engineId = -1;
    info.GetParamInt("Eng", engineId);
    std::int32_t pageIndex = 1;
    std::string pageName;
    // A page number that is not all digits counts as absent.
    if (std::int32_t number = 0; info.GetPageNumber(number)) {
      pageIndex = number;
      // Page 0 sets the index but names no file, so the frame keeps its page.
      if (number > 0) pageName = "Page_" + std::to_string(number) + ".htm";
    }

    const std::size_t zero = response.find('\0', bodyOffset);
    // Only the text before the first zero byte is edited; the bytes from there on are carried over
    // unchanged at the end.
    const std::size_t pageEnd = zero == std::string::npos ? response.size() : zero;
    ci_string page(response.data() + bodyOffset, pageEnd - bodyOffset);

    bool rewriteLinks = false;
    ci_string fromPrefix;
    ci_string toPrefix;
    std::string rootUrl;
    // The result is ignored on purpose of the flow: `rewriteLinks` alone decides about the
    // prefixes, and the other steps run even if the address was refused.
    CheckURLs(info, page, rewriteLinks, fromPrefix, toPrefix, rootUrl);

    bool changed = false;
    // The steps reset this flag on entry, so it has to be added to `changed` after each call or
    // the edit would be forgotten.
    bool step = false;
    ci_string proof;
    info.GetParam("szSdfhbsd", proof);
    CheckAndReplacePasswordHash(page, proof, step);
    changed = changed || step;
    CheckAndReplaceBuildTheme(info, BuildThemeLinkPrefixes(), page, step);
    changed = changed || step;
    CheckAndReplacePrintVariables(info, page, step, rootUrl);
    changed = changed || step;
    CheckAndReplaceMailBox(info, page, step);
    changed = changed || step;
    CheckAndReplaceAID_MID(info, page, step);
    changed = changed || step;
    // Comes after the theme step, which replaces copies of one identical query; with prf already
    // in the first link, the copies would no longer match it. The parameter makes ReadMenuSettings
    // drop the Print link.
    if (std::int32_t print = 0; info.GetParamInt("prf", print) && print == 1) {
      const std::size_t menu = page.find(kMenuLink);
      if (menu != ci_string::npos) {
        page.insert(menu + std::char_traits<char>::length(kMenuLink), "prf=1&");
        changed = true;
      }
    }
    // Engine 2 is let in without a page name, for the comments variable of a document converted
    // whole.
    if (!pageName.empty() || engineId == kEnginePdf) {
      CheckAndReplaceFrameset(info, page, pageName, pageIndex, step, engineId);
      changed = changed || step;
    }
    // With nothing to do the response keeps its original bytes and header.
    if (!changed && !rewriteLinks) return true;
    if (rewriteLinks) ReplaceAllNoCase(page, fromPrefix, toPrefix);

    ci_string header(response.data(), bodyOffset);
    // The new length covers the edited text and the untouched tail: a body of 1000 bytes with a
    // zero at 900 whose text grows to 950 gives 950 + 100 = 1050.
    const std::size_t bodyLength = page.size() + (response.size() - pageEnd);
    // The header is edited as a separate string, so the same words inside the page cannot be taken
    // for the header line.
    ReplaceBetween(header, "Content-Length: ", "\r\n", Ci(std::to_string(bodyLength)));
    std::string rebuilt;
    rebuilt.reserve(header.size() + bodyLength);
    rebuilt.append(header.data(), header.size());
    rebuilt.append(page.data(), page.size());
    rebuilt.append(response, pageEnd, std::string::npos);
    // The swap is the last step, so an exception in any earlier one leaves the caller's response
    // as it came.
    response.swap(rebuilt);
    return true;
  } catch (const std::exception& e) {
    LogPrint("CheckFile got en EXCEPTION %s", e.what());
  } catch (...) {
    LogPrint("CheckFile got en GE");
  }
  return false;
}

}  // namespace quodeck::extension
