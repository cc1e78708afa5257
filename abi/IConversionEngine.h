// The conversion engines: components, one class per engine id, that turn a user's document into
// HTML pages. The handler library creates a fresh object for every conversion run through
// CoCreateInstance (the class id is the engine's setting 31) and reaches it only through the two
// interfaces below; the engines in components/engines/ implement them, usually both on one
// object (so the interfaces declare no member aliases that would clash there). The interface ids and the
// slot order of the methods are a binary contract between separately built modules: change
// neither, add a new interface instead (as abi/IEngineWarmUp.h, which the extension asks for at
// its start).
//
// Contract for every method of both interfaces:
// - Calls are plain virtual calls on the caller's thread; an object is used by one thread at a
//   time (the conversion thread that created it) and released at the end of the run.
// - The caller's thread may be impersonating the user whose document is converted: an engine
//   opens the source and writes the pages with the thread's identity as it finds it (the user
//   of platform::com::ComponentSite::threadUser) and never changes the thread's token.
// - Arguments passed in are borrowed for the call: the engine copies what it keeps. Out values
//   are the caller's from then on. No exception leaves a method.
// - Every method returns an HRESULT. A method that fails leaves an error object on the calling
//   thread (platform::com::ReportError with this interface's IID) whose description says what
//   failed in words for the user's error page; the object answers ISupportErrorInfo for both
//   interfaces. A method that succeeds leaves no error object of its own.
// - Failures that carry a product error number are MAKE_HRESULT(1, FACILITY_ITF, number)
//   (EngineErrorHresult); the numbers the handler treats specially are in abi/EngineOptions.h.
#pragma once

#include <type_traits>

#include "platform/com/ErrorInfo.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"
#include "platform/win32/Types.h"

class IConversionEngine : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0xABD1E375, 0x8939, 0x4FA5, {0xBA, 0x09, 0x00, 0xE8, 0xDE, 0xD0, 0x2A, 0x58}};

  // Converts the document at `source` into the page file `output` (both absolute paths, UTF-16),
  // writing any further pages and pictures beside it, in `output`'s folder and nowhere else;
  // the handler made that folder and sends its path as option 48 before the call. S_OK when the
  // page was written. A failure leaves no page that looks complete: it returns an HRESULT, with
  // FACILITY_ITF and a product error number in the low word when it has one (a low word of 0
  // reads as "no number"), E_INVALIDARG for a null path.
  virtual HRESULT Convert(const platform::com::Bstr& source, const platform::com::Bstr& output) = 0;

  // The print page of a converted document, from the options sent before (engines 0 and 2 read
  // the pages in the folder of option 213, which they may rewrite but never leave): its <body>
  // content into *body and its <head> content into *head (HTML, UTF-16). S_OK only with a body
  // (possibly empty text, never null); a failure sets both to null, and its product error number
  // 100 means the document needs its password. E_POINTER for a null out pointer.
  virtual HRESULT Print(platform::com::Bstr* body, platform::com::Bstr* head) = 0;

  // The option bundle of settings set `settingsSetId`: a VT_ARRAY|VT_VARIANT value holding a
  // two-dimensional array of option rows (row r: option id, VT_I4, at (0, r); its value at
  // (1, r); other cells empty). Sent once per run, after the standard options up to 197. The
  // array belongs to the settings and is shared by concurrent runs: an engine reads it and may
  // keep a copy of the Variant (which shares the array, never changed after it is built) but
  // never writes to it. E_INVALIDARG when `options` holds no such array.
  virtual HRESULT SetBunchOptions(LONG settingsSetId, const platform::com::Variant& options) = 0;

  // One option (ids and value types in abi/EngineOptions.h): VT_I4, VT_BSTR, or
  // VT_ARRAY|VT_VARIANT for the document summary. Options come before Convert or Print; a later
  // value of an id replaces the earlier one. An id the engine does not know is ignored (S_OK);
  // a value of the wrong type gives DISP_E_TYPEMISMATCH and leaves the option as it was. The
  // caller does not stop at a failed option.
  virtual HRESULT SetOption(LONG optionId, const platform::com::Variant& value) = 0;
};

// The PDF engine's scan (engine id 2), got from its object with QueryInterface.
class IPDFEngine : public platform::com::IUnknown {
 public:
  static constexpr platform::com::Guid IID = {0xED109606, 0x4B42, 0x4A16, {0x9A, 0x7C, 0x50, 0xBF, 0x1C, 0x0F, 0x81, 0xB1}};

  // Scans the PDF document at `file` (absolute path): *text receives the result text the handler
  // hands to the browser unchanged (the engine escapes what it puts in it), *scanned whether the
  // document held scanned pages (VARIANT_TRUE / VARIANT_FALSE). A text may come back with a
  // failure too, and the handler then answers with it; with no text (null) the handler builds
  // its answer from the error object. E_POINTER for a null out pointer.
  virtual HRESULT ScanDocument(const platform::com::Bstr& file, platform::com::Bstr* text, VARIANT_BOOL* scanned) = 0;
};

// A failure carrying the product error number `number` (its low word).
constexpr HRESULT EngineErrorHresult(DWORD number) { return MAKE_HRESULT(1, FACILITY_ITF, number); }

// A passing failure: one that does not come from the document, so the same document may well
// convert on the next try. Its helper died or was ended from outside (killed, ended early, the
// server stopping), the server had no room on disk or in memory for it, the helper could not be
// started, or it reached the engine's time limit having used less than half of it in processor
// time (it hung asleep, was stopped, or the machine had no processor free for it). The engine
// says so with the HRESULT's customer bit over its failure; facility and number read as they
// do without it (HRESULT_FACILITY and the low word), so a reader that knows nothing of the bit
// handles it as a plain failure. What the document causes every time (not of its kind, damaged,
// protected, over a limit, past the engine's time limit while its helper worked) never carries
// it. The number names the cause, whose words the handler answers the view with, and keeps
// nothing of it: 49 no memory to spare (the error object's description says so in words), 35 or
// 48 its output could not be stored on the server, 62 (and any other) the server is busy.
// The handler never draws a fallback page for it.
inline constexpr HRESULT kPassingFailureBit = 0x20000000;
constexpr HRESULT PassingEngineErrorHresult(DWORD number) { return EngineErrorHresult(number) | kPassingFailureBit; }
constexpr bool IsPassingFailure(HRESULT hr) { return hr < 0 && (hr & kPassingFailureBit) != 0; }

// What a separately built module relies on: both are pure interfaces over IUnknown (one vtable
// pointer, no data), so their slots follow IUnknown's three in declaration order.
static_assert(std::is_abstract_v<IConversionEngine> && std::is_abstract_v<IPDFEngine>);
static_assert(std::is_polymorphic_v<IConversionEngine> && sizeof(IConversionEngine) == sizeof(void*));
static_assert(std::is_polymorphic_v<IPDFEngine> && sizeof(IPDFEngine) == sizeof(void*));
static_assert(std::is_base_of_v<platform::com::IUnknown, IConversionEngine> &&
              std::is_base_of_v<platform::com::IUnknown, IPDFEngine>);
static_assert(!(IConversionEngine::IID == IPDFEngine::IID));
static_assert(EngineErrorHresult(52) == static_cast<HRESULT>(0x80040034));
static_assert(PassingEngineErrorHresult(49) == static_cast<HRESULT>(0xA0040031));
static_assert(HRESULT_FACILITY(PassingEngineErrorHresult(49)) == FACILITY_ITF &&
              HRESULT_CODE(PassingEngineErrorHresult(49)) == 49);
static_assert(IsPassingFailure(PassingEngineErrorHresult(48)) && !IsPassingFailure(EngineErrorHresult(48)));
