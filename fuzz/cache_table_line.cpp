// A line of "CacheTable.txt", which lies in the temporary folder between a stop and the next
// start and is read as untrusted: the parser never crashes, and what it accepts it writes back
// as a line that reads back to the same record and the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extension/pipeline/CacheTableLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  quodeck::extension::CacheTableLine parsed;
  std::string problem;
  std::int64_t counter = 0;
  quodeck::extension::ConversionCounterOf(line, counter);
  if (counter < 0) std::abort();
  if (!quodeck::extension::ParseCacheTableLine(line, parsed, problem)) {
    if (problem.empty()) std::abort();
    return 0;
  }
  quodeck::extension::IsPasswordProof(parsed.record.passwordHash);
  std::string written;
  if (!quodeck::extension::FormatCacheTableLine(parsed.record, written)) std::abort();
  if (written.size() < 3 || written.compare(written.size() - 3, 3, ";\r\n") != 0) std::abort();
  quodeck::extension::CacheTableLine again;
  if (!quodeck::extension::ParseCacheTableLine(std::string_view(written).substr(0, written.size() - 1), again, problem)) {
    std::abort();
  }
  std::string rewritten;
  if (!quodeck::extension::FormatCacheTableLine(again.record, rewritten) || rewritten != written) std::abort();
  if (again.lastAccess != parsed.lastAccess) std::abort();
  return 0;
}
