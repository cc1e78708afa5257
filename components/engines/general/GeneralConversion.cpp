#include "components/engines/general/GeneralConversion.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "abi/IConversionEngine.h"
#include "components/engines/general/OfficeLayout.h"
#include "components/engines/general/OfficeRoad.h"
#include "components/engines/pdf/PdfConvert.h"
#include "platform/registry/Registry.h"
#include "platform/win32/FileOps.h"
#include "platform/win32/WholeFile.h"

namespace quodeck::general {

namespace {

using office::OfficeKind;
using office::OfficeRequest;
using office::OfficeResult;
using textengine::Outcome;

constexpr std::chrono::seconds kDefaultTimeLimit{60};
constexpr DWORD kLongestTimeLimit = 24 * 60 * 60;
constexpr DWORD kDefaultMemoryShare = 50;

// The REG_DWORD `name` of the class id's registry entry; none when the entry, the value or its
// type is missing.
std::optional<DWORD> ClassIdDword(const std::string& classId, const char* name) {
  HKEY key = nullptr;
  const std::string path = "CLSID\\" + classId;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  const LONG err = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (err != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return std::nullopt;
  return value;
}

Outcome Fail(std::uint32_t number, std::string description) {
  return Outcome{EngineErrorHresult(number), std::move(description)};
}

Outcome ZipFailure(const ZipSummary& zip) {
  return Fail(zip.verdict == ZipVerdict::Damaged ? general_error::kDamaged : general_error::kTooLarge,
              zip.description);
}

// The words of a failed office conversion, the helper's own when it gave some.
std::string Described(const OfficeResult& result, const char* fallback) {
  return result.description.empty() ? std::string(fallback) : result.description;
}

Outcome OfficeFailure(const OfficeResult& result) {
  using Status = OfficeResult::Status;
  if (result.fromOutside) {
    // Not the document's doing: a passing failure, whose result the handler does not keep. Its
    // number names its cause, whose words the view is answered with: no memory to spare (49,
    // the description says so), no room for the output (35), else a busy server (62).
    const std::uint32_t number = result.status == Status::OverBudget ? general_error::kHelperFailed
                                 : result.noRoomLeft                 ? general_error::kNotSaved
                                                                     : general_error::kServerBusy;
    return Outcome{PassingEngineErrorHresult(number), Described(result, "The document converter failed.")};
  }
  switch (result.status) {
    case Status::PasswordRequired:
      return Fail(general_error::kPasswordRequired, Described(result, "The document needs its password."));
    case Status::WrongPassword:
      return Fail(general_error::kPasswordRequired, Described(result, "The password is not the document's."));
    case Status::Damaged:
      return Fail(general_error::kDamaged, Described(result, "The document is damaged."));
    case Status::TimedOut:
      return Fail(general_error::kHelperFailed, Described(result, "The conversion took longer than it may."));
    case Status::Unsupported:
      return Fail(general_error::kNoConverter, Described(result, "This kind of document cannot be shown."));
    case Status::OverBudget:
      return Fail(general_error::kHelperFailed, Described(result, "The server has no memory to spare for this conversion now."));
    case Status::HelperFailed:
    case Status::Ok:
      break;
  }
  return Fail(general_error::kHelperFailed, Described(result, "The document converter failed."));
}

// The thread's work folder for one conversion: the helper's copy of the document goes into it
// and the helper writes into its "out" folder. Everything in it is removed when the conversion
// begins and when it leaves, whatever way it leaves; only "out" itself stays, emptied, from one
// conversion to the next (a folder made and removed per conversion costs the disk more than
// its emptying does).
class WorkFolder {
 public:
  explicit WorkFolder(std::string path) : path_(std::move(path)), out_(path_ + "/out") { ready_ = Clear(); }
  ~WorkFolder() { Clear(); }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::string& Path() const { return path_; }
  const std::string& Out() const { return out_; }
  // The folder could be listed and emptied, and "out" is an empty folder.
  bool Ready() const { return ready_; }

 private:
  // Removes every entry but "out", which must be a folder of its own: anything else under that
  // name (a file, a link) goes and a new folder takes its place. Then empties "out".
  bool Clear() {
    namespace win32 = platform::win32;
    std::vector<win32::FolderEntry> entries;
    if (win32::ListFolder(path_, entries) != ERROR_SUCCESS) return false;
    bool all = true;
    bool outThere = false;
    for (const win32::FolderEntry& entry : entries) {
      if (entry.name == "out" && entry.kind == win32::EntryKind::Folder) {
        outThere = true;
      } else if (win32::RemoveTree(path_ + "/" + entry.name) != ERROR_SUCCESS) {
        all = false;
      }
    }
    if (!outThere) return win32::MakeNewFolder(out_) == ERROR_SUCCESS && all;
    bool emptied = true;
    return win32::RemoveFolderContents(out_, true, emptied) == ERROR_SUCCESS && emptied && all;
  }

  std::string path_;
  std::string out_;
  bool ready_ = false;
};

Outcome ConvertOffice(const textengine::PagePlace& place, const RoadChoice& choice, std::string bytes,
                      const GeneralOptions& options, const GeneralSetup& setup,
                      const textengine::EngineLimits& limits) {
  if (setup.officeHelper.empty() || setup.stateFolder.empty()) {
    return Fail(general_error::kNoConverter, "No converter for office documents is installed.");
  }
  const OfficeRoadSetup road{setup.officeHelper, setup.stateFolder, setup.timeLimit, setup.officeBudget,
                             setup.officeGiveWayAfter};
  ThreadOffice office;
  std::string error;
  // However this ends, the thread's helper is idle from then on (it ends after its idle time).
  struct Done {
    ~Done() { ThreadOfficeDone(); }
  } done;
  if (!ThreadOfficeConverter(road, office, error)) return Fail(general_error::kNoConverter, error);
  // The helper reads the bytes that were checked, under a name of this engine's choosing; the
  // copy lives only as long as this conversion, so it is never flushed to disk.
  const auto prepare = [&bytes, &choice](WorkFolder& work) {
    return work.Ready() &&
           platform::win32::ReplaceDerivedFileWhole(work.Path() + "/document" + choice.extension, bytes, 0600) ==
               ERROR_SUCCESS;
  };
  std::optional<WorkFolder> work(std::in_place, office.workFolder);
  if (!prepare(*work)) {
    // The thread made its folders at an earlier conversion: someone may have removed them since.
    work.reset();
    ForgetThreadOfficeFolders();
    if (!ThreadOfficeConverter(road, office, error)) return Fail(general_error::kNoConverter, error);
    work.emplace(office.workFolder);
    if (!prepare(*work)) return Fail(general_error::kNoConverter, "The office converter's work folder could not be used.");
  }
  const std::string copy = work->Path() + "/document" + choice.extension;
  const std::string output = work->Out();
  bytes.clear();
  bytes.shrink_to_fit();

  OfficeRequest request;
  request.source = copy;
  request.workFolder = output;
  request.type = options.conversionType == 2 ? 2 : 1;
  request.password = options.password;
  if (options.wordPartial && options.wordPartialPages > 0 &&
      (choice.family == OfficeFamily::Text || choice.family == OfficeFamily::Unknown)) {
    request.maxPages = options.wordPartialPages;
  }
  const OfficeResult result = office.converter->Convert(request);
  if (result.status != OfficeResult::Status::Ok) return OfficeFailure(result);
  if (request.type == 1) return LayOutTexts(place, result.pageTexts, limits);
  if (!result.slidePictures.empty() || result.kind == OfficeKind::Presentation) {
    return LayOutSlides(place, output, result.slidePictures, result.slideTexts, limits);
  }
  if (result.kind == OfficeKind::Spreadsheet && result.htmlFile.empty()) return LayOutSheets(place, result.sheets, limits);
  return LayOutHtml(place, output, result.htmlFile, limits, result.htmlPageStarts);
}

Outcome ConvertPdfText(const std::string& source, const std::string& output, const textengine::PagePlace& place,
                       const GeneralOptions& options, const GeneralSetup& setup) {
  if (setup.pdfHelper.empty()) return Fail(general_error::kNoConverter, "No converter for PDF documents is installed.");
  pdfengine::PdfJob job;
  job.source = source;
  job.output = output;
  job.type = 1;
  job.password = options.password;
  job.showFileUrl = options.text.showFileUrl;
  job.background = options.text.background;
  job.viewer = options.text.viewer;
  job.title = place.documentName;
  job.helperProgram = setup.pdfHelper;
  job.timeLimit = setup.timeLimit;
  Outcome outcome = pdfengine::ConvertPdf(job);
  // Through this engine a PDF's password is asked for by the handler on 8, not 100.
  if (outcome.hr == EngineErrorHresult(pdfengine::pdf_error::kPasswordRequired)) {
    outcome.hr = EngineErrorHresult(general_error::kPdfPasswordRequired);
  }
  return outcome;
}

}  // namespace

Outcome ChooseRoad(const std::string& documentName, std::string_view bytes, const ZipLimits& zip, RoadChoice& choice) {
  const std::optional<RoadChoice> named = RoadFromFileName(documentName);
  const Signature signature = SniffSignature(bytes);
  if (named && named->road != Road::Office) {
    choice = *named;
    return Outcome{};
  }
  if (signature == Signature::Zip) {
    const ZipSummary summary = CheckZipDirectory(bytes, zip);
    if (summary.verdict != ZipVerdict::Ok) return ZipFailure(summary);
    if (named) {
      // The package's own kind, where it tells one, names the helper's copy: the helper then
      // reads what the bytes are, not what the name says.
      choice = *named;
      const RoadChoice package = RoadFromPackage(summary);
      if (package.road == Road::Office && package.family != OfficeFamily::Unknown) {
        choice.family = package.family;
        choice.extension = package.extension;
      }
    } else {
      choice = RoadFromPackage(summary);
    }
    return Outcome{};
  }
  // A password-protected Office Open XML document is an OLE compound file holding the
  // encrypted package: that is the one other form a package name may take.
  if (named && named->archive && signature != Signature::OleCompound) {
    return Fail(general_error::kDamaged, "The document is damaged: it is not the package its name promises.");
  }
  choice = named ? *named : RoadFromSignature(signature);
  return Outcome{};
}

Outcome ConvertGeneral(const std::string& source, const std::string& output, const GeneralOptions& options,
                       const GeneralSetup& setup, const textengine::EngineLimits& limits) {
  if (options.text.fallbackMessage) return textengine::ConvertDocument(source, output, options.text, limits);
  textengine::PagePlace place;
  if (Outcome placed = textengine::PlacePages(source, output, options.text, place); FAILED(placed.hr)) return placed;
  std::string bytes;
  if (Outcome read = textengine::ReadSource(source, textengine::SourceByteLimit(options.text, limits), bytes);
      FAILED(read.hr)) {
    return read;
  }
  RoadChoice choice;
  if (Outcome chosen = ChooseRoad(place.documentName, bytes, setup.zip, choice); FAILED(chosen.hr)) return chosen;
  switch (choice.road) {
    case Road::Office: return ConvertOffice(place, choice, std::move(bytes), options, setup, limits);
    case Road::Pdf: return ConvertPdfText(source, output, place, options, setup);
    case Road::Text: break;
  }
  bytes.clear();
  return textengine::ConvertDocument(source, output, options.text, limits);
}

std::chrono::milliseconds ConversionTimeLimit(const std::string& classId) {
  const DWORD value = ClassIdDword(classId, kTimeLimitValue).value_or(0);
  if (value == 0) return kDefaultTimeLimit;
  return std::chrono::seconds(std::min(value, kLongestTimeLimit));
}

std::uint64_t OfficeHelperBudget(const std::string& classId, std::uint64_t physicalBytes) {
  DWORD percent = ClassIdDword(classId, kMemoryShareValue).value_or(0);
  if (percent == 0) percent = kDefaultMemoryShare;
  percent = std::min<DWORD>(percent, 100);
  return physicalBytes / 100 * percent + physicalBytes % 100 * percent / 100;
}

}  // namespace quodeck::general
