// The viewer's menu page: the small HTML page the viewer's scripts load beside the converted
// document, with its links (index, properties, track changes, zoom, rotate, print, comments and
// sticky notes, close) and the toggle that folds it. It takes the look of the user's OWA pages:
// the style sheets of the OWA build and theme the viewer passes in (bld, thm), in the premium
// look (prexp non-zero) or the basic one.
//
// The page's texts come from the resource library in the request's resource language, then in
// English (4105). Request-derived values (bld, thm) are HTML-escaped where they land; resource
// texts are HTML-escaped in the page and script-escaped in the script strings.
//
// Everything here runs on the web server's thread of the request and reads the settings
// singleton through its own lock.
#pragma once

#include <cstdint>
#include <string>

#include "common/CByteBuffer.h"
#include "extension/commands/CommonInfo.h"

namespace quodeck::extension {

// The premium look's three layouts, after the OWA build the server runs.
enum class MenuLayout {
  kSprite,   // Exchange 2010 with a product minor version other than 0 (sprite images)
  kTopLine,  // Exchange 2010 with product minor version 0 (a top line above and below the links)
  kPlain,    // every other version
};

// The layout of an Exchange version code (CGeneralSettingsBase::GetExchangeVersion: 8 for 2010)
// and its product minor version (-1 when unread counts as "not 0").
MenuLayout MenuLayoutOf(int exchangeVersion, int productMinor);

// What BuildMenu derives before the page is written.
struct MenuValues {
  // Non-zero: the Print link. Zero: the print and show style sheets instead.
  std::int32_t print = 1;
  // Non-zero: the loading and cancel script texts, and the track-changes link when the options
  // ask for one.
  std::int32_t trackChanges = 0;
  // Engine option 10: exactly 1 lets the premium look write the comments and sticky notes block.
  std::int32_t comments = 0;
  MenuLayout layout = MenuLayout::kPlain;
  // AB3t54Ne: each option digit counts wherever it stands.
  std::string options;
  // OWA build and theme folder names, already HTML-escaped.
  std::string build;
  std::string theme;
};

// Derives the print flag (setting 65, 1 when missing; with exactly 1 a present prf decides:
// prf 1 gives 0, any other value 1), the track-changes flag (engine option 227, 0 when missing),
// engine option 10, the layout and the escaped bld and thm of the request; writes the page in
// the look prexp asks for and sends it as "200 OK" with its no-cache header block in one
// header call of the request's control block. False, nothing sent, when AB3t54Ne, bld, thm or
// prexp is missing ("BuildMenu no ... found"); otherwise the result of the send. Throws
// std::bad_alloc when memory runs short (CQDCMDStateMenu::ProcessRequest catches it).
bool BuildMenu(CommonInfo& info);

// The whole page of each look into `page`.
void BuildPremiumMenu(CByteBuffer& page, CommonInfo& info, const MenuValues& values);
void BuildBasicMenu(CByteBuffer& page, CommonInfo& info, const MenuValues& values);

// One link: `opening`, the text of `textId` (request language, then English; HTML-escaped),
// "\" style=\"" and `style` when a style is given, `labelOpening` and the same text again when
// a label opening is given, then `closing`. A text found in no language is logged
// ("AddButtonMenu didn't find the resource %d") and gives false; every other piece is written
// all the same, and callers ignore the result.
bool AddButtonMenu(const char* opening, const char* closing, CByteBuffer& page, std::uint32_t textId,
                   CommonInfo& info, const char* labelOpening, const char* style);

}  // namespace quodeck::extension
