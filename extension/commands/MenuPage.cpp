/*
 * Assembles the viewer's menu as one HTML page in memory and hands it to the web server together
 * with its headers. BuildMenu gathers settings and request parameters into a MenuValues, then
 * picks one of two builders, which append to the buffer in strict document order: head, scripts,
 * style sheets, body, links, end. Both builders share the link table, the rule for the middle
 * links and AddButtonMenu, which joins markup fragments that are valid only in that order. The
 * code keeps no state of its own between requests; settings and texts come from the request's
 * settings object.
 */
#include "extension/commands/MenuPage.h"

#include <string>
#include <string_view>

#include "abi/HttpExtension.h"
#include "common/Log.h"
#include "common/PageEscape.h"
#include "common/TextHelpers.h"
#include "extension/commands/ResponsePages.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace quodeck::extension {

namespace {

// Engine options the menu reads.
constexpr std::int32_t kOptionTrackChanges = 227;
// Unlike option 227, this value is compared with exactly 1, and only by the premium look; the
// basic look goes by the option digits alone.
constexpr std::int32_t kOptionComments = 10;

// Text ids of the page.
constexpr std::uint32_t kTextCancel = 171;
constexpr std::uint32_t kTextLoading = 189;
// Ids 205 and 207 are two texts for the same link: option digit 3 picks the first, digit 4 the
// second.
constexpr std::uint32_t kTextTrackChanges = 205;
constexpr std::uint32_t kTextShowChanges = 207;
// Texts 214 to 216 have English fallbacks written at their calls, unlike the link texts, so the
// comments block shows words even when the resources give none.
constexpr std::uint32_t kTextStickys = 214;
constexpr std::uint32_t kTextCommentsBlock = 215;
constexpr std::uint32_t kTextComments = 216;

// Exchange 2010's version code.
constexpr int kExchange2010 = 8;

// The head both looks begin with.
constexpr std::string_view kHead =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\n<html>\n<head>\n"
    "    <meta http-equiv=\"Expires\" content=\"-1\">\n"
    "    <meta http-equiv=\"cache-control\" content=\"must-revalidate\">\n"
    "    <meta http-equiv=\"cache-control\" content=\"max-age=0\">\n"
    "    <meta http-equiv=\"cache-control\" content=\"no-store\">\n"
    "    <meta http-equiv=\"cache-control\" content=\"proxy-revalidate\">\n"
    "    <meta content=\"text/html; charset=utf-8\" http-equiv=\"content-type\" />\n"
    "    <script type=\"text/javascript\" language=\"javascript\" src=\"../images/zb_qdContSec.js\"></script>\n"
    "    <script type=\"text/javascript\" language=\"javascript\" src=\"../images/zb_qdRich.js\"></SCRIPT>\n";
// Pins the length of the head, so an accidental edit of the literal stops the build; a deliberate
// one must change the number too.
static_assert(kHead.size() == 635);

// Closes the head that kHead leaves open, so scripts and style sheets have to be written between
// the two.
constexpr std::string_view kBodyOpening =
    "<title></title>\r\n</head>\r\n<body  onload=\"javascript:change();\" style=\"margin-top: 0px; margin-left: 0px; "
    "margin-right: 0px;\">\r\n<DIV class =\"zbprinthide\">\r\n"
    "<DIV id=\"main\" class=\"nbNoHiLt\" style=\"top: 1px\">";

constexpr std::string_view kPrintStyleSheet =
    "<link href=\"/owa/X-Quodeck/Images/Print.css\" rel=\"stylesheet\" type=\"text/css\" media=\"print\"/>\r\n";
// "show.css" (premium, screen only) and "Show.css" (basic) are two different files.
constexpr std::string_view kPremiumShowStyleSheet =
    "<link href=\"/owa/X-Quodeck/Images/show.css\" rel=\"stylesheet\" type=\"text/css\" media=\"screen\"/>\r\n";
// Has no media attribute, so it applies to the screen and to paper alike, while the premium sheet
// is limited to the screen.
constexpr std::string_view kBasicShowStyleSheet =
    "<link href=\"/owa/X-Quodeck/Images/Show.css\" rel=\"stylesheet\" type=\"text/css\" />\r\n";

constexpr std::string_view kTopLine = "<DIV class=\"nbTopLine\">&nbsp;</DIV>";

// The links in page order; the track-changes link takes its text from the options.
struct MenuLink {
  // The strings of this table go into the markup unescaped, so they must stay plain names without
  // quotes or angle brackets.
  const char* id;
  const char* handler;
  // The looks number their tab stops differently towards the end: the comments block and Close are
  // 8 and 10 in the premium page, 7 and 8 in the basic one.
  const char* premiumTab;
  const char* basicTab;
  // The link writers take the text id as an argument and do not read this field; 0 marks a link
  // whose id is chosen at the call.
  std::uint32_t textId;
  const char* spanId;
};
// Links are told apart by address: the writers compare with &kIndex and &kClose, so a copy with
// equal fields would be drawn as an ordinary link. Pass these objects by reference.
constexpr MenuLink kIndex{"lnkIndex", "changeToIndex", "1", "1", 101, "ZB_Index"};
constexpr MenuLink kProperties{"lnkProperties", "changeToProperties", "2", "2", 102, "ZB_Properties"};
constexpr MenuLink kTrackChanges{"lnkTrackChanges", "changeToRevision", "3", "3", 0, "ZB_TrackChanges"};
constexpr MenuLink kZoom{"lnkZoom", "changeToZoom", "4", "4", 106, "ZB_Zoom"};
constexpr MenuLink kRotate{"lnkRotate", "changeToRotate", "5", "5", 105, "ZB_Rotate"};
constexpr MenuLink kPrint{"lnkPrint", "changeToPrint", "6", "6", 103, "ZB_Print"};
constexpr MenuLink kClose{"lnkClose", "changeToClose", "10", "8", 104, "ZB_Close"};

// The options are a set of digits, not a number: "137" has 1, 3 and 7, in whatever order they
// stand. An empty string has none.
bool HasOption(const MenuValues& values, char digit) { return values.options.find(digit) != std::string::npos; }

void Write(CByteBuffer& page, std::string_view text) { page.Append(text.data(), text.size()); }

// The text of `id` in the request's resource language, else in English; `text` keeps what it
// held when neither has it.
bool LoadText(const CommonInfo& info, std::uint32_t id, std::u16string& text) {
  // Without a settings object the result is false and `text` is untouched, which is what lets
  // callers pass a fallback in `text`.
  const RequestInfo* request = info.Request();
  const CQDGeneralSettings* settings = GeneralSettingsOf(request);
  return settings != nullptr && settings->LoadString(id, text, info.m_wResourceLangID);
}

// A text of the page as HTML-escaped UTF-8.
std::string HtmlText(const CommonInfo& info, std::uint32_t id, std::u16string text = {}) {
  // The fallback passes through the same escaping as a loaded text, so it is written plainly at
  // the call: a bare "&" there is right, an entity would be escaped twice.
  LoadText(info, id, text);
  CByteBuffer buffer;
  buffer.AppendHTMLUTF8(text.c_str());
  return std::string(reinterpret_cast<const char*>(buffer.Data()), static_cast<std::size_t>(buffer.Length()));
}

// A text of the page as the inside of a script string.
std::string ScriptText(const CommonInfo& info, std::uint32_t id) {
  std::u16string text;
  LoadText(info, id, text);
  CByteBuffer buffer;
  buffer.AppendUTF8(text.c_str());
  // The text is turned into UTF-8 first and escaped afterwards, because the escaping works on the
  // bytes that will stand between the apostrophes of the script.
  return EscapeJsString(
      std::string_view(reinterpret_cast<const char*>(buffer.Data()), static_cast<std::size_t>(buffer.Length())));
}

void WriteScripts(CByteBuffer& page, const CommonInfo& info, const MenuValues& values, bool premium) {
  // The two texts serve the track-changes feature only, so with the flag at 0 the page does not
  // define these variables at all.
  if (values.trackChanges != 0) {
    Write(page, "<SCRIPT>\nvar g_szQdckLoading='" + ScriptText(info, kTextLoading) + "';\nvar g_szCancel='" +
                    ScriptText(info, kTextCancel) + "';\n</SCRIPT>");
  }
  // Tells the page's scripts which look they run in; it follows the builder that was called, not
  // the raw prexp value.
  Write(page, premium ? "<SCRIPT>\nvar g_nOWAPremiumExp=1;\n</SCRIPT>" : "<SCRIPT>\nvar g_nOWAPremiumExp=0;\n</SCRIPT>");
}

// `path` must end with a slash and be HTML-escaped already, since it is joined to the file name
// and written inside a quoted attribute as it stands.
void WriteStyleSheet(CByteBuffer& page, const std::string& path, std::string_view file) {
  Write(page, "<link href=\"" + path);
  Write(page, file);
  Write(page, "\" rel=\"stylesheet\" type=\"text/css\" />\r\n");
}

// With build "14.1" and theme "base" this gives "/owa/14.1/themes/base/", and ResourcePath gives
// "/owa/14.1/themes/resources/", which does not depend on the theme.
std::string ThemePath(const MenuValues& values) { return "/owa/" + values.build + "/themes/" + values.theme + "/"; }
std::string ResourcePath(const MenuValues& values) { return "/owa/" + values.build + "/themes/resources/"; }

// The links a look writes between Properties and Print, in order: track changes (when the flag
// and an option ask for it), zoom, rotate. `write` is the look's writer of one link.
template <class WriteLink>
void WriteMiddleLinks(const MenuValues& values, WriteLink write) {
  // Digit 3 wins over digit 4, so options "34" write one link with text 205, never two. With the
  // flag set and neither digit present, the link is left out and only a log line tells why.
  if (values.trackChanges != 0) {
    if (HasOption(values, '3')) {
      write(kTrackChanges, kTextTrackChanges);
    } else if (HasOption(values, '4')) {
      write(kTrackChanges, kTextShowChanges);
    } else {
      LogPrint("TG enabled but not trackchanges command in menu");
    }
  }
  // Zoom and rotate depend on their digits alone, so a cleared track-changes flag does not hide
  // them.
  if (HasOption(values, '1')) write(kZoom, kZoom.textId);
  if (HasOption(values, '2')) write(kRotate, kRotate.textId);
}

// --- Premium look ---

std::string PremiumItemStyle(const CommonInfo& info, MenuLayout layout) {
  // The two sprite styles aim at the same row: 24 plus 6 of padding makes 30, the height given to
  // Internet Explorer, which counts the padding inside the height in a page with this old document
  // type.
  if (layout != MenuLayout::kSprite) return "height: 36px;";
  return info.m_bInternetExplorer ? "height: 30px; padding-top: 6px;" : "height: 24px; padding-top: 6px;";
}

void WritePremiumLink(CByteBuffer& page, CommonInfo& info, const MenuLink& link, std::uint32_t textId,
                      const std::string& style) {
  // Index is the entry drawn as highlighted when the page loads, so just this link gets nbHiLt.
  const bool index = &link == &kIndex;
  const bool spaced = index || &link == &kClose;
  // Ends inside the open title attribute on purpose: AddButtonMenu writes the tooltip text next
  // and then the quote that closes it.
  std::string opening = std::string("<A id=\"") + link.id + "\" class=\"nbMnuItm nbMnuItmN " +
                        (index ? "nbHiLt" : "nbNoHiLt") + " tbfHvr\"" + (spaced ? "  " : " ") +
                        "onclick='javascript:" + link.handler + "();' href=\"#\" tabIndex=\"" + link.premiumTab +
                        "\" title=\"";
  // Starts with the quote and bracket that end the tag. By then the style attribute is the open
  // one, because this look always passes a style.
  const std::string label =
      std::string("\">\n<SPAN id=\"") + link.spanId + "\" class=\"nbMainTxt\" style=\"padding-left: 20px;\">";
  AddButtonMenu(opening.c_str(), "</SPAN></A>\r\n", page, textId, info, label.c_str(), style.c_str());
}

// The src of a box image of the comments block and the classes before it.
std::string PremiumBox(const MenuValues& values, bool checked) {
  // In the sprite layout the class carries the picture and the image source is a transparent dot.
  // In the other layouts the class is the same for both states and the file name alone shows
  // whether the box is checked. The returned text finishes a class attribute the caller opened and
  // leaves src open, so the caller must write the closing quote.
  if (values.layout == MenuLayout::kSprite) {
    return std::string(checked ? " sprites-chk-chkd-gif\"" : " sprites-chk-unchk-gif\"") + " src=\"/owa/" +
           values.build + "/themes/resources/clear1x1.gif";
  }
  return " sprites-chk-chkd-gif\" src=\"/owa/" + values.build + "/themes/" + values.theme +
         (checked ? "/chk-chkd.gif" : "/chk-unchk.gif");
}

// Writes one link holding both boxes, so a click on either line runs the same handler. Digits 6
// and 7 set the two boxes independently; the caller has already decided that the block is shown.
void WritePremiumComments(CByteBuffer& page, const CommonInfo& info, const MenuValues& values) {
  Write(page,
        "<A id=\"lnkCOMMENTS_STICKY\" class=\"nbMnuItm nbMnuItmN nbNoHiLt tbfHvr\" style=\"height: 36px;\" "
        "onclick='javascript:f_CommentsAndStickys();' href=\"#\" tabIndex=\"8\" title=\"" +
            HtmlText(info, kTextCommentsBlock, u"Comments & Sticky Notes") +
            "\">\r\n<div id=\"idComments\" style=\"line-height: 16px; height: 16px; \">\r\n\t<SPAN id=\"spnImg\" "
            "class=\"cmIco\" style=\"padding-left: 20px;\">\r\n\t      <IMG id=\"idCommentsCheckbox\" class=\"csimg "
            "csimgbg");
  Write(page, PremiumBox(values, HasOption(values, '6')));
  Write(page, "\"></SPAN>\r\n<SPAN id=\"ZB_COMMENTS\"  >" + HtmlText(info, kTextComments, u"Comments") +
                  "</SPAN>\r\n</div>\r\n<div id=\"idSticky\" style=\"line-height: 16px; height: 16px;\">\r\n<SPAN "
                  "id=\"spnImg\" class=\"cmIco\" style=\"padding-left: 20px;\">\r\n\t      <IMG "
                  "id=\"idStickysCheckbox\" class=\"csimg csimgbg  ");
  Write(page, PremiumBox(values, HasOption(values, '7')));
  Write(page, "\"></SPAN>\r\n<SPAN id=\"ZB_STICKY\">" + HtmlText(info, kTextStickys, u"Stickys") +
                  "</SPAN>\r\n</div>\r\n</A>");
}

// --- Basic look ---

void WriteBasicLink(CByteBuffer& page, CommonInfo& info, const MenuLink& link, std::uint32_t textId,
                    const MenuValues& values) {
  std::string opening;
  // The first row also carries the curved corner image of the theme and other classes, so Index
  // gets an opening of its own. The handler and tab number are literal here and must be kept in
  // step with kIndex.
  if (&link == &kIndex) {
    opening = "<tr>\r\n<td class=\"ml\" nowrap>\r\n<img class=\"crv\" src=\"" + ThemePath(values) +
              "crvtplt.gif\">\r\n<a href=\"#\" id=\"lnkIndex\" onclick=\"javascript:changeToIndex();\"  class=\"pn tp "
              "db\" tabIndex=\"1\" title=\"";
  } else {
    opening = std::string("<tr>\r\n<td nowrap>\r\n<a href=\"#\" id=\"") + link.id + "\" onclick=\"javascript:" +
              link.handler + "();\" class=\"pn lb\" tabIndex=\"" + link.basicTab + "\" title=\"";
  }
  const std::string label = std::string("\">\r\n<span id=\"") + link.spanId +
                            "\" style=\"margin-left: -8px;\"><img src=\"../images/zbBasicBtnSpc.gif\">";
  // With a null style nothing comes between the tooltip and the label, so the label's leading
  // quote closes the title attribute.
  AddButtonMenu(opening.c_str(), "</span>\r\n</a>\r\n</td>\r\n</tr>\r\n", page, textId, info, label.c_str(), nullptr);
}

void WriteBasicComments(CByteBuffer& page, const CommonInfo& info, const MenuValues& values) {
  // Keeps its spaces at both ends, because it is dropped between two attributes of the input tag.
  constexpr std::string_view kChecked = " checked=\"checked\" ";
  Write(page, "<TR>\r\n<TD style=\"HEIGHT: 54px\" noWrap>\r\n  <A id=\"lnkCommentsAndStickys\" class=\"pn lb\" title=\"" +
                  HtmlText(info, kTextCommentsBlock, u"Comments & Sticky Notes") +
                  "\" tabIndex=7 onclick='javascript:f_CommentsAndStickys();' href=\"#\" style=\"height: 50px\">\r\n"
                  "   <span  style= \"MARGIN-LEFT: -12px;\"><IMG src=\"../images/zbBasicBtnSpc.gif\"><input id= "
                  "\"idCommentsCheckbox\" type=\"checkbox\"");
  // The boxes are disabled inputs that only display the state; the link around them takes the
  // click.
  if (HasOption(values, '6')) Write(page, kChecked);
  Write(page, "style=\"vertical-align:middle\" disabled=disabled>" + HtmlText(info, kTextComments, u"Comments") +
                  "</span><br/>\r\n   <span  style= \"MARGIN-LEFT: -12px;\"><IMG "
                  "src=\"../images/zbBasicBtnSpc.gif\"><input id= \"idStickysCheckbox\" type=\"checkbox\"");
  if (HasOption(values, '7')) Write(page, kChecked);
  Write(page, "style= \"vertical-align:middle\" disabled=disabled>" + HtmlText(info, kTextStickys, u"Stickys Notes") +
                  "</span></A>\r\n </TD>\r\n</TR>");
}

// The values of BuildMenu's first step: print flag, track-changes flag, engine option 10, layout.
void ReadMenuSettings(CommonInfo& info, MenuValues& values) {
  const RequestInfo* request = info.Request();
  CQDGeneralSettings* settings = GeneralSettingsOf(request);
  const SettingsSetId set(info.m_nSettingID);
  const EngineId engine(info.m_nEngineID);
  // A failed read sets the default again, so nothing depends on what the call left in the
  // variable.
  values.print = 1;
  if (settings == nullptr || !settings->GetSettingFromID(ID_PRINT_ENABLED, values.print, set, engine)) values.print = 1;
  std::int32_t prf = 0;
  // The request can only take printing away: prf=1 turns an allowed 1 into 0, while a setting of 0
  // skips the parameter and stays 0.
  if (values.print == 1 && info.GetParamInt("prf", prf)) values.print = prf == 1 ? 0 : 1;
  values.trackChanges = 0;
  values.comments = 0;
  // Without a settings object both flags stay 0 and the layout keeps its kPlain default, which
  // still gives a complete page.
  if (settings != nullptr) {
    if (!settings->GetEngineOption(kOptionTrackChanges, values.trackChanges, engine, set)) values.trackChanges = 0;
    if (!settings->GetEngineOption(kOptionComments, values.comments, engine, set)) values.comments = 0;
    values.layout = MenuLayoutOf(settings->m_nExchangeVersion, settings->m_nExchangeMinor);
  }
}

std::string ParamText(const CommonInfo& info, const char* name, bool& found) {
  ci_string value;
  // Presence is reported apart from the value, so a caller need not take an empty text for a
  // missing parameter.
  found = info.GetParam(name, value);
  return std::string(value.data(), value.size());
}

}  // namespace

// For example 8 with minor 0 gives kTopLine, 8 with minor 2 gives kSprite, and 15 with minor 0
// gives kPlain, because the minor version counts only for 2010.
MenuLayout MenuLayoutOf(int exchangeVersion, int productMinor) {
  if (exchangeVersion != kExchange2010) return MenuLayout::kPlain;
  return productMinor == 0 ? MenuLayout::kTopLine : MenuLayout::kSprite;
}

bool AddButtonMenu(const char* opening, const char* closing, CByteBuffer& page, std::uint32_t textId,
                   CommonInfo& info, const char* labelOpening, const char* style) {
  // Stays empty when the load fails, and the pieces below are still written, so a missing text
  // costs the tooltip and label but leaves the markup balanced.
  std::u16string text;
  const bool found = LoadText(info, textId, text);
  if (!found) LogPrint("AddButtonMenu didn't find the resource %d", static_cast<int>(textId));
  page.AppendString(opening);
  page.AppendHTMLUTF8(text.c_str());
  // Relies on `opening` having left the title attribute open. A zoom link comes out as
  // title="Zoom" style="height: 36px;"> and then the label; without a style, the quote that ends
  // the title must come from labelOpening or `closing`.
  if (style != nullptr) {
    page.AppendString("\" style=\"");
    page.AppendString(style);
  }
  if (labelOpening != nullptr) {
    page.AppendString(labelOpening);
    page.AppendHTMLUTF8(text.c_str());
  }
  page.AppendString(closing);
  return found;
}

// Appends to `page` and expects build and theme in `values` to be escaped already, since both are
// written into addresses unchanged.
void BuildPremiumMenu(CByteBuffer& page, CommonInfo& info, const MenuValues& values) {
  const bool sprite = values.layout == MenuLayout::kSprite;
  const bool topLine = values.layout == MenuLayout::kTopLine;
  Write(page, kHead);
  WriteScripts(page, info, values, true);
  WriteStyleSheet(page, ThemePath(values), "premium.css");
  // The sprite layout takes its font sheet from the shared resources folder and adds the sprite
  // sheet of the theme; the other two take the font sheet from the theme itself.
  if (sprite) {
    WriteStyleSheet(page, ResourcePath(values), "owafont.css");
    WriteStyleSheet(page, ThemePath(values), "csssprites.css");
  } else {
    WriteStyleSheet(page, ThemePath(values), "owafont.css");
  }
  // These sheets change what a browser prints when printing is off. This look leaves them out for
  // Internet Explorer, whereas the basic look writes them for any browser.
  if (values.print == 0 && !info.m_bInternetExplorer) {
    Write(page, kPrintStyleSheet);
    Write(page, kPremiumShowStyleSheet);
  }
  Write(page, kBodyOpening);
  Write(page,
        "<DIV style=\"WIDTH: 100%; position: relative; padding-bottom: 2px; top: 0px; left: 5px\"  id=\"divBrandLogo\">"
        "<IMG id=\"imgLiveLogo\" src=\"../images/zbLogo.gif\"> </DIV><DIV id=\"divNbMax\" style=\"width: 100%\" >");
  if (topLine) Write(page, kTopLine);

  // Computed once and captured by reference, so it must outlive the lambda's last call for the
  // Close link below.
  const std::string style = PremiumItemStyle(info, values.layout);
  auto link = [&](const MenuLink& which, std::uint32_t textId) { WritePremiumLink(page, info, which, textId, style); };
  link(kIndex, kIndex.textId);
  link(kProperties, kProperties.textId);
  WriteMiddleLinks(values, link);
  if (values.print != 0) link(kPrint, kPrint.textId);
  // Both conditions are needed: digit 5 asks for the block and engine option 10 has to be exactly
  // 1, so a 2 hides it here.
  if (HasOption(values, '5') && values.comments == 1) WritePremiumComments(page, info, values);
  link(kClose, kClose.textId);

  Write(page,
        "<a class=\"tbfHvr\" onclick='javascript:ToggleOn();' href=\"#\" tabindex=\"11\" title=\"Toggle\"><div "
        "id=\"ZB_Toggle\" style=\"text-align: center; height: 6px;\"><img class=\"csimg csimgbg "
        "sprites-wunderbar_resize-gif nbTglImg\" src=\"../images/zbtoggleon.gif\" \"complete=\"complete\"/ "
        "style=\"vertical-align: middle;\"></div></a>");
  if (topLine) Write(page, kTopLine);
  Write(page, "</DIV></DIV>\r\n<DIV id=\"idMenuEndMarker\">\r\n</DIV></BODY>\r\n</HTML>");
}

// Follows the same order as the premium builder, but each entry is a table row, so whatever is
// added among the links must be a whole row as well.
void BuildBasicMenu(CByteBuffer& page, CommonInfo& info, const MenuValues& values) {
  Write(page, kHead);
  WriteScripts(page, info, values, false);
  WriteStyleSheet(page, ThemePath(values), "basic.css");
  WriteStyleSheet(page, ThemePath(values), "basic_owafont.css");
  if (values.print == 0) {
    Write(page, kPrintStyleSheet);
    Write(page, kBasicShowStyleSheet);
  }
  Write(page, kBodyOpening);
  Write(page,
        "<table id=\"tblNb\" cellpadding=\"0\" cellspacing=\"0\" width=\"100%\">\r\n"
        "<tr><td nowrap valign=top><img src=\"../images/zbLogo.gif\"></td></tr>\r\n"
        "<tr id=\"trNbMax\">\r\n<td>\r\n<table cellspacing=0 cellpadding=0 class=\"pnt\" width=\"100%\">\r\n");

  auto link = [&](const MenuLink& which, std::uint32_t textId) { WriteBasicLink(page, info, which, textId, values); };
  link(kIndex, kIndex.textId);
  link(kProperties, kProperties.textId);
  WriteMiddleLinks(values, link);
  if (values.print != 0) link(kPrint, kPrint.textId);
  // Only digit 5 is asked here; values.comments has no say in this look.
  if (HasOption(values, '5')) WriteBasicComments(page, info, values);
  link(kClose, kClose.textId);

  Write(page,
        "</table>\r\n</td>\r\n</tr>\r\n"
        "<tr id=\"idToggle\"><td id=\"tdNbTgl\" class=\"rsz\" align=\"center\"><a onclick='javascript:ToggleOn();' "
        "href=\"#\" tabIndex=\"8\" ><div id=\"ZB_Toggle\" style=\"height:6px;\"><img style=\"width:46px; "
        "height:5px;\" src=\"../images/zbtoggleonL.gif\"></div></a></td></tr>\r\n"
        "</table>\r\n<div id=\"idMenuEndMarker\"/>\r\n</DIV>\r\n</DIV></BODY>\r\n</HTML>");
}

bool BuildMenu(CommonInfo& info) {
  MenuValues values;
  // Runs before the parameters are checked, which costs settings reads on a request that is then
  // refused but sends nothing.
  ReadMenuSettings(info, values);

  bool found = false;
  values.options = ParamText(info, "AB3t54Ne", found);
  if (!found) {
    LogPrint("BuildMenu no menu option found");
    return false;
  }
  const std::string build = ParamText(info, "bld", found);
  if (!found) {
    LogPrint("BuildMenu no OWA build found");
    return false;
  }
  const std::string theme = ParamText(info, "thm", found);
  if (!found) {
    LogPrint("BuildMenu no OWA theme found");
    return false;
  }
  // Parsed as a number, so a prexp that GetParamInt does not accept ends the request like a
  // missing one. Any non-zero value, negative ones too, means premium.
  std::int32_t premium = 0;
  if (!info.GetParamInt("prexp", premium)) {
    LogPrint("BuildMenu no OWA experience found");
    return false;
  }
  // Both land in HTML attributes (style-sheet and picture addresses).
  values.build = EscapeHTML(build);
  values.theme = EscapeHTML(theme);

  CByteBuffer page(4096);
  if (premium != 0) {
    BuildPremiumMenu(page, info, values);
  } else {
    BuildBasicMenu(page, info, values);
  }

  // Header lines and page go into one string. Content-Length counts the page's bytes alone, so it
  // must be taken after the page is finished, and the empty line after Content-Type marks where
  // the page begins.
  std::string header(NoCacheHeaderLines());
  header += "Content-Length: " + std::to_string(page.Length()) + "\r\nContent-Type: text/html\r\n\r\n";
  header.append(reinterpret_cast<const char*>(page.Data()), static_cast<std::size_t>(page.Length()));

  const RequestInfo* request = info.Request();
  // The request and its control block are checked last; the Win32 error is set here because no
  // server call has run that could have set one.
  EXTENSION_CONTROL_BLOCK* ecb = request != nullptr ? request->base.pECB : nullptr;
  if (ecb == nullptr || ecb->ServerSupportFunction == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // A writable array, because the server call takes its buffer as a non-const pointer.
  char status[] = "200 OK";
  // This request reads the header text up to its terminating zero, so the page must not contain a
  // zero byte: the rest would be cut off while Content-Length still promised it.
  return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr,
                                    reinterpret_cast<DWORD*>(header.data())) != FALSE;
}

}  // namespace quodeck::extension
