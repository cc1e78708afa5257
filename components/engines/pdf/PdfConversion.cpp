#include "components/engines/pdf/PdfConversion.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "abi/IConversionEngine.h"
#include "common/PageEscape.h"
#include "common/TextHelpers.h"
#include "components/engines/pdf/HelperProtocol.h"
#include "components/engines/pdf/ProgressLimit.h"
#include "components/engines/text/Block.h"
#include "components/engines/text/PageWriter.h"
#include "components/engines/text/TextDecode.h"
#include "platform/process/ChildHelper.h"
#include "platform/win32/FileOps.h"
#include "platform/win32/ModulePath.h"
#include "platform/win32/WholeFile.h"

namespace quodeck::pdfengine {

namespace {

namespace win32 = platform::win32;
using platform::process::ChildHelper;
using textengine::BaseName;
using textengine::FolderOf;
using textengine::Join;
using textengine::Outcome;
using textengine::Written;

constexpr int kMaxPages = 500;
constexpr std::size_t kMaxPictureBytes = 64u << 20;
// The helper's address-space cap, shared by all its page workers: drawing pages at once takes
// no more of the machine's memory at worst than one helper drawing them one by one did.
constexpr std::uint64_t kHelperAddressSpace = 2ull << 30;
constexpr unsigned kCpuSecondsPerWorker = 120;

Outcome Fail(unsigned number, std::string description) {
  return Outcome{EngineErrorHresult(number), std::move(description)};
}

bool IsFolder(const std::string& path) {
  win32::EntryKind kind = win32::EntryKind::Other;
  return win32::EntryKindOf(path, kind) == ERROR_SUCCESS && kind == win32::EntryKind::Folder;
}

bool IsFile(const std::string& path) {
  win32::EntryKind kind = win32::EntryKind::Other;
  return win32::EntryKindOf(path, kind) == ERROR_SUCCESS && kind == win32::EntryKind::File;
}

// A private folder for the helper's pictures inside the output folder, removed with all it
// holds when the conversion ends (the helper has no business anywhere else).
class WorkFolder {
 public:
  explicit WorkFolder(const std::string& parent) {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
      const std::string candidate = Join(parent, ".qd-pdf-work-" + std::to_string(stamp) + "-" +
                                                     std::to_string(counter.fetch_add(1)));
      if (win32::MakeNewFolder(candidate) == ERROR_SUCCESS) path_ = candidate;
    }
  }
  ~WorkFolder() {
    if (!path_.empty()) win32::RemoveTree(path_);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads the regular file at `path` (never through a link), at most `maxBytes`.
bool ReadSmallFile(const std::string& path, std::size_t maxBytes, std::string& bytes) {
  if (!IsFile(path)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Room for the file as it is now and the byte that tells it grew; the bound's worth of zeroed
  // memory only for a file that has grown meanwhile.
  std::error_code sizeError;
  const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
  std::size_t got = 0;
  bytes.assign(sizeError || size >= maxBytes ? maxBytes + 1 : static_cast<std::size_t>(size) + 1, '\0');
  while (true) {
    in.read(bytes.data() + got, static_cast<std::streamsize>(bytes.size() - got));
    got += static_cast<std::size_t>(in.gcount());
    if (in.bad() || got < bytes.size() || bytes.size() > maxBytes) break;
    bytes.resize(maxBytes + 1);
  }
  if (in.bad() || got > maxBytes) return false;
  bytes.resize(got);
  return true;
}

// The picture's size from its PNG header; false when the bytes are no PNG.
bool PngSize(std::string_view bytes, unsigned& width, unsigned& height) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() < 33 || bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR") return false;
  auto be32 = [&bytes](std::size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 3]));
  };
  width = be32(16);
  height = be32(20);
  return width > 0 && height > 0 && width <= 20000 && height <= 20000;
}

// What one page worker may come to hold in the helper's address space besides the document's
// first copy: its thread's stack and allocation arena (reserved whole), the largest picture
// the helper draws (6 million pixels of 4 bytes) with its PNG and the renderer's buffers.
constexpr std::uint64_t kWorkerBaseBytes = 112ull << 20;
// ... and its copy of the document: poppler reads the file as it goes, keeping what it has
// parsed; a few times the file's size is ample for the documents seen (the cap stays the bound).
constexpr std::uint64_t kWorkerBytesPerSourceByte = 4;
constexpr int kMaxWorkersPerHelper = 8;

std::string Seconds(std::chrono::milliseconds limit) {
  const auto seconds = std::max<long long>(1, (limit.count() + 999) / 1000);
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// One run of the helper on `request`: every answer frame goes to `onPage` (false from it ends
// the run with the outcome it left in `stopped`), the end frame to `end`. The run is ended when
// it makes no progress (no page) for the job's time limit, and at the overall cap however it
// progresses (ProgressLimit.h).
Outcome RunHelper(const PdfJob& job, const HelperRequest& request, const std::string& workFolder,
                  const HelperHooks& hooks, const std::function<bool(const HelperAnswer&, Outcome&)>& onPage,
                  HelperAnswer& end) {
  if (job.helperProgram.empty() || job.helperProgram[0] != '/' || !IsFile(job.helperProgram)) {
    return Fail(pdf_error::kUnreadable, "The PDF converter is not installed.");
  }
  platform::process::ChildSpec spec;
  spec.program = job.helperProgram;
  if (hooks.hang) spec.arguments.push_back("--test-hang");
  if (hooks.spin) spec.arguments.push_back("--test-spin");
  if (hooks.dieAfterFirstPage) spec.arguments.push_back("--test-die");
  if (hooks.stallAfterFirstPage) spec.arguments.push_back("--test-stall");
  spec.environment = {"LANG=C.UTF-8"};
  spec.workingDirectory = workFolder;
  spec.limits.addressSpaceBytes = kHelperAddressSpace;
  // Processor time is counted for the whole helper: each page worker may use what one helper
  // working alone may.
  spec.limits.cpuSeconds = kCpuSecondsPerWorker * static_cast<unsigned>(std::max(1, request.workers));
  spec.limits.fileSizeBytes = 256ull << 20;
  spec.limits.openFiles = 256;
  ChildHelper helper;
  std::string error;
  if (!helper.Start(spec, error)) {
    return Outcome{PassingEngineErrorHresult(pdf_error::kServerBusy), "The PDF converter could not be started."};
  }

  using Clock = std::chrono::steady_clock;
  auto now = [&hooks] { return hooks.clock ? hooks.clock() : Clock::now(); };
  ProgressLimit limit(now(), job.timeLimit, ProgressLimit::OverallCap(job.timeLimit));
  // The moment the helper's channel gives up waiting, on the steady clock, when the limit's
  // clock reads `at` (the limit's deadline as such unless a test runs the limit on a clock of
  // its own).
  auto deadline = [&](Clock::time_point at) {
    if (!hooks.clock) return limit.Deadline();
    return Clock::now() + std::max<Clock::duration>(limit.Deadline() - at, Clock::duration::zero());
  };
  // The helper's processor time when it was given the document, and at its last page: a limit
  // it reaches having used less than half of the time it measured (from the request for the
  // overall cap, from the last page for the stall limit) was not spent on the document: the
  // helper was stopped, hung asleep, or found no processor free. Not the document's result.
  std::optional<std::chrono::milliseconds> processorAtSend, processorAtPage;
  auto starved = [&](const std::optional<std::chrono::milliseconds>& from, ProgressLimit::Duration measured) {
    const std::optional<std::chrono::milliseconds> atLimit = helper.ProcessorTime();
    return from && atLimit && *atLimit - *from < measured / 2;
  };
  auto broken = [&](ChildHelper::Status status) {
    helper.Kill();
    if (status == ChildHelper::Status::TimedOut) {
      const bool overall = limit.Expired(now()) == ProgressLimit::Why::Overall;
      Outcome ended = overall ? Fail(pdf_error::kHelperFailed, "The document took longer than " +
                                                                   Seconds(limit.Overall()) + " to convert and was stopped.")
                              : Fail(pdf_error::kHelperFailed, "The conversion of the document made no progress for " +
                                                                   Seconds(limit.Stall()) + " and was stopped.");
      if (overall ? starved(processorAtSend, limit.Overall()) : starved(processorAtPage, limit.Stall())) {
        ended.hr = PassingEngineErrorHresult(pdf_error::kServerBusy);
        ended.description += " The converter had little processor time meanwhile.";
      }
      return ended;
    }
    if (status == ChildHelper::Status::BadAnswer) {
      return Fail(pdf_error::kHelperFailed, "The PDF converter gave an answer that could not be used.");
    }
    // A helper that dies was ended from outside (killed, the server stopping, out of memory):
    // the next try may convert the same document, so the failure is a passing one.
    if (helper.EndedByStop()) {
      return Outcome{PassingEngineErrorHresult(pdf_error::kServerBusy),
                     "The conversion was ended because the server is stopping."};
    }
    const std::string how = helper.End();
    return Outcome{PassingEngineErrorHresult(pdf_error::kServerBusy),
                   "The PDF converter stopped unexpectedly" + (how.empty() ? std::string() : " (" + how + ")") + "."};
  };
  processorAtSend = helper.ProcessorTime();
  processorAtPage = processorAtSend;
  if (const auto status = helper.Send(EncodeRequest(request), deadline(now())); status != ChildHelper::Status::Ok) {
    return broken(status);
  }
  if (hooks.onRequestSent) hooks.onRequestSent(static_cast<int>(helper.Pid()));
  while (true) {
    std::string frame;
    // Checked before each wait too: answers that are always ready at once must not carry a run
    // past its limit.
    const Clock::time_point at = now();
    if (limit.Expired(at) != ProgressLimit::Why::None) return broken(ChildHelper::Status::TimedOut);
    const auto status = helper.Receive(frame, deadline(at), kMaxAnswerBytes);
    if (status != ChildHelper::Status::Ok) return broken(status);
    HelperAnswer answer;
    if (!DecodeAnswer(frame, answer)) return broken(ChildHelper::Status::BadAnswer);
    switch (answer.kind) {
      case HelperAnswer::Kind::Page: {
        limit.Progress(now());
        processorAtPage = helper.ProcessorTime();
        Outcome stopped;
        if (!onPage(answer, stopped)) {
          helper.Kill();
          return stopped;
        }
        break;
      }
      case HelperAnswer::Kind::End:
        end = std::move(answer);
        helper.Kill();  // it is ending anyway: reaped here, so nothing outlives the call
        return Outcome{};
      case HelperAnswer::Kind::Fail:
        helper.Kill();
        switch (answer.reason) {
          case HelperAnswer::Reason::PasswordRequired:
            return Fail(pdf_error::kPasswordRequired,
                        request.password.empty() ? "The document is protected by a password."
                                                 : "The password does not open the document.");
          case HelperAnswer::Reason::Damaged:
            return Fail(pdf_error::kDamaged, "The document is damaged or is not a PDF document.");
          case HelperAnswer::Reason::TooLarge:
            return Fail(pdf_error::kTooLarge, "The document has more than " + std::to_string(request.maxPages) +
                                                  " pages, the most that can be shown.");
          case HelperAnswer::Reason::OutOfMemory:
            return Fail(pdf_error::kTooLarge, "The document needs more memory than a conversion may use.");
          case HelperAnswer::Reason::Unreadable:
            return Fail(pdf_error::kUnreadable, "The document could not be read.");
          default:
            // Its own failure (a picture it could not store, a request it could not read): not
            // the document's, so a passing one.
            return Outcome{PassingEngineErrorHresult(pdf_error::kServerBusy), "The PDF converter failed."};
        }
    }
  }
}

// A page of type 2: the picture, the words laid over it where they stand (transparent, so they
// can be selected and found but the picture shows), and nothing else.
std::string PictureContent(const textengine::PageFrame& frame, const std::string& pictureName, unsigned width,
                           unsigned height, int page, const std::vector<LayerWord>& words) {
  // The box and the picture take their sizes from the pages' own style (PageWriter.cpp), so the
  // viewer's zoom and the print can size them.
  std::string content = "<div class=\"qd-pdf-page\">";
  content += "<img src=\"" + EscapeHTML(frame.linkBase + EncodeQueryValue(pictureName)) + "\" width=\"" +
             std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" alt=\"Page " +
             std::to_string(page) + "\">";
  char place[160];
  for (const LayerWord& word : words) {
    const std::string text = textengine::DecodeText(word.text).utf8;
    if (text.empty()) continue;
    // The font size follows the box's height as a share of the picture's height in pixels.
    const double fontPixels = std::max(1.0, word.h * static_cast<double>(height) / kLayerUnits * 0.9);
    std::snprintf(place, sizeof(place),
                  "<span style=\"position:absolute;left:%.2f%%;top:%.2f%%;width:%.2f%%;height:%.2f%%;"
                  "font-size:%.1fpx\">",
                  word.x / 100.0, word.y / 100.0, word.w / 100.0, word.h / 100.0, fontPixels);
    content += place;
    content += EscapeHTML(text);
    content += "</span>";
  }
  content += "</div>\n";
  return content;
}

// The helper's page workers for `job`: the test's choice, else one to read the text alone (a
// few milliseconds a page: a copy of the document for another worker costs more than it saves),
// and to draw the pages as many as this machine's processors and the source's size within the
// helper's address space allow.
int WorkersOf(const PdfJob& job, const HelperHooks& hooks, bool drawsPages) {
  if (hooks.workers > 0) return std::min(hooks.workers, kMaxWorkers);
  if (!drawsPages) return 1;
  std::error_code sizeError;
  const std::uintmax_t size = std::filesystem::file_size(job.source, sizeError);
  return HelperWorkers(std::thread::hardware_concurrency(), sizeError ? 0 : static_cast<std::uint64_t>(size),
                       kHelperAddressSpace);
}

struct ConvertedPage {
  int number = 0;
  std::string content;  // safe HTML: own tags, escaped text
};

}  // namespace

Outcome ConvertPdfWithHooks(const PdfJob& job, const HelperHooks& hooks) {
  const std::string folder = FolderOf(job.output);
  const std::string pageName = BaseName(job.output);
  if (folder.empty() || pageName.empty() || !IsFolder(folder)) {
    return Fail(pdf_error::kNotWritten, "The folder of the converted pages does not exist.");
  }
  if (!IsFile(job.source)) return Fail(pdf_error::kUnreadable, "The document could not be read.");
  if (job.type != 1 && job.type != 2) return Fail(pdf_error::kDamaged, "The conversion type is not known.");

  textengine::PageFrame frame;
  const std::size_t dot = pageName.rfind('.');
  frame.names.stem = dot == std::string::npos || dot == 0 ? pageName : pageName.substr(0, dot);
  frame.names.extension = dot == std::string::npos || dot == 0 ? std::string() : pageName.substr(dot);
  frame.background = job.background;
  frame.linkBase = textengine::LinkBase(job.showFileUrl);
  frame.viewer = textengine::MakeViewerHead(job.viewer);
  frame.title = job.title.empty() ? BaseName(job.source) : job.title;

  WorkFolder work(folder);
  if (work.path().empty()) return Fail(pdf_error::kNotWritten, "The converted pages could not be stored.");

  HelperRequest request;
  request.mode = HelperRequest::Mode::Convert;
  request.source = job.source;
  request.password = job.password;
  request.type = job.type;
  request.firstPage = std::max(1, job.firstPage);
  request.lastPage = std::max(0, job.lastPage);
  request.maxPages = kMaxPages;
  request.workers = WorkersOf(job, hooks, job.type == 2);

  Written written;
  std::vector<ConvertedPage> pages;
  int expected = request.firstPage;
  auto onPage = [&](const HelperAnswer& answer, Outcome& stopped) {
    // Pages come in order, each once, inside the range asked for.
    if (answer.page != expected || (request.lastPage != 0 && answer.page > request.lastPage) ||
        pages.size() >= static_cast<std::size_t>(kMaxPages)) {
      stopped = Fail(pdf_error::kHelperFailed, "The PDF converter gave an answer that could not be used.");
      return false;
    }
    ++expected;
    ConvertedPage page;
    page.number = answer.page;
    if (job.type == 1) {
      textengine::Blocks blocks;
      std::string text = textengine::DecodeText(answer.text).utf8;
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      if (!text.empty()) blocks.push_back({textengine::BlockKind::Preformatted, 0, std::move(text)});
      // RenderPage's content section: taken back out of a one-page rendering.
      textengine::PageParts parts;
      textengine::ParsePage(textengine::RenderPage(frame, blocks, 1, 1), parts);
      page.content = std::move(parts.content);
    } else {
      std::string bytes;
      unsigned width = 0, height = 0;
      if (answer.picture.empty() || !ReadSmallFile(Join(work.path(), answer.picture), kMaxPictureBytes, bytes) ||
          !PngSize(bytes, width, height)) {
        // Its picture is missing or unreadable: the helper's disk, not the document.
        stopped = Outcome{PassingEngineErrorHresult(pdf_error::kServerBusy),
                          "The PDF converter did not draw page " + std::to_string(answer.page) + "."};
        return false;
      }
      win32::RemoveTree(Join(work.path(), answer.picture));
      const std::string pictureName = frame.names.stem + "_p" + std::to_string(answer.page) + ".png";
      if (!written.Write(Join(folder, pictureName), bytes)) {
        stopped = textengine::NotStored("The picture of a page could not be stored.", written.LastError());
        return false;
      }
      page.content = PictureContent(frame, pictureName, width, height, answer.page, answer.words);
    }
    pages.push_back(std::move(page));
    return true;
  };
  HelperAnswer end;
  if (Outcome run = RunHelper(job, request, work.path(), hooks, onPage, end); FAILED(run.hr)) return run;

  // A partial conversion says where it stopped; a range past the end says the document's size.
  std::string note;
  if (pages.empty()) {
    note = "The document has " + std::to_string(end.pageCount) + (end.pageCount == 1 ? " page" : " pages") +
           "; none is in the range asked for.";
  } else if (pages.front().number > 1 || pages.back().number < end.pageCount) {
    note = "Pages " + std::to_string(pages.front().number) + " to " + std::to_string(pages.back().number) + " of " +
           std::to_string(end.pageCount) + " are shown.";
  }
  if (pages.empty()) pages.push_back(ConvertedPage{});
  if (!note.empty()) pages.back().content += "<p class=\"qd-pdf-note\">" + EscapeHTML(note) + "</p>\n";

  const std::size_t count = pages.size();
  auto store = [&](std::size_t index) {
    return written.Write(Join(folder, frame.names.FileName(index)),
                         textengine::RenderContentPage(frame, pages[index - 1].content, index, count));
  };
  for (std::size_t index = count; index >= 2; --index) {
    if (!store(index)) return textengine::NotStored("The converted pages could not be stored.", written.LastError());
  }
  if (!store(1)) return textengine::NotStored("The converted pages could not be stored.", written.LastError());
  written.Keep();
  // Pages of an earlier conversion under the same names after the last page, and its pictures
  // of pages this conversion did not draw.
  for (std::size_t index = count + 1; index <= static_cast<std::size_t>(kMaxPages) + 1; ++index) {
    const std::string stale = Join(folder, frame.names.FileName(index));
    if (!IsFile(stale)) break;
    win32::RemoveTree(stale);
  }
  std::vector<win32::FolderEntry> entries;
  if (win32::ListFolder(folder, entries) == ERROR_SUCCESS) {
    const std::string prefix = frame.names.stem + "_p";
    for (const win32::FolderEntry& entry : entries) {
      const std::string& name = entry.name;
      if (entry.kind != win32::EntryKind::File || name.size() <= prefix.size() + 4 || name.rfind(prefix, 0) != 0 ||
          name.compare(name.size() - 4, 4, ".png") != 0) {
        continue;
      }
      const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
      if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const bool drawn = job.type == 2 && std::any_of(pages.begin(), pages.end(), [&](const ConvertedPage& page) {
                           return page.number > 0 && std::to_string(page.number) == digits;
                         });
      if (!drawn) win32::RemoveTree(Join(folder, name));
    }
  }
  return Outcome{};
}

textengine::Outcome ConvertPdf(const PdfJob& job) { return ConvertPdfWithHooks(job, HelperHooks{}); }

int HelperWorkers(unsigned processors, std::uint64_t sourceBytes, std::uint64_t addressSpaceBytes) {
  const std::uint64_t perWorker = kWorkerBaseBytes + std::min<std::uint64_t>(sourceBytes, UINT64_MAX / 8) *
                                                         kWorkerBytesPerSourceByte;
  const std::uint64_t room = addressSpaceBytes / 2;  // the other half: the first copy, libraries, fonts
  const std::uint64_t byMemory = std::max<std::uint64_t>(1, room / perWorker);
  const std::uint64_t byProcessors = std::max(1u, processors);
  return static_cast<int>(std::min<std::uint64_t>({byMemory, byProcessors, kMaxWorkersPerHelper}));
}

std::string PdfHelperBesideThisModule() {
  std::string module;
  if (!win32::ModuleOfAddress(reinterpret_cast<const void*>(&PdfHelperBesideThisModule), module)) return {};
  const std::size_t slash = module.rfind('/');
  if (slash == std::string::npos || module.empty() || module[0] != '/') return {};
  return module.substr(0, slash + 1) + "quodeck-pdf-helper";
}

ScanOutcome ScanPdf(const PdfJob& job, const HelperHooks& hooks) {
  ScanOutcome scan;
  if (!IsFile(job.source)) {
    scan.outcome = Fail(pdf_error::kUnreadable, "The document could not be read.");
    return scan;
  }
  HelperRequest request;
  request.mode = HelperRequest::Mode::Scan;
  request.source = job.source;
  request.password = job.password;
  request.maxPages = kMaxPages;
  request.workers = WorkersOf(job, hooks, false);
  // The scan writes nothing; the helper's working folder is the root, where it cannot write.
  auto onPage = [](const HelperAnswer&, Outcome& stopped) {
    stopped = Fail(pdf_error::kHelperFailed, "The PDF converter gave an answer that could not be used.");
    return false;
  };
  HelperAnswer end;
  scan.outcome = RunHelper(job, request, "/", hooks, onPage, end);
  scan.pageCount = end.pageCount;
  scan.textlessPages = end.textlessPages;
  return scan;
}

std::string ScanResultText(const ScanOutcome& scan) {
  std::string message;
  if (FAILED(scan.outcome.hr)) {
    message = scan.outcome.description;
  } else {
    message = std::to_string(scan.pageCount) + (scan.pageCount == 1 ? " page" : " pages") + ", " +
              std::to_string(scan.textlessPages) + " without text";
  }
  std::string text = "<DATA>";
  text += "\r\n<ERROR>" + std::to_string(static_cast<long>(scan.outcome.hr)) + "</ERROR>";
  text += "\r\n<MESSAGE>" + EscapeHTML(message) + "</MESSAGE>";
  text += "\r\n<SCANNED>" + std::string(scan.textlessPages > 0 ? "1" : "0") + "</SCANNED>";
  text += "\r\n<COMMENTS_AND_STICKY>2</COMMENTS_AND_STICKY>";
  text += "\r\n</DATA>";
  return text;
}

}  // namespace quodeck::pdfengine
