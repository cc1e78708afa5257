#include "components/engines/general/OfficeLayout.h"

#include <algorithm>
#include <map>
#include <utility>

#include "abi/IConversionEngine.h"
#include "components/engines/general/SheetTables.h"
#include "components/engines/text/DocumentKind.h"
#include "components/engines/text/HtmlReader.h"
#include "components/engines/text/PageWriter.h"
#include "components/engines/text/TextDecode.h"
#include "components/engines/text/TextEngine.h"
#include "platform/win32/FileOps.h"

namespace quodeck::general {

namespace {

using textengine::Block;
using textengine::BlockKind;
using textengine::Blocks;
using textengine::EngineLimits;
using textengine::Outcome;
using textengine::PagePlace;

// The exported HTML may be larger than its document (markup around every cell), not unbounded.
constexpr std::size_t kMostHtmlBytes = std::size_t{64} << 20;

Outcome Fail(std::uint32_t number, std::string description) {
  return Outcome{EngineErrorHresult(number), std::move(description)};
}

Outcome TooManyPages(const EngineLimits& limits) {
  return Fail(textengine::text_error::kTooLarge,
              "The document needs more than " + std::to_string(limits.maxPages) + " pages to be shown.");
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The plain file name a reference stands for, or "" when it is anything else.
std::string PlainFileName(std::string_view reference) {
  std::string name;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    char c = reference[i];
    if (c == '%') {
      if (i + 2 >= reference.size()) return {};
      const int high = HexValue(reference[i + 1]);
      const int low = HexValue(reference[i + 2]);
      if (high < 0 || low < 0) return {};
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ':' || c == '%') return {};
    name += c;
  }
  if (name.empty() || name.front() == '.') return {};
  return name;
}

// The pictures of one output, copied under the engine's names.
class Pictures {
 public:
  Pictures(const std::string& workFolder, const std::string& stem, const PictureLimits& limits)
      : workFolder_(workFolder), stem_(stem), limits_(limits) {}

  // The engine's name for the picture `reference` stands for, or "" when it is left out.
  std::string Take(std::string_view reference) {
    const std::string name = PlainFileName(reference);
    if (name.empty()) return {};
    if (const auto seen = names_.find(name); seen != names_.end()) return seen->second;
    std::string& ours = names_[name];
    if (files_.size() >= limits_.maxPictures) return ours;
    const std::string path = workFolder_ + "/" + name;
    platform::win32::EntryKind kind = platform::win32::EntryKind::Other;
    if (platform::win32::EntryKindOf(path, kind) != ERROR_SUCCESS || kind != platform::win32::EntryKind::File) {
      return ours;
    }
    std::string bytes;
    if (FAILED(textengine::ReadSource(path, limits_.maxPictureBytes, bytes).hr)) return ours;
    const auto type = textengine::SniffPicture(bytes);
    if (!type) return ours;
    ours = stem_ + "_pic" + std::to_string(files_.size() + 1) + std::string(textengine::PictureExtension(*type));
    files_.push_back(textengine::BesideFile{ours, std::move(bytes)});
    return ours;
  }

  std::vector<textengine::BesideFile> TakeFiles() { return std::move(files_); }

 private:
  std::string workFolder_;
  std::string stem_;
  PictureLimits limits_;
  std::map<std::string, std::string> names_;  // reference's file name -> ours ("" when left out)
  std::vector<textengine::BesideFile> files_;
};

// Each line of clean text a paragraph.
Blocks Paragraphs(const std::string& text) {
  const std::string clean = textengine::DecodeText(text).utf8;
  Blocks blocks;
  std::size_t pos = 0;
  while (pos <= clean.size()) {
    std::size_t end = clean.find('\n', pos);
    if (end == std::string::npos) end = clean.size();
    std::string line = clean.substr(pos, end - pos);
    if (line.find_first_not_of(" \t") != std::string::npos) {
      blocks.push_back(Block{BlockKind::Paragraph, 0, std::move(line)});
    }
    pos = end + 1;
  }
  return blocks;
}

// Removes the pictures an earlier conversion left under the names after `kept` (the engine's
// own names only: <stem>_pic<n>.png/.jpg/.gif, counted on while one is found).
void RemoveStalePictures(const PagePlace& place, std::size_t kept, const PictureLimits& limits) {
  for (std::size_t n = kept + 1; n <= limits.maxPictures + 1; ++n) {
    bool found = false;
    for (const char* extension : {".png", ".jpg", ".gif"}) {
      const std::string path = place.folder + "/" + place.frame.names.stem + "_pic" + std::to_string(n) + extension;
      platform::win32::EntryKind kind = platform::win32::EntryKind::Other;
      if (platform::win32::EntryKindOf(path, kind) != ERROR_SUCCESS || kind != platform::win32::EntryKind::File) continue;
      platform::win32::RemoveTree(path);
      found = true;
    }
    if (!found) break;
  }
}

// Renders pages, each a list of blocks, and writes them with `files`.
Outcome WriteSplitPages(const PagePlace& place, const std::vector<Blocks>& pages,
                        const std::vector<textengine::BesideFile>& files, const EngineLimits& limits) {
  if (pages.size() > limits.maxPages) return TooManyPages(limits);
  std::vector<std::string> rendered;
  rendered.reserve(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    rendered.push_back(textengine::RenderPage(place.frame, pages[i], i + 1, pages.size()));
  }
  Outcome outcome = textengine::WritePages(place, rendered, files, limits);
  if (SUCCEEDED(outcome.hr)) RemoveStalePictures(place, files.size(), PictureLimits{});
  return outcome;
}

// Appends the pages `blocks` need, each office page starting a page of its own.
bool AppendPages(const Blocks& blocks, const EngineLimits& limits, std::vector<Blocks>& pages) {
  std::vector<Blocks> split;
  if (!textengine::SplitIntoPages(blocks, limits.pageBytes, limits.maxPages, split)) return false;
  if (split.size() > limits.maxPages - std::min(limits.maxPages, pages.size())) return false;
  for (Blocks& page : split) pages.push_back(std::move(page));
  return true;
}

// One page of a text document's rich view: its content, and whether it holds a table.
struct ContentPage {
  std::string content;
  bool tables = false;
};

// What a block costs a page, as SplitIntoPages counts it.
std::size_t BlockBytes(const Block& block) {
  return block.kind == BlockKind::Picture ? 1 : std::max<std::size_t>(block.text.size(), 1);
}

// Appends the pages of `run`, one of the document's own pages, starting a page of its own: its
// text as the text pages cut it, each table as the engine's table (SheetTables.h) where the page
// has room for its first rows, continued on the pages after it with its header rows repeated.
// False when more than the page limit would be needed.
bool AppendContentPages(const textengine::PageFrame& frame, const Blocks& run, const EngineLimits& limits,
                        std::vector<ContentPage>& pages) {
  const std::size_t pageBytes = std::max<std::size_t>(limits.pageBytes, 16);
  ContentPage current;
  Blocks text;  // the current page's text after its content so far
  std::size_t used = 0;
  const auto finishText = [&] {
    if (!text.empty()) current.content += textengine::RenderBlocks(frame, text);
    text.clear();
  };
  const auto nextPage = [&] {
    finishText();
    pages.push_back(std::move(current));
    current = ContentPage{};
    used = 0;
    return pages.size() < limits.maxPages;
  };
  for (std::size_t i = 0; i < run.size();) {
    if (run[i].kind != BlockKind::Table) {
      std::size_t end = i;
      while (end < run.size() && run[end].kind != BlockKind::Table) ++end;
      const Blocks part(run.begin() + static_cast<std::ptrdiff_t>(i), run.begin() + static_cast<std::ptrdiff_t>(end));
      std::vector<Blocks> split;
      if (!textengine::SplitIntoPages(part, pageBytes, limits.maxPages, split, used)) return false;
      for (std::size_t k = 0; k < split.size(); ++k) {
        if (k > 0 && !nextPage()) return false;
        for (Block& block : split[k]) {
          used += BlockBytes(block);
          text.push_back(std::move(block));
        }
      }
      i = end;
      continue;
    }
    TableLimits tables;
    tables.pageBytes = pageBytes;
    tables.firstPageBytes = pageBytes - std::min(used, pageBytes);
    std::vector<TablePage> tablePages = DocumentTablePages(run[i].table, tables);
    for (std::size_t k = 0; k < tablePages.size(); ++k) {
      if (k > 0 && !nextPage()) return false;
      if (tablePages[k].content.empty()) continue;
      finishText();
      current.content += tablePages[k].content;
      current.tables = true;
      used += tablePages[k].bytes;
    }
    ++i;
  }
  finishText();
  pages.push_back(std::move(current));
  return pages.size() <= limits.maxPages;
}

}  // namespace

SanitisedHtml SanitiseHtml(std::string_view html, const std::string& workFolder, const std::string& pictureStem,
                           const PictureLimits& limits, const std::vector<std::uint64_t>& pageStarts) {
  textengine::HtmlReadOptions options;
  options.keepPictures = true;
  // A document's tables on its pages within a sheet's limits (SheetTables.h).
  options.keepTables = true;
  options.maxTableRows = office::kMaxSheetRows;
  options.maxTableColumns = office::kMaxSheetColumns;
  options.maxCellBytes = office::kMaxCellTextBytes;
  Pictures pictures(workFolder, pictureStem, limits);
  SanitisedHtml out;
  const auto read = [&](std::string_view part) {
    const std::size_t first = out.blocks.size();
    textengine::HtmlDocument document = textengine::ReadHtml(textengine::DecodeText(part).utf8, options);
    // A list a page break cuts goes on with its numbers on the next page.
    options.lists = std::move(document.lists);
    out.blocks.reserve(first + document.blocks.size());
    for (Block& block : document.blocks) {
      if (block.kind == BlockKind::Picture) {
        std::string ours = pictures.Take(block.text);
        if (ours.empty()) continue;
        block.text = std::move(ours);
      }
      out.blocks.push_back(std::move(block));
    }
    if (first > 0 && out.blocks.size() > first && (out.pageStarts.empty() || out.pageStarts.back() < first)) {
      out.pageStarts.push_back(first);
    }
  };
  std::size_t from = 0;
  for (const std::uint64_t start : pageStarts) {
    if (start <= from || start >= html.size()) continue;
    read(html.substr(from, static_cast<std::size_t>(start) - from));
    from = static_cast<std::size_t>(start);
  }
  read(html.substr(from));
  out.files = pictures.TakeFiles();
  return out;
}

Outcome LayOutTexts(const PagePlace& place, const std::vector<std::string>& texts, const EngineLimits& limits) {
  std::vector<Blocks> pages;
  for (const std::string& text : texts) {
    if (!AppendPages(Paragraphs(text), limits, pages)) return TooManyPages(limits);
  }
  if (pages.empty()) pages.emplace_back();
  return WriteSplitPages(place, pages, {}, limits);
}

Outcome LayOutHtml(const PagePlace& place, const std::string& workFolder, const std::string& htmlFile,
                   const EngineLimits& limits, const std::vector<std::uint64_t>& pageStarts) {
  // Only a file directly in the work folder is read, named by its path or its plain name.
  std::string_view name = htmlFile;
  const std::string prefix = workFolder + "/";
  if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
  const std::string plain = PlainFileName(name);
  std::string html;
  if (plain.empty() || FAILED(textengine::ReadSource(prefix + plain, kMostHtmlBytes, html).hr)) {
    return Fail(textengine::text_error::kDamaged, "The converted document could not be read.");
  }
  SanitisedHtml sanitised = SanitiseHtml(html, workFolder, place.frame.names.stem, PictureLimits{}, pageStarts);
  html.clear();
  std::vector<ContentPage> pages;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= sanitised.pageStarts.size(); ++i) {
    const std::size_t end = i < sanitised.pageStarts.size() ? sanitised.pageStarts[i] : sanitised.blocks.size();
    const Blocks run(sanitised.blocks.begin() + static_cast<std::ptrdiff_t>(begin),
                     sanitised.blocks.begin() + static_cast<std::ptrdiff_t>(end));
    if (!run.empty() || pages.empty()) {
      if (!AppendContentPages(place.frame, run, limits, pages)) return TooManyPages(limits);
    }
    begin = end;
  }
  std::vector<std::string> rendered;
  rendered.reserve(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    rendered.push_back(textengine::RenderContentPage(place.frame, pages[i].content, i + 1, pages.size(),
                                                     pages[i].tables ? textengine::PageStyle::Tables
                                                                     : textengine::PageStyle::Text));
  }
  Outcome outcome = textengine::WritePages(place, rendered, sanitised.files, limits);
  if (SUCCEEDED(outcome.hr)) RemoveStalePictures(place, sanitised.files.size(), PictureLimits{});
  return outcome;
}

Outcome LayOutSheets(const PagePlace& place, const std::vector<office::Sheet>& sheets, const EngineLimits& limits) {
  TableLimits tables;
  tables.pageBytes = limits.pageBytes;
  std::vector<std::string> contents;
  for (const office::Sheet& sheet : sheets) {
    std::vector<std::string> own = SheetPageContents(sheet, tables);
    if (own.size() > limits.maxPages - std::min(limits.maxPages, contents.size())) return TooManyPages(limits);
    for (std::string& content : own) contents.push_back(std::move(content));
  }
  if (contents.empty()) contents.emplace_back();
  std::vector<std::string> rendered;
  rendered.reserve(contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    rendered.push_back(
        textengine::RenderContentPage(place.frame, contents[i], i + 1, contents.size(), textengine::PageStyle::Tables));
  }
  Outcome outcome = textengine::WritePages(place, rendered, {}, limits);
  if (SUCCEEDED(outcome.hr)) RemoveStalePictures(place, 0, PictureLimits{});
  return outcome;
}

Outcome LayOutSlides(const PagePlace& place, const std::string& workFolder, const std::vector<std::string>& pictures,
                     const std::vector<std::string>& texts, const EngineLimits& limits) {
  const std::size_t slides = std::max(pictures.size(), texts.size());
  if (slides > limits.maxPages) return TooManyPages(limits);
  Pictures copies(workFolder, place.frame.names.stem, PictureLimits{});
  std::vector<Blocks> pages;
  for (std::size_t i = 0; i < slides; ++i) {
    Blocks blocks;
    if (i < pictures.size()) {
      // The helper names its own files by path; only the name inside the work folder counts.
      std::string_view reference = pictures[i];
      const std::string prefix = workFolder + "/";
      if (reference.substr(0, prefix.size()) == prefix) reference.remove_prefix(prefix.size());
      std::string ours = copies.Take(reference);
      if (!ours.empty()) blocks.push_back(Block{BlockKind::Picture, 0, std::move(ours)});
    }
    if (i < texts.size()) {
      for (Block& block : Paragraphs(texts[i])) blocks.push_back(std::move(block));
    }
    if (!AppendPages(blocks, limits, pages)) return TooManyPages(limits);
  }
  if (pages.empty()) pages.emplace_back();
  return WriteSplitPages(place, pages, copies.TakeFiles(), limits);
}

}  // namespace quodeck::general
