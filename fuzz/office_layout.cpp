// The general engine's reading of the office helper's HTML: the markup and the pictures beside
// it in the work folder are as hostile as the document they came from. The first two fields are
// the bytes of two pictures the HTML may name ("a.png", "b%2Egif" ...), the rest is the HTML.
// Whatever it names, a kept picture is a PNG, JPEG or GIF of at most the limit, copied under the
// engine's own name; a Picture block names only such a copy; a file reached through a link or
// a folder never becomes a picture. A table is a block of rows within a sheet's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "components/engines/general/OfficeLayout.h"
#include "components/engines/office/SheetModel.h"
#include "components/engines/text/DocumentKind.h"
#include "fuzz/support/FuzzInput.h"

namespace {

namespace general = quodeck::general;
namespace textengine = quodeck::textengine;

// A picture only a link in the work folder reaches: it must never be copied.
const std::string kLinkedPicture = std::string("\x89PNG\r\n\x1a\n", 8) + "behind-a-link";

const std::string& WorkFolder() {
  static const std::string folder = [] {
    const std::string outside = quodeck::fuzz::WriteInput("outside/secret.png", kLinkedPicture);
    const std::string marker = quodeck::fuzz::WriteInput("work/.made", "");
    const std::filesystem::path work = std::filesystem::path(marker).parent_path();
    std::error_code ec;
    std::filesystem::create_symlink(outside, work / "link.png", ec);
    std::filesystem::create_directories(work / "folder.png", ec);
    quodeck::fuzz::WriteInput("work/c.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + "jfif");
    return work.string();
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& work = WorkFolder();
  quodeck::fuzz::Fields fields(data, size);
  // A picture is written again only when its bytes changed: most inputs change only the HTML.
  static std::string written[2] = {std::string(1, '\1'), std::string(1, '\1')};
  const char* files[2] = {"work/a.png", "work/b.gif"};
  for (int i = 0; i < 2; ++i) {
    std::string bytes = fields.Next();
    if (bytes == written[i]) continue;
    quodeck::fuzz::WriteInput(files[i], bytes);
    written[i] = std::move(bytes);
  }
  const std::string html(fields.Rest());

  general::PictureLimits limits;
  limits.maxPictureBytes = 64;
  limits.maxPictures = 2;
  const general::SanitisedHtml out = general::SanitiseHtml(html, work, "doc", limits);

  if (out.files.size() > limits.maxPictures) std::abort();
  std::set<std::string> names;
  for (std::size_t i = 0; i < out.files.size(); ++i) {
    const textengine::BesideFile& file = out.files[i];
    const auto type = textengine::SniffPicture(file.bytes);
    if (!type || file.bytes.size() > limits.maxPictureBytes || file.bytes == kLinkedPicture) std::abort();
    if (file.name != "doc_pic" + std::to_string(i + 1) + std::string(textengine::PictureExtension(*type))) std::abort();
    names.insert(file.name);
  }
  for (const textengine::Block& block : out.blocks) {
    if (block.kind == textengine::BlockKind::Picture && names.count(block.text) == 0) std::abort();
    // A table within a sheet's bounds (its pages: fuzz_sheet_tables); nothing else holds rows.
    if (block.kind != textengine::BlockKind::Table && !block.table.rows.empty()) std::abort();
    if (block.kind == textengine::BlockKind::Table &&
        (!block.text.empty() || block.table.rows.empty() || block.table.rows.size() > quodeck::office::kMaxSheetRows)) {
      std::abort();
    }
    for (const textengine::TableRow& row : block.table.rows) {
      if (row.cells.size() > quodeck::office::kMaxSheetColumns) std::abort();
      for (const textengine::TableCell& cell : row.cells) {
        if (cell.text.size() > quodeck::office::kMaxCellTextBytes || cell.colspan < 1 ||
            cell.colspan > quodeck::office::kMaxSheetColumns || cell.rowspan < 1 ||
            cell.rowspan > quodeck::office::kMaxSheetRows || cell.text.find_first_of("\r\x01\x04\x05\x7F") != std::string::npos) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
