// The text engine: a conversion engine (abi/IConversionEngine.h) that needs nothing outside
// this system. It shows plain text (UTF-8, UTF-16 with a byte-order mark, else Windows-1252)
// and HTML as paged HTML made only of escaped text and its own tags, and PNG, JPEG and GIF
// pictures on a page of their own; it also serves as the fallback engine (engine 6), whose
// page says, escaped, the message the handler sends (option 205), linking to the address of
// option 230 when it is given. Print joins the pages of a
// converted folder (option 213). TextConversion.h says how; this header is its face.
//
// Registration: the class id below, in the shared object "QuodeckText.so", whose factory is
// "QdCreateInstance" (platform/com/ClassFactory.h). The settings name it as setting 31 of
// engines 0 and 6.
//
// Options read (abi/EngineOptions.h): 179 the show-file URL (links), 205 the fallback message,
// 230 the fallback page's link, 206 the document's file name (its kind), 207 the page colour, 213 the print folder, 214 the
// size limit in KB. Each must be of its type (VT_BSTR, 214 VT_I4), else DISP_E_TYPEMISMATCH;
// other ids are accepted and ignored, as is the option bundle. The pages go into the output
// page's own folder (the one option 48 names). 183, 184, 190 and 215 to 217 place the pages in
// the viewer's window (PageWriter.h), as engine 0, or as engine 6 for the fallback page.
//
// Failures carry these product error numbers (EngineErrorHresult; text_error in
// TextConversion.h), with a description in the thread's error object:
//   8   the source cannot be read (missing, a link, not a regular file)
//   30  the source is larger than the size limit, or needs more pages than the page limit
//   45  the source is binary and of no kind the engine knows
//   46  the file name promises a picture but the bytes are none
//   47  nothing to print: no print folder, or no complete set of this engine's pages in it
//   48  a page or picture could not be written
// and E_INVALIDARG for a null path, E_POINTER for a null out pointer.
#pragma once

#include <cstdint>

#include "abi/IConversionEngine.h"
#include "components/engines/text/TextConversion.h"
#include "platform/com/ErrorInfo.h"

namespace quodeck::textengine {

inline constexpr char kTextEngineClassId[] = "{5C0F3A8E-2D71-4B9A-9E46-81D3F0B27C15}";
inline constexpr char kTextEngineLibrary[] = "QuodeckText.so";

// A new engine object with one reference, or null when out of memory.
IConversionEngine* CreateTextEngine(const EngineLimits& limits = EngineLimits{});

}  // namespace quodeck::textengine
