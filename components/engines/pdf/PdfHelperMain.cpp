// quodeck-pdf-helper: reads one PDF for the PDF engine and answers over its framed channel
// (fd 0 and 1, HelperProtocol.h). Started per conversion by the engine, in its own process
// group under limits; it writes nothing but page pictures, and those only into its working
// folder (the engine's private work folder), as page-<n>.png.
//
// The pages are worked on by as many threads as the request's `workers` (the engine bounds them
// by the machine's processors and the memory this helper may use), each through its own copy
// of the document; their answers still go out one by one in page order, and the failure of a
// page ends the run after the pages before it, as it would one page after the other.
//
// What leaves this program is only text and pictures: poppler reads the page contents; the
// document's actions, scripts, links, forms and embedded files are never looked at, so none of
// them can reach a page.
//
// Arguments (the engine passes none in production):
//   --test-hang   read the request, then never answer (tests of the time limit)
//   --test-spin   read the request, then never answer, busy in four threads (tests of a
//                 document that keeps the helper working past the time limit)
//   --test-die    exit at once (status 70) after the first page's answer (tests of a helper that dies
//                 in the middle of a conversion)
//   --test-stall  after the first page's answer, never answer again (tests of a conversion that
//                 stops making progress)
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <poppler-rectangle.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "components/engines/pdf/HelperProtocol.h"
#include "components/engines/pdf/PagePicture.h"
#include "components/engines/pdf/PageSequencer.h"
#include "platform/process/FramedChannel.h"

namespace {

using quodeck::pdfengine::HelperAnswer;
using quodeck::pdfengine::HelperRequest;
using quodeck::pdfengine::LayerWord;
using quodeck::pdfengine::PageSequencer;
using quodeck::pdfengine::PixelRows;

constexpr int kIn = 0;
constexpr int kOut = 1;
constexpr double kDpi = 96.0;
constexpr double kMaxSidePixels = 2400.0;    // a poster-sized page is scaled down to this
constexpr double kMaxAreaPixels = 6.0e6;

void Silent(const std::string&, void*) {}

bool Send(const HelperAnswer& answer) { return platform::process::WriteFrame(kOut, EncodeAnswer(answer)); }

int Fail(HelperAnswer::Reason reason, std::string message) {
  HelperAnswer answer;
  answer.kind = HelperAnswer::Kind::Fail;
  answer.reason = reason;
  answer.message = std::move(message);
  Send(answer);
  return 0;
}

std::string Utf8(const poppler::ustring& text) {
  const poppler::byte_array bytes = text.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

int Clamp(double value) {
  if (!(value >= 0)) return 0;  // NaN too
  return static_cast<int>(std::min<double>(value, quodeck::pdfengine::kLayerUnits));
}

// The page's words, placed in 1/10000 of the page (as it is shown: rotation applied).
std::vector<LayerWord> Words(const poppler::page& page, double width, double height) {
  std::vector<LayerWord> words;
  if (!(width > 0) || !(height > 0)) return words;
  for (const poppler::text_box& box : page.text_list()) {
    if (words.size() >= quodeck::pdfengine::kMaxWordsPerPage) break;
    std::string text = Utf8(box.text());
    if (text.empty() || text.size() > 1024) continue;
    const poppler::rectf r = box.bbox();
    LayerWord word;
    word.x = Clamp(r.x() / width * quodeck::pdfengine::kLayerUnits);
    word.y = Clamp(r.y() / height * quodeck::pdfengine::kLayerUnits);
    word.w = std::min(Clamp(r.width() / width * quodeck::pdfengine::kLayerUnits), quodeck::pdfengine::kLayerUnits - word.x);
    word.h = std::min(Clamp(r.height() / height * quodeck::pdfengine::kLayerUnits), quodeck::pdfengine::kLayerUnits - word.y);
    word.text = std::move(text);
    words.push_back(std::move(word));
  }
  return words;
}

// What Render made of a page.
enum class Rendered { Ok, NotDrawn, NotStored };

// Renders `page` into page-<n>.png of the working folder: NotDrawn when the page cannot be
// drawn (the document's doing), NotStored when its picture cannot be written (the disk's).
Rendered Render(const poppler::page& page, int number, double width, double height, std::string& name) {
  double dpi = kDpi;
  const double side = std::max(width, height) * dpi / 72.0;
  if (side > kMaxSidePixels) dpi *= kMaxSidePixels / side;
  const double area = width * height * (dpi / 72.0) * (dpi / 72.0);
  if (area > kMaxAreaPixels) dpi *= std::sqrt(kMaxAreaPixels / area);
  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_image_format(poppler::image::format_argb32);
  const poppler::image image = renderer.render_page(&page, dpi, dpi);
  if (!image.is_valid() || image.format() != poppler::image::format_argb32) return Rendered::NotDrawn;
  PixelRows rows;
  rows.data = reinterpret_cast<const unsigned char*>(image.const_data());
  rows.width = image.width();
  rows.height = image.height();
  rows.stride = image.bytes_per_row() > 0 ? static_cast<std::size_t>(image.bytes_per_row()) : 0;
  const std::string png = EncodePng(rows);
  if (png.empty()) return Rendered::NotDrawn;
  name = "page-" + std::to_string(number) + ".png";
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (file == nullptr) return Rendered::NotStored;
  const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  return std::fclose(file) == 0 && written ? Rendered::Ok : Rendered::NotStored;
}

// Displays page `number` of `document` at one dot per inch and forgets it: what poppler sets up
// once per process on a page's first display is then set up by this thread alone. Never throws.
void WarmUpDisplay(const poppler::document& document, int number) noexcept {
  try {
    std::unique_ptr<poppler::page> page(document.create_page(number - 1));
    if (!page) return;
    poppler::page_renderer renderer;
    renderer.render_page(page.get(), 1.0, 1.0);
  } catch (...) {
  }
}

// What a worker made of one page: its answer (a page, or the failure that ends the run) and
// whether the page holds no text at all.
struct PageResult {
  HelperAnswer answer;
  bool textless = false;
};

PageResult Failed(HelperAnswer::Reason reason, std::string message) {
  PageResult result;
  result.answer.kind = HelperAnswer::Kind::Fail;
  result.answer.reason = reason;
  result.answer.message = std::move(message);
  return result;
}

// Page `number` of `document` as the request asks. Never throws: running out of memory on a page
// is that page's failure.
PageResult WorkOnPage(const poppler::document& document, const HelperRequest& request, int number) noexcept {
  try {
    std::unique_ptr<poppler::page> page(document.create_page(number - 1));
    if (!page) return Failed(HelperAnswer::Reason::Damaged, "page " + std::to_string(number) + " cannot be read");
    PageResult result;
    HelperAnswer& answer = result.answer;
    answer.kind = HelperAnswer::Kind::Page;
    answer.page = number;
    answer.text = Utf8(page->text());
    if (answer.text.size() > quodeck::pdfengine::kMaxPageTextBytes) answer.text.resize(quodeck::pdfengine::kMaxPageTextBytes);
    result.textless = answer.text.find_first_not_of(" \t\r\n\f") == std::string::npos;
    if (request.mode == HelperRequest::Mode::Scan) {
      answer.text.clear();
      return result;
    }
    if (request.type == 2) {
      const poppler::rectf box = page->page_rect(poppler::crop_box);
      double width = box.width(), height = box.height();
      const int rotation = page->orientation();
      if (rotation == poppler::page::landscape || rotation == poppler::page::seascape) std::swap(width, height);
      const Rendered rendered = Render(*page, number, width, height, answer.picture);
      if (rendered == Rendered::NotDrawn) {
        return Failed(HelperAnswer::Reason::Damaged, "page " + std::to_string(number) + " cannot be drawn");
      }
      if (rendered == Rendered::NotStored) {
        return Failed(HelperAnswer::Reason::Internal, "the picture of page " + std::to_string(number) + " cannot be stored");
      }
      answer.words = Words(*page, width, height);
    }
    return result;
  } catch (const std::bad_alloc&) {
    return Failed(HelperAnswer::Reason::OutOfMemory, "out of memory on page " + std::to_string(number));
  } catch (...) {
    return Failed(HelperAnswer::Reason::Internal, "unexpected failure on page " + std::to_string(number));
  }
}

std::unique_ptr<poppler::document> Open(const HelperRequest& request) {
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(request.source));
  // The one password may be the user's or the owner's; either opens the document.
  if (document && document->is_locked() && !request.password.empty()) {
    document->unlock(request.password, request.password);
  }
  return document;
}

enum class AfterFirstPage { GoOn, Die, Stall };

int Run(const HelperRequest& request, AfterFirstPage after) {
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(request.source));
  if (!document) {
    if (std::FILE* file = std::fopen(request.source.c_str(), "rb")) {
      std::fclose(file);
      return Fail(HelperAnswer::Reason::Damaged, "poppler could not open the document");
    }
    return Fail(HelperAnswer::Reason::Unreadable, std::string("cannot open the source: ") + std::strerror(errno));
  }
  if (document->is_locked()) {
    // The one password may be the user's or the owner's; either opens the document.
    if (request.password.empty() || document->unlock(request.password, request.password)) {
      return Fail(HelperAnswer::Reason::PasswordRequired, "the document is encrypted");
    }
  }
  const int count = document->pages();
  // A document without a page has lost its page tree: nothing of it can be shown.
  if (count <= 0 || count > quodeck::pdfengine::kMaxPageCount) {
    return Fail(HelperAnswer::Reason::Damaged, "implausible page count " + std::to_string(count));
  }
  int first = request.firstPage;
  int last = request.lastPage == 0 ? count : std::min(request.lastPage, count);
  if (request.mode == HelperRequest::Mode::Scan) {
    first = 1;
    last = std::min(count, request.maxPages);
  } else if (first <= last && last - first + 1 > request.maxPages) {
    return Fail(HelperAnswer::Reason::TooLarge, "too many pages: " + std::to_string(count));
  }

  // Each worker reads the pages through a document of its own (poppler's objects of one document
  // are not to be used by two threads at once); all are opened here, before any worker starts.
  // A copy that does not open leaves fewer workers, never a failure.
  const int wanted = first <= last ? std::clamp(request.workers, 1, last - first + 1) : 0;
  std::vector<std::unique_ptr<poppler::document>> documents;
  if (wanted > 0) documents.push_back(std::move(document));
  while (static_cast<int>(documents.size()) < wanted) {
    std::unique_ptr<poppler::document> copy = Open(request);
    if (!copy || copy->is_locked() || copy->pages() != count) break;
    documents.push_back(std::move(copy));
  }
  // Poppler sets up its process-wide colour profiles the first time any page is displayed,
  // without a lock: two workers doing that at once free one profile twice. So one page is
  // displayed here first, at one dot per inch (next to no cost), before a second thread exists.
  if (documents.size() > 1) WarmUpDisplay(*documents.front(), first);
  PageSequencer<PageResult> pages(first, last, 2 * static_cast<int>(documents.size()));
  std::vector<std::jthread> workers;
  // Declared after the workers, so it goes first: however this returns, no worker is left
  // waiting for room while they are joined.
  struct StopAtEnd {
    PageSequencer<PageResult>& pages;
    ~StopAtEnd() { pages.Stop(); }
  } stopAtEnd{pages};
  for (const auto& each : documents) {
    const poppler::document* mine = each.get();
    try {
      workers.emplace_back([&pages, &request, mine] {
        int number = 0;
        while (pages.NextPage(number)) pages.Put(number, WorkOnPage(*mine, request, number));
      });
    } catch (const std::system_error&) {
      if (workers.empty()) throw;
      break;  // the workers that started do the work
    }
  }

  int textless = 0;
  int number = 0;
  PageResult result;
  while (pages.Take(number, result)) {
    if (result.answer.kind == HelperAnswer::Kind::Fail) {
      pages.Stop();
      return Send(result.answer) ? 0 : 1;
    }
    if (result.textless) ++textless;
    if (request.mode == HelperRequest::Mode::Scan) continue;
    if (!Send(result.answer)) return 1;
    if (after == AfterFirstPage::Die) std::_Exit(70);
    if (after == AfterFirstPage::Stall) {
      while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  HelperAnswer end;
  end.kind = HelperAnswer::Kind::End;
  end.pageCount = count;
  end.textlessPages = textless;
  return Send(end) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool hang = false;
  bool spin = false;
  AfterFirstPage after = AfterFirstPage::GoOn;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--test-hang") {
      hang = true;
    } else if (argument == "--test-spin") {
      spin = true;
    } else if (argument == "--test-die") {
      after = AfterFirstPage::Die;
    } else if (argument == "--test-stall") {
      after = AfterFirstPage::Stall;
    } else {
      return 2;
    }
  }
  poppler::set_debug_error_function(Silent, nullptr);
  std::string frame;
  if (!platform::process::ReadFrame(kIn, frame, quodeck::pdfengine::kMaxRequestBytes)) return 2;
  HelperRequest request;
  if (!DecodeRequest(frame, request)) return Fail(HelperAnswer::Reason::Internal, "malformed request");
  if (hang) {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (spin) {
    // Several threads, so that the helper's processor time outgrows the wall-clock time even on
    // a busy machine.
    auto burn = [] {
      volatile unsigned long counter = 0;
      for (;;) counter = counter + 1;
    };
    for (int i = 0; i < 3; ++i) std::thread(burn).detach();
    burn();
  }
  try {
    return Run(request, after);
  } catch (const std::bad_alloc&) {
    return Fail(HelperAnswer::Reason::OutOfMemory, "out of memory");
  } catch (...) {
    return Fail(HelperAnswer::Reason::Internal, "unexpected failure");
  }
}
