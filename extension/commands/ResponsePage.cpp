/*
 * Builds the complete HTML answer of the viewer's response window in one buffer: header text,
 * script variables, script functions and body. BuildPage drives the work. It settles the language
 * and the shown text, loads the query parameters into a CommonInfo, and then has the Add functions
 * write the variables that the constant scripts read in the browser. Request values pass through
 * small helpers that turn anything missing into an empty string or 0, so a sparse request still
 * gets a page. MaskedForLog later finds three of the variables in the finished text by their
 * prefixes and line layout, so the writing and the masking must change together.
 */
#include "extension/commands/ResponsePage.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "abi/RequestFramework.h"
#include "common/CQDUtil.h"
#include "common/HostValue.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "common/PageEscape.h"
#include "common/QueryString.h"
#include "common/TextHelpers.h"
#include "common/Utf8.h"
#include "extension/commands/CommonInfo.h"
#include "extension/commands/ResponsePages.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"

namespace quodeck::extension {

namespace {

// Leaves the second script element open: the variables and functions appended after it land inside
// that element, and kBodyEnd closes it. g_szZBQDDirectAttURL starts empty and is filled by
// f_clickSave. The final line end matters too, because MaskVariable recognises a declaration by
// the line end before it.
constexpr std::string_view kPageHead =
    "<HTML>\n<HEAD>\n<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=utf-8\">\n"
    "<title>Quodeck</title>\n"
    "<SCRIPT language=\"javascript\" src='/owa/ZBSCRIPTS/QUODECK/2.1/zb_qdHelper.js'></SCRIPT>\n"
    "<SCRIPT language=\"javascript\">\n"
    "var g_szZBQDDirectAttURL =  \"\";\n";

constexpr const char* kScriptFolder = "ZBScripts/Quodeck/2.1/";
constexpr const char* kBasePath = "/owa/";
// This prefix and the next two are shared by the code that writes the variables and by
// MaskedForLog, which searches for the same text, spacing included. Writing one of these
// declarations with a literal of its own would let its value reach the log unmasked.
constexpr const char* kCookiePrefix = "var g_szZBQDCookie =\"";
constexpr const char* kAttUrlPrefix = "var g_szAttUrl = \"";      // the request's address
constexpr const char* kSourceUrlPrefix = "var g_szUNCWSSURL =\"";  // the document's address

// The address builders the Open and Save buttons use: the attachment's OWA download address,
// or the address of a file-share or web-server document.
constexpr std::string_view kDirectUrlScript = R"JS(function f_ZBQDTrimSlash(szText) {
	szText = String(szText);
	while (szText.length > 0 && szText.charAt(szText.length - 1) == '/')
		szText = szText.substring(0, szText.length - 1);
	return szText;
}
function f_ZBQDBasePath() {
	var szPath = String(g_szBasePath);
	if (szPath.charAt(0) != '/')
		szPath = '/' + szPath;
	if (szPath.charAt(szPath.length - 1) != '/')
		szPath += '/';
	return szPath;
}
function f_ZBQD_getUPNFromURL() {
	var szLocation = String(window.location.href);
	var nQuery = szLocation.indexOf('?');
	if (nQuery >= 0)
		szLocation = szLocation.substring(0, nQuery);
	szLocation = szLocation.toLowerCase();
	var szBase = f_ZBQDBasePath().toLowerCase();
	var nBase = szLocation.indexOf(szBase);
	if (nBase < 0)
		return null;
	var szSegment = szLocation.substring(nBase + szBase.length);
	var nEnd = szSegment.indexOf('/');
	if (nEnd >= 0)
		szSegment = szSegment.substring(0, nEnd);
	if (szSegment.length == 0 || szSegment.indexOf('?') >= 0 || szSegment.indexOf('@') < 0)
		return null;
	return szSegment;
}
function f_ZBQDUserPath() {
	var szUPN = f_ZBQD_getUPNFromURL();
	var szPath = f_ZBQDTrimSlash(g_szRootURL) + f_ZBQDBasePath();
	if (szUPN)
		szPath += szUPN + '/';
	return szPath;
}
function f_ZBQDGetDirectAttURL(oItemID, szItemIDHash, szAttID, szAttIDHash) {
	if (oItemID == null)
		return null;
	var aParts = String(oItemID).split(';');
	if (!aParts || aParts.length == 0)
		return null;
	var n = aParts.length;
	var szURL = f_ZBQDUserPath() + 'attachment.ashx?attach=1&';
	szURL += 'attcnt=' + n + '&id=' + encodeURIComponent(aParts[0]);
	for (var i = 0; i < n - 1; i++)
		szURL += '&attid' + i + '=' + encodeURIComponent(aParts[i + 1]);
	szURL += '&attid' + (n - 1) + '=' + encodeURIComponent(szAttID);
	szURL += '&midh=' + encodeURIComponent(szItemIDHash) + '&aidh=' + encodeURIComponent(szAttIDHash);
	return szURL;
}
function f_ZBQDGetDirectFileURL(bUNCDoc, bForceSave, szURL, szFileIDHash) {
	var szDirect = f_ZBQDUserPath() + 'ev.owa?ns=' + (bUNCDoc ? 'UncDocument' : 'SharepointDocument') + '&ev=GetDoc';
	if (bForceSave)
		szDirect += '&allowLevel2=1&id=unresolved';
	szDirect += '&URL=' + encodeURIComponent(szURL) + '&fidh=' + encodeURIComponent(szFileIDHash);
	return szDirect;
}
)JS";

// What both bodies share: the browser tests, the escaping of texts put into the page, the
// right-to-left test through the opener, the Retry button's action and the page's style.
constexpr std::string_view kCommonBodyScript = R"JS(var g_ie = (navigator.userAgent.indexOf('MSIE') != -1);
var is_Opera = (navigator.userAgent.indexOf('Opera') != -1);
var is_ns6orG = (!g_ie && !is_Opera && document.getElementById) ? true : false;
var is_ns4 = (document.layers) ? true : false;
var is_ieMac = g_ie && (navigator.platform.indexOf('Mac') != -1);
var g_bRetried = false;
function f_ZBQDHtml(szText) {
	return String(szText).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
		.replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}
function f_ZBQDHasOpener() {
	try {
		return window.opener != null && !window.opener.closed;
	} catch (e) {
		return false;
	}
}
function f_ZBQDIsRightToLeft() {
	try {
		var szLang = String(window.opener.g_szZBCheckLang).toLowerCase();
		return szLang == 'ar' || szLang == 'he';
	} catch (e) {
		return false;
	}
}
function f_ZBQDButton(szLabel, bEnabled, szAction) {
	return '<input type="button" value="' + f_ZBQDHtml(szLabel) + '" onclick="' + szAction + '"'
		+ (bEnabled ? '' : ' disabled') + '>';
}
function f_ZBQDWritePage(szContent) {
	if (f_ZBQDIsRightToLeft())
		szContent = '<BDO DIR="RTL">' + szContent + '</BDO>';
	document.title = 'Zorbane Quodeck';
	document.write('<style type="text/css">.zbColor { background-color: ' + bgColor + '; }</style>');
	document.write(szContent);
}
function f_clickRetry() {
	if (!g_bRetryEnabled || g_bRetried)
		return;
	g_bRetried = true;
	window.location.reload();
}
if (!f_ZBQDHasOpener())
	window.close();
)JS";

// The pop-up form offers Retry alone, so it reads none of the Open and Save variables, which are
// not written for it. Like kFrameBody it must define prepare and createpage, the two names
// kBodyEnd calls.
constexpr std::string_view kPopupBody = R"JS(function prepare() {
	window.resizeTo(220, 170);
}
function createpage() {
	f_ZBQDWritePage('<form><table border="0" cellpadding="2" cellspacing="0" width="100%">'
		+ '<tr><td>&nbsp;</td></tr>'
		+ '<tr><td align="center"><font face="Arial" size="2">' + f_ZBQDHtml(g_szServerIsBusyText) + '</font></td></tr>'
		+ '<tr><td>&nbsp;</td></tr>'
		+ '<tr><td align="center">' + f_ZBQDButton(g_szRetryText, g_bRetryEnabled, 'f_clickRetry();') + '</td></tr>'
		+ '<tr><td>&nbsp;</td></tr>'
		+ '</table></form>');
}
)JS";

// Closes the head script and the head, and writes the page's content once it loads.
constexpr std::string_view kBodyEnd = R"JS(</SCRIPT>
</HEAD>
<body class="zbColor" onload="prepare();">
<SCRIPT language="javascript">
if (f_ZBQDHasOpener())
	createpage();
</SCRIPT>
</body>
</HTML>
)JS";

// The frame form adds Open and Save, both going through f_ZBQDDirectURL, which picks the
// attachment or the file address by g_bATT. For an attachment the ids in g_szMID are split at ";":
// "A;B" with the attachment id "C" gives attcnt=2, id=A, attid0=B and attid1=C. Open closes this
// window afterwards. Save keeps it open and stores the address in g_szZBQDDirectAttURL before it
// opens the save page, whose own address does not carry it.
constexpr std::string_view kFrameBody = R"JS(function f_ZBQDDirectURL() {
	if (g_bATT)
		return f_ZBQDGetDirectAttURL(g_szMID, g_szMIDHash, g_szAID, g_szAIDHash);
	return f_ZBQDGetDirectFileURL(g_bUNC, g_bForceSave, g_szUNCWSSURL, g_szFNHash);
}
function f_clickOpen() {
	if (!g_bOpenEnabled)
		return;
	var szURL = f_ZBQDDirectURL();
	if (!szURL)
		return;
	window.open(szURL, '_blank',
		'toolbar=yes,location=yes,status=yes,menubar=yes,scrollbars=yes,resizable=yes,width=650,height=400,left=10,top=10');
	window.close();
}
function f_clickSave() {
	if (!g_bSaveEnabled)
		return;
	g_szZBQDDirectAttURL = f_ZBQDDirectURL();
	var szName = String(Math.floor(Math.random() * 10000));
	window.open(f_ZBQDTrimSlash(g_szRootURL) + f_ZBQDBasePath() + g_szZBQDSavePath, szName,
		'toolbar=no,location=no,menubar=no,width=360,height=160,left=200,top=200');
}
function prepare() {
	window.resizeTo(220, 220);
}
function createpage() {
	f_ZBQDWritePage('<form><table border="0" cellpadding="2" cellspacing="0" width="100%">'
		+ '<tr><td colspan="3" align="center"><font face="Arial" size="2">' + f_ZBQDHtml(g_szServerIsBusyText)
		+ '</font></td></tr>'
		+ '<tr><td colspan="3">&nbsp;</td></tr>'
		+ '<tr><td align="center">' + f_ZBQDButton(g_szOpenText, g_bOpenEnabled, 'f_clickOpen();') + '</td>'
		+ '<td align="center">' + f_ZBQDButton(g_szSaveText, g_bSaveEnabled, 'f_clickSave();') + '</td>'
		+ '<td align="center">' + f_ZBQDButton(g_szRetryText, g_bRetryEnabled, 'f_clickRetry();') + '</td></tr>'
		+ '</table></form>');
}
)JS";

// One localised script string. The prefix is the whole declaration up to and including the opening
// quote, since PutString adds just the value and the closing quote. The English text is the last
// resort when the settings object is null or its resource lookup fails.
struct TextVariable {
  const char* prefix;
  std::uint32_t resourceId;
  const char* english;
};

// Written for both forms. The prefixes go into the page exactly as spelled here, and the variable
// names must match those the page scripts use, such as g_szRetryText.
const TextVariable kTexts[] = {
    {"var g_szSaving =\"", 183, "Saving Attachment"},
    {"var g_szHelpText =\"", 197, "Help"},
    {"var g_szJavaNotSupp=\"", 193, "Save requires Java Plug-in or Java support enabled."},
    {"var g_szSaveNotSupp=\"", 181, "Save functionality is not supported by this browser."},
    {"var g_szEnableActiveX =\"", 199,
     "Click on the information bar to install Zorbane Quodeck Add-In for Saving Files"},
    {"var g_szLaunchJavaApplet =\"", 202, "Launch Java Applet"},
    {"var g_szDownCancelled =\"", 188, "Download was cancelled"},
    {"var g_szDownCompleted =\"", 187, "Download has completed."},
    {"var g_szClose=\"", 104, "Close"},
    {"var g_szRetryText = \"", 194, "Retry"},
};
// Kept apart from kTexts because AddTextVariables writes these for the frame form alone.
const TextVariable kFrameTexts[] = {
    {"var g_szOpenText = \"", 107, "Open"},
    {"var g_szSaveText = \"", 108, "Save"},
};

void Put(CByteBuffer& page, std::string_view text) { page.Append(text.data(), text.size()); }

// prefix, the value JavaScript-escaped, "\";\n".
void PutString(CByteBuffer& page, std::string_view prefix, std::string_view value) {
  Put(page, prefix);
  // The closing quote that follows is the first unescaped one after the prefix. MaskVariable
  // relies on this to find where a value ends.
  Put(page, EscapeJsString(value));
  Put(page, "\";\n");
}

// prefix, a number, ";\n".
void PutNumber(CByteBuffer& page, std::string_view prefix, int value) {
  Put(page, prefix);
  Put(page, std::to_string(value));
  Put(page, ";\n");
}

// A UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair takes four for its two
// units, so three bytes per unit plus one is enough room. The text is passed as a bare pointer, so
// conversion ends at the first zero character.
std::string ToUtf8(const std::u16string& text) {
  CByteBuffer buffer(text.size() * 3 + 1);
  buffer.AppendUTF8(text.c_str());
  return std::string(reinterpret_cast<const char*>(buffer.Data()), static_cast<std::size_t>(buffer.Length()));
}

// A request's 8-bit text as well-formed UTF-8 (bad sequences become U+FFFD), up to a zero.
std::string WellFormed(const std::string& text) { return ToUtf8(Utf8ToWide(text.c_str())); }

// Resource `id` in `langId`, else English, else `english`.
std::string LocalisedText(const CQDGeneralSettings* settings, std::uint32_t id, LANGID langId, const char* english) {
  std::u16string text;
  if (settings != nullptr && settings->LoadString(id, text, langId)) return ToUtf8(text);
  return english;
}

// A missing parameter and an empty one both come back as an empty string. Callers that must tell
// them apart have to use GetParam themselves.
std::string Param(const CommonInfo& info, const char* name) {
  ci_string value;
  if (!info.GetParam(name, value)) return {};
  return std::string(value.data(), value.size());
}

// False when the parameter is missing, so the flags built from it default to 0. The comparison is
// that of ci_string, not of std::string.
bool ParamIs(const CommonInfo& info, const char* name, const char* expected) {
  ci_string value;
  return info.GetParam(name, value) && value == expected;
}

// A Base64 parameter decoded, then unescaped; the text as received when it cannot be decoded.
// `step` names the caller in the log line.
std::string DecodedParam(const CommonInfo& info, const char* name, const char* step) {
  ci_string value;
  if (!info.GetParam(name, value)) return {};
  std::string text(value.data(), value.size());
  // Decoding works on a copy, so the text as received is still at hand if Decode64 fails. In that
  // case it is returned without unescaping, and the log line names the parameter but not its
  // value.
  std::string decoded = text;
  if (!Decode64(decoded)) {
    LogPrint("%s failed to Decode64 %s", step, name);
    return text;
  }
  return UnescapeURL(decoded);
}

// An integer setting of the context's settings set and engine; 0 when it is missing (logged by
// the lookup).
std::int32_t IntSetting(CommonInfo& info, std::int32_t settingId) {
  CQDGeneralSettings* settings = GeneralSettingsOf(info.Request());
  std::int32_t value = 0;
  // The ids come from the context, so the caller must set m_nSettingID and m_nEngineID before any
  // setting is read. A result of 0 cannot be told from a stored 0: for the button settings it
  // means disabled, for the save confirmation it means no confirming page.
  if (settings == nullptr ||
      !settings->GetSettingFromID(settingId, value, SettingsSetId(info.m_nSettingID), EngineId(info.m_nEngineID))) {
    return 0;
  }
  return value;
}

std::string ServerVariable(CommonInfo& info, const char* name) {
  std::string value;
  // Any result other than 1 counts as missing, and whatever the call may have left in the value is
  // dropped.
  if (info.GetServerVariable(name, value) != 1) return {};
  return value;
}

// The page text of `error`: its string of the error table in `langId`, else in English; empty
// when the error has none.
std::string PageText(const CQDGeneralSettings* settings, std::int32_t error, const std::string& language,
                     LANGID langId) {
  // Two lookups in a row: the error number gives a string id, and the string id gives the text.
  // Unlike LocalisedText there is no built-in text to fall back on, so a failure of either leaves
  // the page text empty and the page is still built.
  int stringId = 0;
  if (settings == nullptr || !settings->GetErrorResourceID(error, stringId)) return {};
  std::u16string text;
  if (!settings->LoadString(static_cast<std::uint32_t>(stringId), text, langId)) {
    LogPrint("ReturnResponse can not find %d in resource for lang %s %d", stringId, language.c_str(), langId);
    return {};
  }
  return ToUtf8(text);
}

}  // namespace

// The counter switch is not a parameter: m_bShowCounter stays false until it is set on the object,
// and until then the extra text has no effect on the page.
ResponsePage::ResponsePage(std::int32_t error, std::string language, std::int32_t settingsSetId,
                           std::int32_t engineId, std::string url, bool popup, std::string extraText)
    : m_nError(error),
      m_strLanguage(std::move(language)),
      m_nSettingID(settingsSetId),
      m_nEngineID(engineId),
      m_strURL(std::move(url)),
      m_bPopup(popup),
      m_strExtraText(std::move(extraText)) {}

bool ResponsePage::BuildPage(CByteBuffer& page, RequestInfo* request, const std::string& pageNumber) {
  CQDGeneralSettings* settings = GeneralSettingsOf(request);
  // Set anew on each call, so a second build does not inherit the language of the first, and a
  // null settings object leaves English in force. The assignment after a failed lookup discards
  // whatever the lookup may have stored in m_wLCID.
  m_wLCID = CResource::kEnglish;
  if (settings != nullptr && !settings->m_Resource.FindLanguage(m_strLanguage, m_wLCID)) {
    LogPrint("Resource class can not find language %s. Set english as default", m_strLanguage.c_str());
    m_wLCID = CResource::kEnglish;
  }
  std::string busyText = PageText(settings, m_nError, m_strLanguage, m_wLCID);
  // No space is put before the extra text, so it must bring its own. "Please wait" with the extra
  // text ", page" and the page number "3" becomes "Please wait, page 3".
  if (m_bShowCounter) busyText += m_strExtraText + " " + pageNumber;

  // The header block must come first, since it ends with the empty line that separates headers
  // from HTML.
  Put(page, ProductHeaderBlock());
  Put(page, kPageHead);
  PutString(page, "var g_szServerIsBusyText = \"", busyText);
  AddTextVariables(page, settings);

  CommonInfo info(request);
  // Both ids must be in place before the Add functions run, because IntSetting reads the settings
  // for exactly this set and engine.
  info.m_nSettingID = m_nSettingID;
  info.m_nEngineID = m_nEngineID;
  // The result is not used: parameters that are absent from the map simply become empty strings
  // and zero flags in the page.
  ParseEncodedQueryString(request, info.m_mapParams);
  AddCalculatedVariables(page, info);
  AddAttachmentVariables(page, info);

  Put(page, kDirectUrlScript);
  Put(page, kCommonBodyScript);
  // Either body supplies createpage and prepare for kBodyEnd. createpage runs while the browser is
  // still parsing the body, because document.write on a finished page would replace it; prepare
  // waits for the load event. All variables must therefore be written before this point, as
  // createpage reads the texts, the button flags and bgColor at once.
  Put(page, m_bPopup ? kPopupBody : kFrameBody);
  Put(page, kBodyEnd);
  return true;
}

void ResponsePage::AddTextVariables(CByteBuffer& page, const CQDGeneralSettings* settings) const {
  // Retry is enabled in both forms. The browser script limits it to one click per loaded page
  // through g_bRetried.
  PutNumber(page, "var g_bRetryEnabled = ", 1);
  for (const TextVariable& text : kTexts) {
    PutString(page, text.prefix, LocalisedText(settings, text.resourceId, m_wLCID, text.english));
  }
  // The pop-up form ends here, so it carries no g_szAttUrl, and MaskedForLog finds nothing to mask
  // for that variable.
  if (m_bPopup) return;
  PutString(page, kAttUrlPrefix, WellFormed(m_strURL));
  for (const TextVariable& text : kFrameTexts) {
    PutString(page, text.prefix, LocalisedText(settings, text.resourceId, m_wLCID, text.english));
  }
}

// Needs a context whose parameters and settings ids are already filled in, as BuildPage does. The
// variables go into an open script element.
void AddCalculatedVariables(CByteBuffer& page, CommonInfo& info) {
  const std::string fileName = DecodedParam(info, "fn", "AddCalculatedVariables");
  PutString(page, "var g_szZBQDAttFilename =\"", WellFormed(fileName));
  // The hash is taken over the decoded name before WellFormed. The two differ when the name holds
  // bad UTF-8, so hashing the displayed name instead would change g_szFNHash for such names.
  PutString(page, "var g_szFNHash =\"", CQDUtil::Hash(fileName.c_str()));
  const std::string folder = kScriptFolder;
  PutString(page, "var g_szZBQDMacJavaHelpFilename =\"", folder + "zb_QDMacJavaHelp.htm");
  PutString(page, "var g_szZBQDCancelPath =\"", folder + "zb_Cancel.htm");
  PutString(page, "var g_szZBQDClosePath =\"", folder + "zb_Close.htm");

  std::string savePage = "zb_Save.htm";
  // The confirming page wins whatever the browser is. With the setting at 0 or missing, Internet
  // Explorer gets zb_saveX.htm and other browsers keep zb_Save.htm.
  if (IntSetting(info, ID_SAVE_CONFIRMATION) != 0) {
    savePage = "zb_SaveConf.htm";
  } else {
    std::string userAgent;
    info.GetRawHeader("User-Agent:", userAgent);
    const std::size_t start = userAgent.find_first_not_of(" \t");
    // Drops blanks in front of the header value before the browser test. With two leading blanks
    // the start is 2 and two characters go; a value of blanks alone, or an empty one, ends up
    // empty.
    userAgent.erase(0, start == std::string::npos ? userAgent.size() : start);
    if (IsInternetExplorer(ci_string(userAgent.c_str(), userAgent.size()))) savePage = "zb_saveX.htm";
  }
  PutString(page, "var g_szZBQDSavePath =\"", folder + savePage);
  PutString(page, kCookiePrefix, CadataCookie(ServerVariable(info, "HTTP_COOKIE")));

  std::string rootUrl;
  GetRootURL(info, rootUrl);
  PutString(page, "var g_szRootURL =\"", WellFormed(rootUrl));
  PutString(page, "var g_szBasePath =\"", kBasePath);
}

void ResponsePage::AddAttachmentVariables(CByteBuffer& page, CommonInfo& info) const {
  const std::string mid = Param(info, "mid");
  const std::string aid = Param(info, "aid");
  PutString(page, "var g_szMID =\"", WellFormed(mid));
  PutString(page, "var g_szAID =\"", WellFormed(aid));
  // Hashed from the raw parameters, not from the well-formed text written above. The page sends
  // both hashes back with the direct address as midh and aidh.
  PutString(page, "var g_szMIDHash =\"", CQDUtil::Hash(mid.c_str()));
  PutString(page, "var g_szAIDHash =\"", CQDUtil::Hash(aid.c_str()));
  const std::string colour = Param(info, "586bwew3");
  // The "#" belongs to the prefix, so the parameter must come without it: "FFF" gives "#FFF",
  // while "red" is no colour and gives "#C3DAF9".
  PutString(page, "var bgColor =\"#", IsPageColour(colour) ? colour : kResponsePageDefaultColour);
  // When tt is neither "att" nor "unc" both flags are 0, and f_ZBQDDirectURL then builds the
  // web-server document address.
  PutNumber(page, "var g_bATT =", ParamIs(info, "tt", "att") ? 1 : 0);
  PutNumber(page, "var g_bUNC =", ParamIs(info, "tt", "unc") ? 1 : 0);
  // Affects the direct address of files alone, where it adds allowLevel2=1; the attachment address
  // does not look at it.
  PutNumber(page, "var g_bForceSave =", ParamIs(info, "OWAAL", "2") ? 1 : 0);
  if (!m_bPopup) {
    // OWAAL "1" turns both buttons off before the settings are consulted. Otherwise each button
    // needs its own nonzero setting, so a missing setting disables it.
    const bool blocked = ParamIs(info, "OWAAL", "1");
    PutNumber(page, "var g_bOpenEnabled  = ", !blocked && IntSetting(info, ID_OPEN_ENABLED) != 0 ? 1 : 0);
    PutNumber(page, "var g_bSaveEnabled  = ", !blocked && IntSetting(info, ID_SAVE_ENABLED) != 0 ? 1 : 0);
  }
  PutString(page, kSourceUrlPrefix, WellFormed(DecodedParam(info, "URL", "AddAttachmentVariables")));
  PutString(page, "var g_szBasePath =\"", kBasePath);
}

void GetRootURL(CommonInfo& info, std::string& rootUrl) {
  std::string host = ServerVariable(info, "HTTP_HOST");
  if (!IsValidHostValue(host)) {
    // Not a plain host: the root would lead the viewer's script wherever the client wrote.
    if (!host.empty()) LogPrint("GetRootURL ignores a Host header that is not a host name and port");
    host.clear();
  }
  const std::string frontEnd = ServerVariable(info, "HTTP_Front-End-HTTPS");
  const std::string https = ServerVariable(info, "HTTPS");

  // A port counts when it follows the last colon, has a host before it and consists of digits. In
  // "[::1]:443" the colon at 5 lies behind the bracket at 4, so the port is "443". In "[::1]" the
  // last colon is at 2, inside the brackets, and the address is left whole.
  const std::size_t colon = host.rfind(':');
  const std::size_t bracket = host.rfind(']');
  if (colon != std::string::npos && colon > 0 && colon + 1 < host.size() &&
      (bracket == std::string::npos || bracket < colon) &&
      host.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    const bool secure = EqualsNoCase(https, "on") ||
                        (EqualsNoCase(https, "off") && EqualsNoCase(frontEnd, "on"));
    const std::string_view port = std::string_view(host).substr(colon + 1);
    // The port is a view into the host's own storage, so it must not be used once erase has run.
    if (port == (secure ? "443" : "80")) host.erase(colon);
  }

  const CQDGeneralSettings* settings = GeneralSettingsOf(info.Request());
  const bool offloaded = settings != nullptr && settings->m_bSSLOffloaded;
  std::string scheme = "http";
  // A missing HTTPS variable reads as empty, which is not "off", and therefore gives "HTTPS". The
  // front-end variable matters just when HTTPS is "off" and no offload is configured; there a
  // value such as "1" is enough.
  if (!EqualsNoCase(https, "off") || offloaded) {
    scheme = "HTTPS";
  } else if (!frontEnd.empty() && !EqualsNoCase(frontEnd, "off")) {
    scheme = "HTTPS";
  }
  rootUrl = scheme + "://" + host;
}

bool ParseEncodedQueryString(RequestInfo* request, std::map<ci_string, ci_string>& params) {
  if (request == nullptr) return true;
  const char* query = nullptr;
  // The control block takes precedence. When it exists but has no query string, the server context
  // is not asked instead.
  if (request->base.pECB != nullptr) {
    query = request->base.pECB->lpszQueryString;
  } else if (request->base.pServerContext != nullptr) {
    query = request->base.pServerContext->GetQueryString();
  }
  // Having nothing to parse is a success, and entries already in the map stay as they are.
  if (query == nullptr || *query == '\0') return true;
  return ParseQueryString(query, params);
}

std::string CadataCookie(std::string_view cookieHeader) {
  constexpr std::string_view kName = "cadata=\"";
  const std::size_t start = cookieHeader.find(kName);
  if (start == std::string_view::npos) return {};
  // For the header a=1; cadata="XY" the name starts at 5 and is 8 characters long, so the value
  // starts at 13 and the closing quote is at 15. The quotes are kept in the result, and PutString
  // escapes them on the way into the page.
  const std::size_t value = start + kName.size();
  const std::size_t end = cookieHeader.find('"', value);
  if (end == std::string_view::npos) return {};
  return std::string("cadata=\"").append(cookieHeader.substr(value, end - value)).append("\"");
}

namespace {

// The first value of the script string variable `prefix` (as PutString writes it) in `page`
// replaced by mask(value). The declaration begins a line: a value can hold the same text, but
// never a line end.
template <typename Mask>
void MaskVariable(std::string& page, std::string_view prefix, Mask mask) {
  const std::string declaration = std::string("\n").append(prefix);
  const std::size_t found = page.find(declaration);
  if (found == std::string::npos) return;
  const std::size_t value = found + declaration.size();
  // The value is JavaScript-escaped: its first double quote is the one that closes it.
  const std::size_t end = std::min(page.find('"', value), page.size());
  // The mask receives a view into the page that is being changed, so it must return a string of
  // its own and not a view into its argument.
  page.replace(value, end - value, mask(std::string_view(page).substr(value, end - value)));
}

// An address as EscapeJsString wrote it, its query's secrets masked by RedactSecretUrl. Its
// "&" are escaped, and a value can hold no raw "&": the query is split where the page splits
// it.
std::string MaskedScriptAddress(std::string_view escaped) {
  // Must be spelled the way EscapeJsString writes an ampersand, or the query would not be split
  // into its parameters. For x=1 and y=2 joined by this sequence, RedactSecretUrl sees "x=1&y=2",
  // and the second loop puts the escaped form back.
  constexpr std::string_view kAmpersand = "\\u0026";
  std::string plain(escaped);
  for (std::size_t at = 0; (at = plain.find(kAmpersand, at)) != std::string::npos; ++at)
    plain.replace(at, kAmpersand.size(), "&");
  std::string masked = RedactSecretUrl(plain);
  for (std::size_t at = 0; (at = masked.find('&', at)) != std::string::npos; at += kAmpersand.size())
    masked.replace(at, 1, kAmpersand);
  return masked;
}

}  // namespace

std::string MaskedForLog(std::string_view answer) {
  std::string masked(answer);
  // Works on the copy, so the answer to be sent keeps its real values. The cookie value is
  // replaced whole, even an empty one, while the two addresses keep their readable parts. A new
  // variable that carries a secret needs a call of its own here.
  MaskVariable(masked, kCookiePrefix, [](std::string_view) { return std::string(kRedactedText); });
  MaskVariable(masked, kAttUrlPrefix, MaskedScriptAddress);
  MaskVariable(masked, kSourceUrlPrefix, MaskedScriptAddress);
  return masked;
}

}  // namespace quodeck::extension
