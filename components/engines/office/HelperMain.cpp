// quodeck-office-helper: loads the office suite once through LibreOfficeKit and converts one
// document per request (HelperProtocol.h) read from its standard input, answering on its
// standard output.
//
// Usage: quodeck-office-helper <profile folder> [<office program folder>]
// The profile folder must already hold the safe settings (OfficeProfile.h); the client writes
// them before each start.
//
// Output goes only into the request's work folder, under fixed names. The office suite writes
// diagnostics to stdout at will, so the channel is moved off descriptors 0 and 1 first and
// those point at /dev/null: nothing but our frames ever reaches the client.
#define LOK_USE_UNSTABLE_API
#include <LibreOfficeKit/LibreOfficeKitInit.h>
#include <LibreOfficeKit/LibreOfficeKit.hxx>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "components/engines/office/HelperProtocol.h"
#include "components/engines/office/HtmlPageBreaks.h"
#include "components/engines/office/OdfText.h"
#include "components/engines/office/OfficeProfile.h"  // kDefaultOfficeProgramFolder
#include "platform/process/FramedChannel.h"

namespace {

namespace fs = std::filesystem;
using quodeck::office::protocol::Answer;
using quodeck::office::protocol::AnswerKind;
using quodeck::office::protocol::AnswerStatus;
using quodeck::office::protocol::Request;

// Slide pictures are this wide; the height follows the slide's proportions, capped.
constexpr int kSlideWidth = 1280;
constexpr int kMaxSlideHeight = 4096;

// file:// URL of an absolute path, every byte outside the unreserved set percent-encoded.
std::string FileUrl(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

// What the password prompt saw during one load.
struct PasswordState {
  lok::Office* office = nullptr;
  std::string password;
  int asked = 0;
  bool given = false;
};

void OnOfficeEvent(int type, const char* payload, void* data) {
  auto* state = static_cast<PasswordState*>(data);
  if (type != LOK_CALLBACK_DOCUMENT_PASSWORD && type != LOK_CALLBACK_DOCUMENT_PASSWORD_TO_MODIFY) return;
  ++state->asked;
  if (type == LOK_CALLBACK_DOCUMENT_PASSWORD && !state->password.empty() && !state->given) {
    state->given = true;
    state->office->setDocumentPassword(payload, state->password.c_str());
  } else {
    // No password, a second prompt (the one given was wrong), or a password to modify (we
    // never modify): cancel, which fails the load or opens read-only.
    state->office->setDocumentPassword(payload, nullptr);
  }
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Answer Failure(AnswerStatus status, std::string description) {
  Answer a;
  a.status = status;
  a.description = std::move(description);
  return a;
}

// Saves the document as flat ODF into the work folder, reads its part texts, removes the file.
bool PartTexts(lok::Document& doc, int docType, const fs::path& work, int maxParts, std::vector<std::string>& texts) {
  const char* format = docType == LOK_DOCTYPE_TEXT          ? "fodt"
                       : docType == LOK_DOCTYPE_SPREADSHEET ? "fods"
                       : docType == LOK_DOCTYPE_PRESENTATION ? "fodp"
                                                             : "fodg";
  const fs::path flat = work / (std::string("content.") + format);
  if (!doc.saveAs(FileUrl(flat.string()).c_str(), format)) return false;
  const std::string xml = ReadFile(flat);
  std::error_code ec;
  fs::remove(flat, ec);
  texts = quodeck::office::OdfPartTexts(xml, maxParts);
  return true;
}

// Saves a spreadsheet as flat ODF into the work folder, closes the document, reads its sheets'
// cells, removes the file. The file is read only once the document is closed: read while the
// office suite still has its document open, the next conversions measured tens of milliseconds
// slower each.
bool SheetCells(std::unique_ptr<lok::Document>& doc, const fs::path& work, int maxSheets,
                std::vector<quodeck::office::Sheet>& sheets) {
  const fs::path flat = work / "content.fods";
  const bool saved = doc->saveAs(FileUrl(flat.string()).c_str(), "fods");
  doc.reset();
  if (!saved) return false;
  const std::string xml = ReadFile(flat);
  std::error_code ec;
  fs::remove(flat, ec);
  sheets = quodeck::office::OdfSheets(xml, maxSheets);
  return true;
}

// Draws the current part (doc.setPart) into `file` as a PNG kSlideWidth wide, as high as its
// proportions make it (capped), through the office suite's own picture export of the current
// slide. That export draws the slide as a print or a PDF export does: an empty placeholder
// shows neither its prompt ("Click to add Text") nor its dashed outline, which paintTile, the
// editor's own paint, draws. Opaque ("Translucent" off), on the slide's background or white:
// the translucent default is drawn twice over to find its alpha, and costs a third more.
bool SaveSlidePicture(lok::Document& doc, const fs::path& file) {
  long w = 0, h = 0;
  doc.getDocumentSize(&w, &h);
  if (w <= 0 || h <= 0) return false;
  int height = static_cast<int>(static_cast<double>(h) * kSlideWidth / static_cast<double>(w));
  if (height < 1) height = 1;
  if (height > kMaxSlideHeight) height = kMaxSlideHeight;
  const std::string options = "{\"PixelWidth\":{\"type\":\"long\",\"value\":\"" + std::to_string(kSlideWidth) +
                              "\"},\"PixelHeight\":{\"type\":\"long\",\"value\":\"" + std::to_string(height) +
                              "\"},\"Translucent\":{\"type\":\"boolean\",\"value\":\"false\"}}";
  return doc.saveAs(FileUrl(file.string()).c_str(), "png", options.c_str());
}

bool RenderSlides(lok::Document& doc, const fs::path& work, int maxParts, std::vector<std::string>& pictures) {
  int parts = doc.getParts();
  if (maxParts > 0 && parts > maxParts) parts = maxParts;
  for (int i = 0; i < parts; ++i) {
    doc.setPart(i);
    const fs::path file = work / ("slide-" + std::to_string(i + 1) + ".png");
    if (!SaveSlidePicture(doc, file)) return false;
    pictures.push_back(file.string());
  }
  return true;
}

// HTML export of a text document. With a page limit the document goes
// through flat ODF first: cut after its last page there, loaded again, and that is exported
// (the HTML export itself knows nothing of pages).
bool SaveHtml(lok::Office& office, lok::Document& doc, int docType, const fs::path& work, int maxPages,
              const fs::path& html) {
  if (maxPages > 0) {
    const char* format = docType == LOK_DOCTYPE_TEXT ? "fodt" : "fods";
    const fs::path flat = work / (std::string("content.") + format);
    if (!doc.saveAs(FileUrl(flat.string()).c_str(), format)) return false;
    const std::string cut = quodeck::office::OdfCutAfter(ReadFile(flat), maxPages);
    std::error_code ec;
    fs::remove(flat, ec);
    if (!cut.empty()) {
      const fs::path cutFile = work / (std::string("cut.") + format);
      std::ofstream(cutFile, std::ios::binary | std::ios::trunc) << cut;
      std::unique_ptr<lok::Document> shorter(office.documentLoad(FileUrl(cutFile.string()).c_str(), "Language=en-US"));
      const bool saved = shorter && shorter->saveAs(FileUrl(html.string()).c_str(), "html");
      shorter.reset();
      fs::remove(cutFile, ec);
      return saved;
    }
  }
  return doc.saveAs(FileUrl(html.string()).c_str(), "html");
}

Answer Convert(lok::Office& office, PasswordState& passwords, const Request& request) {
  std::error_code ec;
  const fs::path work(request.workFolder);
  if (!work.is_absolute() || !fs::is_directory(work, ec)) return Failure(AnswerStatus::Failed, "The work folder is missing.");
  if (!fs::path(request.source).is_absolute() || !fs::is_regular_file(request.source, ec))
    return Failure(AnswerStatus::Damaged, "The document cannot be read.");
  // The office suite opens an empty file as a new empty document; there is nothing to show.
  if (fs::file_size(request.source, ec) == 0 || ec) return Failure(AnswerStatus::Damaged, "The document is empty.");

  passwords.password = request.password;
  passwords.asked = 0;
  passwords.given = false;
  std::unique_ptr<lok::Document> doc(office.documentLoad(FileUrl(request.source).c_str(), "Language=en-US"));
  if (!doc) {
    if (passwords.asked > 0 && request.password.empty())
      return Failure(AnswerStatus::PasswordRequired, "The document is protected by a password.");
    if (passwords.asked > 0) return Failure(AnswerStatus::WrongPassword, "The password is not correct.");
    return Failure(AnswerStatus::Damaged, "The document is damaged or not in a format that can be read.");
  }
  const int docType = doc->getDocumentType();
  Answer answer;
  answer.status = AnswerStatus::Ok;
  switch (docType) {
    case LOK_DOCTYPE_TEXT: answer.kind = AnswerKind::Text; break;
    case LOK_DOCTYPE_SPREADSHEET: answer.kind = AnswerKind::Spreadsheet; break;
    case LOK_DOCTYPE_PRESENTATION: answer.kind = AnswerKind::Presentation; break;
    case LOK_DOCTYPE_DRAWING: answer.kind = AnswerKind::Drawing; break;
    default: return Failure(AnswerStatus::Unsupported, "This kind of document cannot be shown.");
  }
  const bool slides = docType == LOK_DOCTYPE_PRESENTATION || docType == LOK_DOCTYPE_DRAWING;
  if (request.type == 1) {
    if (!PartTexts(*doc, docType, work, request.maxPages, answer.pageTexts))
      return Failure(AnswerStatus::Failed, "The document's text could not be read.");
  } else if (slides) {
    if (!PartTexts(*doc, docType, work, request.maxPages, answer.slideTexts) ||
        !RenderSlides(*doc, work, request.maxPages, answer.slidePictures))
      return Failure(AnswerStatus::Failed, "The slides could not be drawn.");
    answer.slideTexts.resize(answer.slidePictures.size());
  } else if (docType == LOK_DOCTYPE_SPREADSHEET) {
    // A table of each sheet's cells, made by the engine: no HTML of the export to sanitise.
    if (!SheetCells(doc, work, request.maxPages, answer.sheets))
      return Failure(AnswerStatus::Failed, "The workbook's cells could not be read.");
  } else {
    const fs::path html = work / "document.html";
    if (!SaveHtml(office, *doc, docType, work, request.maxPages, html))
      return Failure(AnswerStatus::Failed, "The document could not be converted.");
    answer.htmlFile = html.string();
    // Read once the document is closed (see SheetCells).
    doc.reset();
    answer.htmlPageStarts = quodeck::office::HtmlPageStarts(ReadFile(html));
  }
  return answer;
}

// One small document of each family the helper converts, as flat ODF.
struct WarmDocument {
  const char* flatName;   // written into the warm-up folder
  const char* package;    // the package format it is saved as and loaded again from
  const char* content;
};

constexpr const char kWarmHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
    " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\""
    " xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\""
    " xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\""
    " xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\""
    " office:version=\"1.2\" office:mimetype=\"application/vnd.oasis.opendocument.";

const WarmDocument kWarmDocuments[] = {
    {"warm.fodt", "docx", "text\"><office:body><office:text><text:p>warm</text:p></office:text></office:body></office:document>"},
    {"warm.fods", "xlsx",
     "spreadsheet\"><office:body><office:spreadsheet><table:table table:name=\"warm\"><table:table-row>"
     "<table:table-cell><text:p>warm</text:p></table:table-cell></table:table-row></table:table>"
     "</office:spreadsheet></office:body></office:document>"},
    {"warm.fodp", "pptx",
     "presentation\"><office:body><office:presentation><draw:page draw:name=\"warm\"><draw:frame svg:x=\"1cm\""
     " svg:y=\"1cm\" svg:width=\"10cm\" svg:height=\"2cm\"><draw:text-box><text:p>warm</text:p></draw:text-box>"
     "</draw:frame></draw:page></office:presentation></office:body></office:document>"},
};

// Before the first request: each family's module, its package import and export filters and
// the exports a conversion uses are loaded once, on a built-in document, so the first real
// document of each kind costs no more than the next (a fresh helper otherwise pays the loading
// of a whole module inside a user's view). Best effort: what fails here only stays cold.
// The test hook "spin": threads that burn processor time for ever. Several, so that the helper's
// processor time outgrows the wall-clock time it is given even on a machine that is busy.
constexpr int kSpinThreads = 4;

[[noreturn]] void Spin() {
  volatile unsigned long counter = 0;
  for (;;) counter = counter + 1;
}

void WarmUp(lok::Office& office, const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!fs::create_directories(folder, ec) || ec) return;
  std::vector<std::string> unused;
  for (const WarmDocument& warm : kWarmDocuments) {
    const fs::path flat = folder / warm.flatName;
    std::ofstream(flat, std::ios::binary | std::ios::trunc) << kWarmHead << warm.content;
    const fs::path package = folder / (std::string("warm.") + warm.package);
    {
      std::unique_ptr<lok::Document> doc(office.documentLoad(FileUrl(flat.string()).c_str(), "Language=en-US"));
      if (!doc || !doc->saveAs(FileUrl(package.string()).c_str(), warm.package)) continue;
    }
    std::unique_ptr<lok::Document> doc(office.documentLoad(FileUrl(package.string()).c_str(), "Language=en-US"));
    if (!doc) continue;
    const int docType = doc->getDocumentType();
    PartTexts(*doc, docType, folder, 1, unused);
    if (docType == LOK_DOCTYPE_PRESENTATION) {
      SaveSlidePicture(*doc, folder / "warm.png");
    } else if (docType == LOK_DOCTYPE_SPREADSHEET) {
      std::vector<quodeck::office::Sheet> sheets;
      SheetCells(doc, folder, 1, sheets);
    } else {
      doc->saveAs(FileUrl((folder / "warm.html").string()).c_str(), "html");
    }
  }
  fs::remove_all(folder, ec);
}

// Moves the channel off 0 and 1 and points those at /dev/null. Returns the channel's descriptor.
int TakeChannel() {
  const int channel = fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (channel < 0 || null < 0) return -1;
  dup2(null, 0);
  dup2(null, 1);
  close(null);
  return channel;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quodeck::office::protocol;
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: quodeck-office-helper <profile folder> [<office program folder>]\n");
    return 2;
  }
  const int channel = TakeChannel();
  if (channel < 0) return 2;
  // A slide's picture passes through blocks of a few MiB (the export's page, its bitmap, the
  // PNG's rows), allocated and freed slide by slide. With the allocator's defaults each is
  // mapped afresh and handed back when freed, and faulting its pages in again costs more than
  // drawing the slide; freed memory is kept for reuse instead, up to a bound (as isapi-host
  // does). The threshold holds a picture of the largest size (kSlideWidth by kMaxSlideHeight).
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  const std::string programFolder = argc > 2 ? argv[2] : quodeck::office::kDefaultOfficeProgramFolder;

  std::unique_ptr<lok::Office> office(lok::lok_cpp_init(programFolder.c_str(), FileUrl(argv[1]).c_str()));
  if (!office) {
    platform::process::WriteFrame(channel, EncodeAnswer(Failure(AnswerStatus::Failed, "The office suite could not be started.")));
    return 3;
  }
  PasswordState passwords;
  passwords.office = office.get();
  office->setOptionalFeatures(LOK_FEATURE_DOCUMENT_PASSWORD | LOK_FEATURE_DOCUMENT_PASSWORD_TO_MODIFY);
  office->registerCallback(OnOfficeEvent, &passwords);
  WarmUp(*office, fs::path(argv[1]) / "warm");

  Answer ready;
  ready.status = AnswerStatus::Ready;
  if (!platform::process::WriteFrame(channel, EncodeAnswer(ready))) return 4;

  std::string frame;
  while (platform::process::ReadFrame(channel, frame, kMaxRequestBytes)) {
    const std::optional<Request> request = ParseRequest(frame);
    Answer answer;
    if (!request) {
      answer = Failure(AnswerStatus::Failed, "The request was not understood.");
    } else if (request->hang) {
      for (;;) pause();  // the client's time limit ends this
    } else if (request->spin) {
      // A document that keeps the helper busy: every thread burns what processor it gets until
      // the client's time limit ends this.
      for (int i = 0; i < kSpinThreads - 1; ++i) std::thread(Spin).detach();
      Spin();
    } else {
      answer = Convert(*office, passwords, *request);
    }
    if (!platform::process::WriteFrame(channel, EncodeAnswer(answer))) return 4;
  }
  // End of input: the client is done with us. Leave without the office suite's shutdown (it can
  // take seconds and gains nothing; the profile is rewritten at the next start).
  std::_Exit(0);
}
