/*
 * Turns one source document into numbered pages on disk, and joins such pages back into one text
 * for printing. ConvertDocument first settles folder, names and title in a PagePlace, then goes
 * one of three ways: a fallback message, a picture with its page, or decoded text cut into blocks.
 * The three ways meet in WritePages, where a Written object owns the files until the first page is
 * in place. PrintDocument goes the other way and finds the further pages through the same
 * PageNames. Both directions read through ReadBounded, which checks file kind and size.
 */
#include "components/engines/text/TextConversion.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "abi/ConversionMarks.h"
#include "abi/IConversionEngine.h"
#include "components/engines/text/DocumentKind.h"
#include "components/engines/text/HtmlReader.h"
#include "components/engines/text/PageWriter.h"
#include "components/engines/text/TextDecode.h"
#include "platform/win32/Errors.h"
#include "platform/win32/FileOps.h"
#include "platform/win32/WholeFile.h"

namespace quodeck::textengine {

namespace {

namespace win32 = platform::win32;

constexpr unsigned kPageMode = 0600;
constexpr std::size_t kPageOverhead = 64 * 1024;  // a page's frame beside its escaped text

// Gives the number as a lasting failure. NotStored wraps its number with PassingEngineErrorHresult
// instead, so kNotWritten can reach a caller in either form.
Outcome Fail(std::uint32_t number, std::string description) {
  return Outcome{EngineErrorHresult(number), std::move(description)};
}


// Reads the regular file at `path`, at most `maxBytes` of it; `tooLarge` when there is more.
// ERROR_CANT_ACCESS_FILE for anything but a regular file (a link, a folder, a FIFO: checked
// before it is opened, so nothing blocks).
DWORD ReadBounded(const std::string& path, std::size_t maxBytes, std::string& bytes, bool& tooLarge) {
  bytes.clear();
  tooLarge = false;
  win32::EntryKind kind = win32::EntryKind::Other;
  if (const DWORD error = win32::EntryKindOf(path, kind); error != ERROR_SUCCESS) return error;
  if (kind != win32::EntryKind::File) return ERROR_CANT_ACCESS_FILE;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ERROR_ACCESS_DENIED;
  const std::size_t cap = maxBytes + 1;  // one byte more tells a file over the limit
  // Room for the file as it is now (and the byte that tells it grew), not a fixed megabyte: a
  // small document costs no megabyte of zeroed memory. A file that grows meanwhile is read on.
  std::error_code sizeError;
  const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
  // For a file of 1000 bytes and a limit of 4096 this is 1001, so one read takes the file and the
  // next finds its end without growing the buffer. For 5000 bytes it is 4097, which equals the
  // cap. Without a known size the start is 1 MiB, which the next line cuts to the cap.
  const std::size_t first = sizeError ? std::size_t{1} << 20 : static_cast<std::size_t>(std::min<std::uintmax_t>(size, cap - 1)) + 1;
  bytes.resize(std::min(cap, first));
  std::size_t have = 0;
  while (true) {
    // The buffer grows only when it is full, and a full buffer of cap bytes ends the loop: by then
    // the file is known to be over the limit. The size is at least 1 here, so doubling makes
    // progress.
    if (have == bytes.size()) {
      if (bytes.size() >= cap) break;
      bytes.resize(std::min(cap, bytes.size() * 2));
    }
    in.read(bytes.data() + have, static_cast<std::streamsize>(bytes.size() - have));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    have += got;
  }
  // Reaching the end of the file sets only the eof and fail bits, which are expected here. The bad
  // bit alone means a real read error.
  if (in.bad()) return ERROR_READ_FAULT;
  bytes.resize(have);
  if (have > maxBytes) {
    tooLarge = true;
    bytes.clear();
  }
  return ERROR_SUCCESS;
}

// Removes pages of an earlier conversion under the same names after the last page.
void RemoveStalePages(const std::string& folder, const PageNames& names, std::size_t count, std::size_t maxPages) {
  // Stops at the first number that has no regular file. After a conversion into 3 pages over an
  // earlier one of 5, pages 4 and 5 go and the missing page 6 ends the loop.
  for (std::size_t index = count + 1; index <= maxPages + 1; ++index) {
    const std::string path = Join(folder, names.FileName(index));
    win32::EntryKind kind = win32::EntryKind::Other;
    if (win32::EntryKindOf(path, kind) != ERROR_SUCCESS || kind != win32::EntryKind::File) break;
    win32::RemoveTree(path);
  }
}

}  // namespace

// The last part of a path ("/" or "\\" separated).
std::string BaseName(const std::string& path) {
  // A path that ends in a separator gives an empty name, which PlacePages refuses.
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // Only "/" counts here, unlike in BaseName, so a path with backslashes alone has no folder and
  // PlacePages refuses it.
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

Written::~Written() {
  // Without Keep, each early return of WritePages ends here and takes back the files written so
  // far. Files are deleted, not restored: a page of an earlier conversion that was replaced does
  // not come back.
  if (kept_) return;
  for (const std::string& path : paths_) win32::RemoveTree(path);
}

bool Written::Write(const std::string& path, std::string_view bytes) {
  // paths_ stays empty until a write succeeds, so the wait comes before the first file and is
  // repeated if that first write failed.
  if (paths_.empty()) AwaitFolderMark(FolderOf(path));
  if (const DWORD error = win32::ReplaceDerivedFileWhole(path, bytes, kPageMode); error != ERROR_SUCCESS) {
    error_ = error;
    return false;
  }
  // Recorded only after success, so the destructor does not touch a path this object failed to
  // write.
  paths_.push_back(path);
  return true;
}

Outcome NotStored(std::string what, DWORD error) {
  if (error == ERROR_DISK_FULL) what += " No space is left on the device.";
  return Outcome{PassingEngineErrorHresult(text_error::kNotWritten), std::move(what)};
}

void AwaitFolderMark(const std::string& folder) {
  // Nothing to wait for when there is no mark; any other refusal (a link planted under the
  // mark's name) holds no lock of the handler's either.
  win32::AwaitFileLetGo(Join(folder, kUnfinishedMarkName));
}

Outcome WritePages(const PagePlace& place, const std::vector<std::string>& pages, const std::vector<BesideFile>& files,
                   const EngineLimits& limits) {
  if (pages.empty()) return Fail(text_error::kNotWritten, "The converted pages could not be stored.");
  Written written;
  // Page numbers start at 1 and the vector at 0, hence index - 1. Three pages are written as 3, 2,
  // then the files, then 1; a single page skips this loop.
  for (std::size_t index = pages.size(); index >= 2; --index) {
    if (!written.Write(Join(place.folder, place.frame.names.FileName(index)), pages[index - 1])) {
      return NotStored("The converted pages could not be stored.", written.LastError());
    }
  }
  for (const BesideFile& file : files) {
    if (!written.Write(Join(place.folder, file.name), file.bytes)) {
      return NotStored("The picture could not be stored.", written.LastError());
    }
  }
  if (!written.Write(Join(place.folder, place.frame.names.FileName(1)), pages.front())) {
    return NotStored("The converted pages could not be stored.", written.LastError());
  }
  // Must come after the first page is stored and before the function returns, or the destructor
  // would delete the finished conversion. Old pages are removed only now, so a failed write does
  // not reach that step.
  written.Keep();
  RemoveStalePages(place.folder, place.frame.names, pages.size(), limits.maxPages);
  return Outcome{};
}

Outcome WriteBlockPages(const PagePlace& place, const Blocks& blocks, const std::vector<BesideFile>& files,
                        const EngineLimits& limits) {
  std::vector<Blocks> split;
  // The split is finished before anything is rendered, because each page is rendered with the
  // total number of pages as well as its own.
  if (!SplitIntoPages(blocks, limits.pageBytes, limits.maxPages, split)) {
    return Fail(text_error::kTooLarge,
                "The document needs more than " + std::to_string(limits.maxPages) + " pages to be shown.");
  }
  std::vector<std::string> pages;
  pages.reserve(split.size());
  for (std::size_t i = 0; i < split.size(); ++i) {
    pages.push_back(RenderPage(place.frame, split[i], i + 1, split.size()));
  }
  return WritePages(place, pages, files, limits);
}

Outcome PlacePages(const std::string& source, const std::string& output, const ConversionOptions& options,
                   PagePlace& place) {
  place.folder = FolderOf(output);
  const std::string pageName = BaseName(output);
  win32::EntryKind folderKind = win32::EntryKind::Other;
  if (place.folder.empty() || pageName.empty() || win32::EntryKindOf(place.folder, folderKind) != ERROR_SUCCESS ||
      folderKind != win32::EntryKind::Folder) {
    return Fail(text_error::kNotWritten, "The folder of the converted pages does not exist.");
  }
  PageFrame& frame = place.frame;
  const std::size_t dot = pageName.rfind('.');
  // "plan.v2.htm" gives the stem "plan.v2" and the extension ".htm". A name without a dot, or with
  // its only dot in front, such as ".htm", is all stem, so the stem is not left empty.
  frame.names.stem = dot == std::string::npos || dot == 0 ? pageName : pageName.substr(0, dot);
  frame.names.extension = dot == std::string::npos || dot == 0 ? std::string() : pageName.substr(dot);
  frame.background = options.background;
  frame.linkBase = LinkBase(options.showFileUrl);
  // A copy, since the options are const and the fallback page needs another engine number in its
  // head.
  ViewerPlace viewer = options.viewer;
  if (options.fallbackMessage) viewer.engineId = kEngineFallback;
  frame.viewer = MakeViewerHead(viewer);
  // The name may come with a folder in either style: "C:\docs\plan.txt" gives "plan.txt".
  // ConvertDocument also judges the document's kind by this name, not by the path of the source.
  place.documentName = BaseName(options.fileName.empty() ? source : options.fileName);
  frame.title = place.documentName;
  return Outcome{};
}

std::size_t SourceByteLimit(const ConversionOptions& options, const EngineLimits& limits) {
  std::size_t maxBytes = limits.maxInputBytes;
  // The option can only lower the limit: 100 gives 102400 bytes, while 40000 is above the default
  // of 32 MiB and changes nothing. Zero and negative values are ignored.
  if (options.sizeLimitKb > 0) maxBytes = std::min<std::size_t>(maxBytes, std::size_t(options.sizeLimitKb) * 1024);
  return maxBytes;
}

Outcome ReadSource(const std::string& path, std::size_t maxBytes, std::string& bytes) {
  bool tooLarge = false;
  if (const DWORD error = ReadBounded(path, maxBytes, bytes, tooLarge); error != ERROR_SUCCESS) {
    return Fail(text_error::kUnreadable, "The document could not be read.");
  }
  if (tooLarge) {
    return Fail(text_error::kTooLarge,
                "The document is larger than " + std::to_string(maxBytes / 1024) + " KB, the most that can be shown.");
  }
  return Outcome{};
}

Outcome ConvertDocument(const std::string& source, const std::string& output, const ConversionOptions& options,
                        const EngineLimits& limits) {
  PagePlace place;
  if (Outcome placed = PlacePages(source, output, options, place); FAILED(placed.hr)) return placed;
  PageFrame& frame = place.frame;
  const std::string& documentName = place.documentName;

  // Comes before ReadSource, so the fallback page can be made even when the source is missing or
  // too large.
  if (options.fallbackMessage) {
    const std::string message =
        options.fallbackMessage->empty() ? "This document cannot be shown." : *options.fallbackMessage;
    return WritePages(place, {RenderFallbackPage(frame, message, options.fallbackLink)}, {}, limits);
  }

  std::string bytes;
  if (Outcome read = ReadSource(source, SourceByteLimit(options, limits), bytes); FAILED(read.hr)) return read;

  const std::optional<DocumentKind> named = KindFromFileName(documentName);
  const std::optional<PictureType> picture = SniffPicture(bytes);
  // A file name of a known kind wins over the content. A picture's name needs picture bytes, or
  // the document counts as damaged; picture bytes under a name of another known kind go on as
  // text; only an unknown name lets the bytes decide.
  if (named == DocumentKind::Picture || (!named && picture)) {
    if (!picture) return Fail(text_error::kDamaged, "The picture is damaged or of an unknown format.");
    // The extension follows the type found in the bytes, not the document's name, so a picture
    // with the wrong extension is stored under the fitting one.
    const std::string pictureName = frame.names.stem + std::string(PictureExtension(*picture));
    std::vector<BesideFile> files;
    files.push_back(BesideFile{pictureName, std::move(bytes)});
    return WritePages(place, {RenderPicturePage(frame, pictureName, documentName)}, files, limits);
  }
  if (!named && LooksBinary(bytes)) {
    return Fail(text_error::kNotRecognised, "The document's format is not recognised.");
  }

  DecodedText text = DecodeText(bytes);
  // The decoded copy is all that is needed from here on. Clearing alone would keep the memory, so
  // the buffer is shrunk before blocks and pages are built.
  bytes.clear();
  bytes.shrink_to_fit();
  const bool html = named ? *named == DocumentKind::Html : LooksLikeHtml(text.utf8);
  if (html) {
    HtmlDocument document = ReadHtml(text.utf8);
    // frame refers into place, so the new title reaches the pages through WriteBlockPages.
    if (!document.title.empty()) frame.title = document.title;
    return WriteBlockPages(place, document.blocks, {}, limits);
  }
  Blocks blocks;
  if (!text.utf8.empty()) blocks.push_back(Block{BlockKind::Preformatted, 0, std::move(text.utf8)});
  return WriteBlockPages(place, blocks, {}, limits);
}

PrintOutcome PrintDocument(const ConversionOptions& options, const EngineLimits& limits) {
  PrintOutcome result;
  auto fail = [&result](std::string description) {
    result.hr = EngineErrorHresult(text_error::kNothingToPrint);
    result.description = std::move(description);
    return result;
  };
  if (options.printFolder.empty()) return fail("No converted document was named for printing.");
  std::vector<win32::FolderEntry> entries;
  if (win32::ListFolder(options.printFolder, entries) != ERROR_SUCCESS) {
    return fail("The converted document could not be read for printing.");
  }
  // The search below takes the first match, so sorting makes the choice independent of the order
  // in which the folder is listed.
  std::sort(entries.begin(), entries.end(),
            [](const win32::FolderEntry& a, const win32::FolderEntry& b) { return a.name < b.name; });
  // With the default 64 KiB of text per page this is 8 * 64 + 64 = 576 KiB, which leaves room for
  // text that grows when escaped.
  const std::size_t pageLimit = limits.pageBytes * 8 + kPageOverhead;
  std::size_t total = 0;
  auto readPage = [&](const std::string& name, PageParts& parts) {
    std::string bytes;
    bool tooLarge = false;
    if (ReadBounded(Join(options.printFolder, name), pageLimit, bytes, tooLarge) != ERROR_SUCCESS || tooLarge) {
      return false;
    }
    // Counts whole files, frames included, and also candidates the search reads and then passes
    // over.
    total += bytes.size();
    return ParsePage(bytes, parts);
  };

  PageParts first;
  PageNames names;
  for (const win32::FolderEntry& entry : entries) {
    const std::size_t dot = entry.name.rfind('.');
    // The extension test below is case-sensitive, so "page.HTM" is passed over.
    if (entry.kind != win32::EntryKind::File || dot == std::string::npos || dot == 0) continue;
    const std::string extension = entry.name.substr(dot);
    if (extension != ".htm" && extension != ".html") continue;
    PageParts parts;
    // A further page that sorts ahead of the first one parses with another index and is skipped.
    if (readPage(entry.name, parts) && parts.index == 1) {
      first = std::move(parts);
      names.stem = entry.name.substr(0, dot);
      names.extension = extension;
      break;
    }
  }
  if (first.index != 1) return fail("The folder holds no converted pages to print.");
  // The count comes from the page file itself, so it is bounded before it drives the loop.
  if (first.count > limits.maxPages) return fail("The converted document has too many pages to print.");
  result.head = first.head;
  result.body = first.content;
  for (std::size_t index = 2; index <= first.count; ++index) {
    PageParts parts;
    // The number and the total must both fit: if the first page says 3 pages, a page 2 that says 5
    // belongs to another conversion and ends the print.
    if (!readPage(names.FileName(index), parts) || parts.index != index || parts.count != first.count) {
      return fail("The converted pages are incomplete.");
    }
    if (total > limits.maxPrintBytes) return fail("The converted document is too large to print.");
    result.body += "<hr class=\"qd-page-break\">\n";
    result.body += parts.content;
  }
  return result;
}

}  // namespace quodeck::textengine
