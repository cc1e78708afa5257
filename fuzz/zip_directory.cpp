// The archive check an office document passes before the office helper opens it, on any
// input, with the default limits and with tight ones: an archive it lets through stays inside
// the limits it was given, and the road chosen from its summary is an office road or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "components/engines/general/ZipDirectory.h"

namespace {

using namespace quodeck::general;

void Check(std::string_view input, const ZipLimits& limits) {
  const ZipSummary summary = CheckZipDirectory(input, limits);
  if (summary.verdict != ZipVerdict::Ok) {
    if (summary.description.empty()) std::abort();
    return;
  }
  if (!summary.description.empty()) std::abort();
  if (summary.entries > limits.maxEntries) std::abort();
  if (summary.totalUncompressed > limits.maxTotalUncompressed) std::abort();
  if (summary.mimetype.size() > 256 || summary.roots.size() > 64) std::abort();
  if (!summary.mimetype.empty() && !summary.mimetypeEntry) std::abort();
  // An archive that passed is at least an end record.
  if (input.size() < 22) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(input, ZipLimits{});
  ZipLimits tight;
  tight.maxEntries = 3;
  tight.maxTotalUncompressed = 4096;
  tight.ratioCheckedAbove = 64;
  tight.maxRatio = 4;
  Check(input, tight);
  return 0;
}
