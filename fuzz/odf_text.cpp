// The flat-ODF reader of the office helper on any input: the helper reads back what the office
// suite saved of a hostile document, so that XML may nest or break anything. Texts asked with an
// amount are the first texts of the whole, and a cut document reads back without harm. Its
// sheets' cells stay within the helper protocol's bounds: an answer holding them parses back
// to the same cells.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "components/engines/office/HelperProtocol.h"
#include "components/engines/office/OdfText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> all = quodeck::office::OdfPartTexts(xml, 0);
  for (int maxParts = 1; maxParts <= 2; ++maxParts) {
    const std::vector<std::string> first = quodeck::office::OdfPartTexts(xml, maxParts);
    if (first.size() > static_cast<std::size_t>(maxParts)) std::abort();
    if (first.size() > all.size()) std::abort();
    for (std::size_t i = 0; i < first.size(); ++i)
      if (first[i] != all[i]) std::abort();
    const std::string cut = quodeck::office::OdfCutAfter(xml, maxParts);
    if (!cut.empty()) (void)quodeck::office::OdfPartTexts(cut, 0);
  }
  namespace office = quodeck::office;
  office::protocol::Answer answer;
  answer.status = office::protocol::AnswerStatus::Ok;
  answer.kind = office::protocol::AnswerKind::Spreadsheet;
  answer.sheets = office::OdfSheets(xml, 0);
  for (const office::Sheet& sheet : answer.sheets) {
    if (sheet.rows.size() > office::kMaxSheetRows) std::abort();
    for (const office::SheetRow& row : sheet.rows) {
      if (row.cells.size() > office::kMaxSheetColumns) std::abort();
      for (const office::SheetCell& cell : row.cells) {
        if (cell.text.size() > office::kMaxCellTextBytes) std::abort();
      }
    }
  }
  const auto back = office::protocol::ParseAnswer(office::protocol::EncodeAnswer(answer));
  if (!back) std::abort();
  for (std::size_t i = 0; i < answer.sheets.size(); ++i) {
    if (back->sheets[i].rows != answer.sheets[i].rows || back->sheets[i].name != answer.sheets[i].name) std::abort();
  }
  return 0;
}
