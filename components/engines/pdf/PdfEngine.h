// The PDF engine (engine 2): a conversion engine (abi/IConversionEngine.h) and the PDF scan
// (IPDFEngine) on one object, over ConvertPdf (PdfConvert.h): every conversion and every scan
// runs quodeck-pdf-helper, the program installed beside this engine's shared object, in a
// process of its own under limits and a time limit.
//
// Registration: the class id below, in the shared object "QuodeckPdf.so", factory
// "QdCreateInstance" (platform/com/ClassFactory.h). The helper is found beside the shared
// object itself and run by that absolute path only. The time limit of one conversion is the
// REG_DWORD "ConversionTimeLimit" (seconds) of HKEY_CLASSES_ROOT\CLSID\{class id}, 60 when it
// is missing or 0: the longest a conversion may go without producing a page (a long document
// that keeps producing pages goes on, up to five times the limit in all).
//
// Options read (abi/EngineOptions.h), each of its type (else DISP_E_TYPEMISMATCH):
//   178 conversion type (1 text, 2 pictures of the pages with their text)    VT_I4
//   179 show-file URL (links), 207 page colour, 206 file name (the title)     VT_BSTR
//   203 password, 213 print folder, 188 the request's query string           VT_BSTR
//   224 the request continues an earlier partial conversion                  VT_I4
//   183, 184, 190, 215 to 217: the pages' place in the viewer's window, as engine 2
//                                   (textengine::TakeViewerOption; a wrong type is ignored)
// and from the option bundle: 10 (partial conversion on when not 0) and 9 (its amount of
// pages), each VT_I4 or a decimal VT_BSTR. A partial conversion converts the first `amount`
// pages; the request's TG034 parameter (in 188), when it holds a number, is the amount instead,
// as the handler keys its cache by it. With 224 the request asks for more pages of a document
// converted in part before: TG034's amount when given, else the whole document.
//
// Failures carry ConvertPdf's numbers (PdfConvert.h), 100 for a missing or wrong password,
// and 47 for Print without a complete set of pages; E_INVALIDARG for a null path, E_POINTER
// for a null out pointer. ScanDocument answers a result text (PdfConversion.h, ScanResultText)
// for success and failure alike.
#pragma once

#include <chrono>
#include <string>

#include "abi/EngineIds.h"
#include "abi/IConversionEngine.h"

namespace quodeck::pdfengine {

inline constexpr char kPdfEngineClassId[] = "{8E2B6C41-7F3D-4A95-B1C8-2D64E90A5F37}";
inline constexpr char kPdfEngineLibrary[] = "QuodeckPdf.so";
inline constexpr char kPdfHelperProgram[] = "quodeck-pdf-helper";
inline constexpr char kTimeLimitValue[] = "ConversionTimeLimit";

// The time limit the registry sets for the engine of `classId` (see above).
std::chrono::milliseconds ConversionTimeLimit(const std::string& classId);

// A new engine object with one reference, or null when out of memory. `helperProgram` is the
// helper's absolute path; empty: beside the module that holds this code.
IConversionEngine* CreatePdfEngine(const std::string& helperProgram = std::string());

}  // namespace quodeck::pdfengine
