// The handler's document summary: the input is read as a compound file and its two summary
// sets turned into texts (dates, code-page conversions of untrusted bytes); the first two bytes
// also choose a code page for converting the rest directly. Nothing crashes; every item read
// has a key of the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "handler/CSummaryInfo.h"
#include "platform/storage/CompoundFile.h"

using quodeck::handler::CSummaryInfo;
using quodeck::handler::SummaryItem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size >= 2) {
    const std::uint32_t codePages[] = {1200, 1201, 65001, 932, 936, 949, 950, 1252, 50220, 54936, 28592, 4242};
    const std::uint32_t codePage = codePages[(data[0] | (data[1] << 8)) % std::size(codePages)];
    CSummaryInfo::ToWideText(input.substr(2), codePage);
  }

  std::unique_ptr<platform::storage::CompoundFile> file;
  if (FAILED(platform::storage::CompoundFile::FromBytes(std::string(input), file))) return 0;
  CSummaryInfo summary;
  summary.m_lcid = size > 0 ? 1024u + data[0] : 4105u;
  std::vector<SummaryItem> items;
  summary.ReadSummary(*file, items);
  for (const SummaryItem& item : items) {
    if (item.key < 0 || item.key > 33) std::abort();
  }
  return 0;
}
