/*
 * Turns option settings and document paths from COM callers into PDF jobs, runs them, and reports
 * failures as an HRESULT with a description. The option setters only store values in the engine
 * object; Convert and ScanDocument each build a fresh PdfJob from that state through Job, so
 * options must be set before the call they are meant for. Page limits come from the option bundle
 * and the query string, the time limit from the registry. Method bodies that can fail run inside
 * Guarded, which turns exceptions into error results.
 */
#include "components/engines/pdf/PdfEngine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <new>

#include "abi/EngineOptions.h"
#include "abi/IAdmission.h"
#include "components/engines/pdf/PdfConversion.h"
#include "components/engines/text/TextEngineObject.h"
#include "platform/registry/Registry.h"
#include "platform/win32/Errors.h"

namespace quodeck::pdfengine {

namespace {

using platform::com::Bstr;
using platform::com::Guid;
using platform::com::Variant;

constexpr char kSource[] = "Quodeck PDF engine";
constexpr LONG kPartialAmount = 9;
constexpr LONG kPartialSwitch = 10;
// A larger number counts as unusable and becomes 0; it is not cut down to this bound.
constexpr int kMaxAmount = 100000;

HRESULT Report(const Guid& iid, const std::string& description, HRESULT hr) {
  return platform::com::ReportError(iid, description, hr, kSource);
}

// A whole positive number of pages, or 0.
int PageNumber(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12" gives 12, while "12a", " 12", "+5" and "100001" give 0.
  // Callers can't tell a bad number from a missing one, and in a job's lastPage 0 means up to the
  // document's end.
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > kMaxAmount) return 0;
  return value;
}

// Accepts an integer or its text under the same range rule, so 10 and "10" both give 10; a value
// of another type gives 0 and raises no error.
int NumberOf(const Variant& value) {
  if (value.vt() == VT_I4) return value.AsI4() > 0 && value.AsI4() <= kMaxAmount ? value.AsI4() : 0;
  if (value.vt() == VT_BSTR) return PageNumber(value.AsUtf8());
  return 0;
}

// The value of the query parameter `name` (names ignoring case, the value as it stands).
std::string QueryParameter(const std::string& query, std::string_view name) {
  std::size_t at = 0;
  // The bound is inclusive so that an empty last piece is still looked at; after the last piece
  // `at` becomes size + 1 and the loop ends. For "a=1&TG034=5" the first pass takes 0 to 3, the
  // second 4 to 11, and TG034 yields "5".
  while (at <= query.size()) {
    const std::size_t amp = std::min(query.find('&', at), query.size());
    const std::string_view pair(query.data() + at, amp - at);
    const std::size_t equals = pair.find('=');
    const std::string_view key = pair.substr(0, equals);
    bool same = key.size() == name.size();
    for (std::size_t i = 0; same && i < key.size(); ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) {
      // The first match wins. A name without "=" gives an empty value, the same as a missing one;
      // only the first "=" splits, so "x=1=2" gives "1=2". Percent signs are not decoded.
      return equals == std::string_view::npos ? std::string() : std::string(pair.substr(equals + 1));
    }
    at = amp + 1;
  }
  return {};
}

// The stored options stay in force from call to call until they are set again, so one object can
// convert and scan with the same settings.
class PdfEngine final
    : public platform::com::Counted<IConversionEngine, IPDFEngine, platform::com::ISupportErrorInfo, IAdmittedEngine> {
 public:
  explicit PdfEngine(std::string helperProgram) : helperProgram_(std::move(helperProgram)) {}

  // The view's ticket: its conversions tell the admission what the helper spends (PdfJob::view).
  HRESULT Admit(IAdmissionTicket* ticket) override {
    // A later ticket replaces the earlier one. Jobs point at this member, so the ticket has to be
    // here before the conversion it should count for.
    view_ = engines::ViewAdmission(platform::com::ComPtr<IAdmissionTicket>(ticket));
    return S_OK;
  }

  HRESULT Convert(const Bstr& source, const Bstr& output) override {
    return Guarded(IConversionEngine::IID, [&]() -> HRESULT {
      if (!source || !output) return Report(IConversionEngine::IID, "No document or page path was given.", E_INVALIDARG);
      PdfJob job = Job(platform::com::Utf16ToUtf8(*source));
      job.output = platform::com::Utf16ToUtf8(*output);
      const textengine::Outcome outcome = ConvertPdf(job);
      if (FAILED(outcome.hr)) return Report(IConversionEngine::IID, outcome.description, outcome.hr);
      // The outcome's own code is returned, so a success code other than S_OK would reach the
      // caller too.
      return outcome.hr;
    });
  }

  HRESULT Print(Bstr* body, Bstr* head) override {
    // The outputs are cleared before anything can fail, so a caller never reads stale text after
    // an error; the null tests are needed here because the E_POINTER answer comes only later.
    if (body != nullptr) body->reset();
    if (head != nullptr) head->reset();
    return Guarded(IConversionEngine::IID, [&]() -> HRESULT {
      if (body == nullptr || head == nullptr) {
        return Report(IConversionEngine::IID, "No place for the print page was given.", E_POINTER);
      }
      textengine::ConversionOptions options;
      // The print page needs only the print folder: no PDF job is built and the helper is not run.
      options.printFolder = printFolder_;
      const textengine::PrintOutcome outcome = textengine::PrintDocument(options, textengine::EngineLimits{});
      if (FAILED(outcome.hr)) return Report(IConversionEngine::IID, outcome.description, outcome.hr);
      *body = platform::com::Utf8ToUtf16(outcome.body);
      *head = platform::com::Utf8ToUtf16(outcome.head);
      return S_OK;
    });
  }

  HRESULT SetBunchOptions(LONG, const Variant& options) override {
    return Guarded(IConversionEngine::IID, [&]() -> HRESULT {
      const auto& array = options.AsArray();
      if ((options.vt() & VT_ARRAY) == 0 || !array) {
        return Report(IConversionEngine::IID, "The option bundle is not an array.", E_INVALIDARG);
      }
      // The bounds start out as an empty range, low 0 and high -1.
      LONG low1 = 0, high1 = -1, low2 = 0, high2 = -1;
      // The first dimension holds the columns, id then value, and the second the rows. Fewer than
      // two columns, as when low1 and high1 are both 0, leaves no place for a value.
      if (array->Dimensions() != 2 || FAILED(array->GetLBound(1, low1)) || FAILED(array->GetUBound(1, high1)) ||
          FAILED(array->GetLBound(2, low2)) || FAILED(array->GetUBound(2, high2)) || high1 < low1 + 1) {
        return S_OK;  // no rows this engine could read
      }
      for (LONG row = low2; row <= high2; ++row) {
        Variant id, value;
        // An unreadable row or an id of another kind is passed over without failing the bundle, as
        // it may hold options meant for others. If an id occurs twice, the last readable row wins.
        if (FAILED(array->GetElement({low1, row}, id)) || id.vt() != VT_I4) continue;
        if (id.AsI4() != kPartialAmount && id.AsI4() != kPartialSwitch) continue;
        if (FAILED(array->GetElement({low1 + 1, row}, value))) continue;
        // An unusable value is stored as 0, which replaces an earlier amount; for the switch below
        // it means off.
        if (id.AsI4() == kPartialAmount) partialAmount_ = NumberOf(value);
        if (id.AsI4() == kPartialSwitch) partialOn_ = NumberOf(value) != 0;
      }
      return S_OK;
    });
  }

  HRESULT SetOption(LONG id, const Variant& value) override {
    return Guarded(IConversionEngine::IID, [&]() -> HRESULT {
      namespace option = engine_option;
      if (id == option::kConversionType || id == option::kConvertedPages) {
        if (value.vt() != VT_I4) return Mismatch(id);
        // Any number but 2 selects type 1, so type_ is always 1 or 2.
        if (id == option::kConversionType) type_ = value.AsI4() == 2 ? 2 : 1;
        if (id == option::kConvertedPages) continuing_ = value.AsI4() != 0;
        return S_OK;
      }
      // Viewer options are offered first; an id taken there never reaches the switch below.
      if (textengine::TakeViewerOption(id, value, viewer_)) return S_OK;
      std::string* text = nullptr;
      switch (id) {
        case option::kShowFileUrl: text = &showFileUrl_; break;
        case option::kBackgroundColour: text = &background_; break;
        case option::kFileName: text = &fileName_; break;
        case option::kPassword: text = &password_; break;
        case option::kPrintFolder: text = &printFolder_; break;
        case option::kQueryString: text = &queryString_; break;
        // Unknown options are accepted silently, so a caller can send the same set to different
        // engines.
        default: return S_OK;
      }
      // The type is checked before the assignment, so a mismatch leaves the earlier value in
      // place.
      if (value.vt() != VT_BSTR) return Mismatch(id);
      *text = platform::com::BstrToUtf8(value.AsBstr());
      return S_OK;
    });
  }

  HRESULT ScanDocument(const Bstr& file, Bstr* text, VARIANT_BOOL* scanned) override {
    if (text != nullptr) text->reset();
    if (scanned != nullptr) *scanned = VARIANT_FALSE;
    return Guarded(IPDFEngine::IID, [&]() -> HRESULT {
      if (text == nullptr || scanned == nullptr) return Report(IPDFEngine::IID, "No place for the scan was given.", E_POINTER);
      if (!file) return Report(IPDFEngine::IID, "No document was given.", E_INVALIDARG);
      const ScanOutcome scan = ScanPdf(Job(platform::com::Utf16ToUtf8(*file)));
      *text = platform::com::Utf8ToUtf16(ScanResultText(scan));
      *scanned = scan.textlessPages > 0 ? VARIANT_TRUE : VARIANT_FALSE;
      // Text and flag are already filled in at this point, so a failed scan hands back its result
      // text along with the error code.
      if (FAILED(scan.outcome.hr)) return Report(IPDFEngine::IID, scan.outcome.description, scan.outcome.hr);
      return S_OK;
    });
  }

  HRESULT InterfaceSupportsErrorInfo(const Guid& iid) override {
    // Names just the two interfaces under which this class reports errors.
    return iid == IConversionEngine::IID || iid == IPDFEngine::IID ? S_OK : S_FALSE;
  }

 private:
  // Exceptions must not cross the COM boundary, so each one becomes an HRESULT reported under
  // `iid`; what the body returns passes through unchanged.
  template <class Body>
  HRESULT Guarded(const Guid& iid, Body&& body) noexcept {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return Report(iid, "The engine ran out of memory.", E_OUTOFMEMORY);
    } catch (...) {
      return Report(iid, "The engine failed unexpectedly.", E_UNEXPECTED);
    }
  }

  static HRESULT Mismatch(LONG id) {
    return Report(IConversionEngine::IID, "Option " + std::to_string(id) + " has a value of the wrong type.",
                  DISP_E_TYPEMISMATCH);
  }

  // Gathers the stored options into one job; the caller adds the output path where pages are
  // written. The job holds a pointer to view_, so it must not outlive this engine.
  PdfJob Job(const std::string& source) const {
    PdfJob job;
    job.source = source;
    job.type = type_;
    job.password = password_;
    job.showFileUrl = showFileUrl_;
    job.background = background_;
    job.viewer = viewer_;
    // Set after the copy, so it overrides whatever engine id the viewer options carried.
    job.viewer.engineId = kEnginePdf;
    const std::size_t slash = fileName_.find_last_of("/\\");
    // Only the part after the last slash of either kind becomes the title, which keeps folder
    // names off the pages: "docs\a.pdf" gives "a.pdf".
    job.title = slash == std::string::npos ? fileName_ : fileName_.substr(slash + 1);
    job.helperProgram = helperProgram_.empty() ? PdfHelperBesideThisModule() : helperProgram_;
    job.timeLimit = ConversionTimeLimit(kPdfEngineClassId);
    job.view = &view_;
    const int requested = PageNumber(QueryParameter(queryString_, "TG034"));
    // When continuing, the stored amount is ignored, and no usable TG034 means up to the end.
    // Otherwise TG034 counts only with the partial switch on: with an amount of 10, TG034=25
    // converts up to page 25 and a missing one up to page 10. With both off, lastPage stays 0 and
    // the whole document is asked for.
    if (continuing_) {
      job.lastPage = requested;
    } else if (partialOn_) {
      job.lastPage = requested > 0 ? requested : partialAmount_;
    }
    return job;
  }

  std::string helperProgram_;
  int type_ = 1;
  bool continuing_ = false;
  bool partialOn_ = false;
  int partialAmount_ = 0;
  std::string showFileUrl_, background_, fileName_, password_, printFolder_, queryString_;
  textengine::ViewerPlace viewer_;
  // Mutable: a job carries it to the conversion, which tells it what the helper spends.
  mutable engines::ViewAdmission view_;
};

}  // namespace

// Reads the limit, in seconds, from the class's registry key on every call, so a changed value
// applies to the next job without a restart.
std::chrono::milliseconds ConversionTimeLimit(const std::string& classId) {
  constexpr std::chrono::milliseconds kDefault{60000};
  HKEY key = nullptr;
  const std::string path = "CLSID\\" + classId;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return kDefault;
  DWORD seconds = 0, type = 0, size = sizeof(seconds);
  const LONG error = RegQueryValueEx(key, kTimeLimitValue, nullptr, &type, reinterpret_cast<BYTE*>(&seconds), &size);
  RegCloseKey(key);
  // A missing value, another type or size, or zero falls back to 60 seconds; zero would otherwise
  // leave no time at all.
  if (error != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(seconds) || seconds == 0) return kDefault;
  // Capped at one day: 90 gives 90 seconds, 100000 gives 86400.
  return std::chrono::seconds(std::min<DWORD>(seconds, 24 * 3600));
}

IConversionEngine* CreatePdfEngine(const std::string& helperProgram) {
  // Gives null when there is no memory for the object, so callers must test the result.
  return new (std::nothrow) PdfEngine(helperProgram);
}

}  // namespace quodeck::pdfengine
